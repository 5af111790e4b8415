#include "brisko.h"

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <string_view>

#include "annihilate.h"
#include "console.h"
#include "fileio.h"
#include "harbourpaths.h"
#include "pull.h"
#include "push.h"
#include "uncloud.h"

namespace {

// A cryptomen entry's name begins with a dot, whatever kind of entry it is.
constexpr std::string_view CryptomenPrefix = ".";

// The entry "..." would name the harbour file "..": the harbour's parent
// directory as a near copy, and ".." handed to a client as a file name. It
// is judged as a record that cannot be read.
bool IsUsableName(const std::string& cryptomenStr) { return cryptomenStr != ".."; }

// The file's record. A record that cannot be read prints its reason, and
// the error that comes back names the file: it stops the run.
Result<CryptomenData> ReadRecord(const std::string& workDirPath, const std::string& cryptomenStr) {
  Result<CryptomenData> read = IsUsableName(cryptomenStr)
                                   ? ReadCryptomenData(CryptomenFilePath(workDirPath, cryptomenStr))
                                   : Result<CryptomenData>{CryptomenData{}, Error(CannotReadDataFromFile)};
  if (read.err) {
    PrintError(read.err);
    return {read.value, Error("cannot get cryptomen data from \"." + cryptomenStr + "\"")};
  }
  return read;
}

// The four actions by their codes, each with what the first pass counted
// and the second pass has done.
class ActionTable {
 public:
  struct Slot {
    const ActionFunc* action;
    int total = 0;
    int done = 0;
  };

  explicit ActionTable(const Actions& actions)
      : slots_{{{&actions.Push}, {&actions.Pull}, {&actions.Uncloud}, {&actions.Annihilate}}} {}

  // The slot of the action code; none for ActionNone, and none for an
  // unknown code, which is reported with the file's name.
  Slot* SlotFor(uint8_t action, const std::string& cryptomenStr) {
    if (action == ActionNone) return nullptr;
    if (action > ActionAnnihilate) {
      PrintLine({"\"" + cryptomenStr + "\": unknown action!"});
      return nullptr;
    }
    return &slots_[action - ActionPush];
  }

  bool AnyPending() const {
    for (const Slot& slot : slots_) {
      if (slot.total > 0) return true;
    }
    return false;
  }

  void PrintTotals() const {
    PrintFormatted("Push %d. Pull %d. Uncloud %d. Annihilate %d.\n", slots_[0].total, slots_[1].total,
                   slots_[2].total, slots_[3].total);
  }

  void PrintProgress() const {
    PrintFormatted("Pushed %d / %d. Pulled %d / %d. Unclouded %d / %d. Annihilated %d / %d.\n", slots_[0].done,
                   slots_[0].total, slots_[1].done, slots_[1].total, slots_[2].done, slots_[2].total,
                   slots_[3].done, slots_[3].total);
  }

 private:
  std::array<Slot, 4> slots_;
};

// Carries out the record's action under the error policy: true when an
// action was done; the error is that of a halt. Each attempt looks the
// action up afresh in the record as it then stands in memory: after a
// write-back that failed, that is ActionNone, and the file passes with its
// error printed once while the cryptomen file still names the action for a
// later run.
Result<bool> CarryOut(ActionTable& table, ErrorHandleType errorHandleType, const std::string& cryptomenStr,
                      CryptomenData& cryptomenData,
                      const std::function<Error(const ActionFunc&)>& attempt) {
  for (;;) {
    ActionTable::Slot* slot = table.SlotFor(cryptomenData.Action, cryptomenStr);
    if (slot == nullptr) return {false, Error()};
    Error err = attempt(*slot->action);
    if (!err) {
      ++slot->done;
      return {true, Error()};
    }
    PrintError(err);
    switch (errorHandleType) {
      case ErrorHandleRetry: break;  // at once
      case ErrorHandleSkip: return {false, Error()};
      case ErrorHandleHalt: return {false, Error("halted on failed action for \"" + cryptomenStr + "\"")};
    }
  }
}

// Refuses a mounted directory that is a view of the harbour (the same
// directory through a bind mount or a link, or a FUSE view such as bindfs or
// an rclone mount of it), where every far copy is its near copy: a push or
// pull would copy a file onto itself, an uncloud delete the near copy.
// Device and inode numbers cannot tell a FUSE view, and a FUSE view that
// answers from its directory cache does not show a file made a moment ago;
// so the harbour's first record that is a regular file, an old file every
// cache has seen, is looked for in the mounted directory, where it is the
// record itself or a file of its bytes. Nothing is created. A look that
// fails is an error: the run does not guess.
Error CheckNotAViewOfTheHarbour(const std::string& mountDirPath, const std::string& workDirPath,
                                const NameList& fileInfoList) {
  for (std::string_view name : fileInfoList) {
    const std::string recordPath = workDirPath + "/" + std::string(name);
    Result<EntryKind> kind = KindOf(recordPath);
    if (kind.err) return kind.err;
    if (kind.value != EntryKind::RegularFile) continue;
    Result<bool> shown = ShowsFile(mountDirPath + "/" + std::string(name), recordPath, CryptomenFileSize);
    if (shown.err) return shown.err;
    if (shown.value) {
      return Error("mounted dir " + mountDirPath + " shows harbour dir " + workDirPath + ": same directory");
    }
    return Error();
  }
  return Error();
}

}  // namespace

Error Brisko(const CloudClientSyntax& cloudClientSyntax, const std::string& mountDirPath,
             const std::string& workDirPath, ErrorHandleType errorHandleType) {
  // The side copies this run holds, by harbour file: one that a failed pull
  // could not put back stays held through the file's later attempts. Only
  // files with one have an entry.
  std::map<std::string, std::string> heldSidePaths;
  const ActionFunc pull = [&heldSidePaths](const CloudClientSyntax& syntax, const std::string& mountDir,
                                           const std::string& workDir, const std::string& cryptomenStr,
                                           CryptomenData& cryptomenData) {
    auto held = heldSidePaths.find(cryptomenStr);
    std::string heldSidePath = held == heldSidePaths.end() ? std::string() : held->second;
    Error err = Pull(syntax, mountDir, workDir, cryptomenStr, cryptomenData, heldSidePath);
    if (!heldSidePath.empty()) {
      heldSidePaths[cryptomenStr] = heldSidePath;
    } else if (held != heldSidePaths.end()) {
      heldSidePaths.erase(held);
    }
    return err;
  };
  return RunHarbour(cloudClientSyntax, mountDirPath, workDirPath, errorHandleType,
                    Actions{Push, pull, Uncloud, Annihilate});
}

Error RunHarbour(const CloudClientSyntax& cloudClientSyntax, const std::string& mountDirPath,
                 const std::string& workDirPath, ErrorHandleType errorHandleType, const Actions& actions) {
  // The records are read and written back relative to the harbour
  // directory's descriptor.
  DirectoryScope harbourScope(workDirPath);
  // Only the cryptomen entries are kept: both passes pass over every other.
  Result<NameList> listing = ListDirectory(workDirPath, CryptomenPrefix);
  if (listing.err) return Error("cannot get list of files");
  // The entry names only, sorted; each pass reads the records afresh.
  const NameList& fileInfoList = listing.value;
  ActionTable table(actions);

  // First pass: count, carry out nothing.
  for (std::string_view name : fileInfoList) {
    const std::string cryptomenStr(name.substr(1));
    Result<CryptomenData> read = ReadRecord(workDirPath, cryptomenStr);
    if (read.err) return read.err;
    if (ActionTable::Slot* slot = table.SlotFor(read.value.Action, cryptomenStr)) ++slot->total;
  }
  table.PrintTotals();
  if (!mountDirPath.empty() && table.AnyPending()) {
    if (Error err = CheckNotAViewOfTheHarbour(mountDirPath, workDirPath, fileInfoList)) return err;
  }

  // Second pass: read each record again and carry out its action.
  for (std::string_view name : fileInfoList) {
    const std::string cryptomenStr(name.substr(1));
    Result<CryptomenData> read = ReadRecord(workDirPath, cryptomenStr);
    if (read.err) return read.err;
    CryptomenData cryptomenData = read.value;

    Result<bool> actionRealDone =
        CarryOut(table, errorHandleType, cryptomenStr, cryptomenData, [&](const ActionFunc& action) {
          return action(cloudClientSyntax, mountDirPath, workDirPath, cryptomenStr, cryptomenData);
        });
    if (actionRealDone.err) return actionRealDone.err;
    if (actionRealDone.value) table.PrintProgress();
  }
  return Error();
}
