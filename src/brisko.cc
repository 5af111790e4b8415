#include "brisko.h"

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "annihilate.h"
#include "console.h"
#include "entries.h"
#include "namelist.h"
#include "harbourpaths.h"
#include "process.h"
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

// How a pass reads a record: only to look at it, or to carry out its action,
// with the record kept open for the write-back.
enum class RecordUse { Look, Update };

// The file's record. A record that cannot be read prints its reason, and
// the error that comes back names the file: it stops the run.
Result<CryptomenData> ReadRecord(Harbour& harbour, const std::string& cryptomenStr, RecordUse use) {
  Result<CryptomenData> read{CryptomenData{}, Error(CannotReadDataFromFile)};
  if (IsUsableName(cryptomenStr)) {
    read = use == RecordUse::Update ? harbour.ReadRecordToUpdate(cryptomenStr)
                                    : ReadCryptomenData(harbour.Record(cryptomenStr));
  }
  if (read.err) {
    PrintError(read.err);
    return {CryptomenData{}, Error("cannot get cryptomen data from \"." + cryptomenStr + "\"")};
  }
  return read;
}

// The unknown-action line, printed in each pass for a code no action has.
void PrintUnknownAction(const std::string& cryptomenStr) {
  PrintLine({"\"", cryptomenStr, "\": unknown action!"});
}

// The decimal digits of a count, as printf's %d writes it.
struct Decimal {
  explicit Decimal(int n) : size(static_cast<size_t>(std::to_chars(digits, digits + sizeof digits, n).ptr - digits)) {}
  operator std::string_view() const { return {digits, size}; }  // NOLINT: a piece of a line
  char digits[12];
  size_t size;
};

// What the two passes count: the pending actions of the first pass, and the
// files of the second pass on which an attempt returned no error.
struct Counts {
  int pushNum = 0;
  int pullNum = 0;
  int uncloudNum = 0;
  int annihilateNum = 0;
  int pushed = 0;
  int pulled = 0;
  int unclouded = 0;
  int annihilated = 0;

  bool AnyPending() const { return pushNum + pullNum + uncloudNum + annihilateNum > 0; }

  // Put together from pieces rather than by a printf format: the progress
  // line is printed once per file, and formatting it was most of the
  // program's own work in a run of small pushes.
  void PrintTotals() const {
    PrintLine({"Push ", Decimal(pushNum), ". Pull ", Decimal(pullNum), ". Uncloud ", Decimal(uncloudNum),
               ". Annihilate ", Decimal(annihilateNum), "."});
  }

  void PrintProgress() const {
    PrintLine({"Pushed ", Decimal(pushed), " / ", Decimal(pushNum), ". Pulled ", Decimal(pulled), " / ",
               Decimal(pullNum), ". Unclouded ", Decimal(unclouded), " / ", Decimal(uncloudNum), ". Annihilated ",
               Decimal(annihilated), " / ", Decimal(annihilateNum), "."});
  }
};

// The action an Action code names, with its count of the first pass and of
// the second; no action for ActionNone and for an unknown code.
struct Dispatch {
  const ActionFunc* action = nullptr;
  int* num = nullptr;
  int* done = nullptr;
};

Dispatch DispatchFor(uint8_t actionCode, const Actions& actions, Counts& counts) {
  switch (actionCode) {
    case ActionPush: return {&actions.Push, &counts.pushNum, &counts.pushed};
    case ActionPull: return {&actions.Pull, &counts.pullNum, &counts.pulled};
    case ActionUncloud: return {&actions.Uncloud, &counts.uncloudNum, &counts.unclouded};
    case ActionAnnihilate: return {&actions.Annihilate, &counts.annihilateNum, &counts.annihilated};
    default: return {};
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
Error CheckNotAViewOfTheHarbour(const std::string& mountDirPath, const Harbour& harbour,
                                const NameList& fileInfoList) {
  for (std::string_view name : fileInfoList) {
    const Place record = harbour.Entry(std::string(name));
    Result<EntryKind> kind = KindOf(record);
    if (kind.err) return kind.err;
    if (kind.value() != EntryKind::RegularFile) continue;
    Result<bool> shown = ShowsFile(mountDirPath + "/" + std::string(name), record, CryptomenFileSize);
    if (shown.err) return shown.err;
    if (shown.value()) {
      return Error("mounted dir " + mountDirPath + " shows harbour dir " + harbour.Path() + ": same directory");
    }
    return Error();
  }
  return Error();
}

// One run per harbour: two at once would each take the other's half-done
// work for the old state (a download under way moved aside as the old copy,
// a record written over the other's). The lock, on the harbour directory
// opened for reading (the handle's own descriptor cannot be locked), is
// taken without waiting and held until the run ends; a file system without
// such locks lets the run go on without one. A harbour that cannot be
// opened for reading cannot be listed either; any other failure to lock
// refuses the run rather than risk a second one beside it.
Error LockHarbour(Harbour& harbour) {
  Result<int> readable = harbour.Readable();
  if (readable.err) return Error("cannot get list of files");
  switch (const int rc = LockWithoutWaiting(readable.value())) {
    case 0:
    case ENOSYS:
    case EOPNOTSUPP:
    case ENOLCK: return Error();
    case EWOULDBLOCK: return Error("harbour dir " + harbour.Path() + " is in use by another run");
    default: return SystemError("lock", harbour.Path(), rc);
  }
}

}  // namespace

Error Brisko(const CloudClientSyntax& cloudClientSyntax, const std::string& mountDirPath,
             const std::string& workDirPath, ErrorHandleType errorHandleType) {
  // The side copies this run holds, by harbour file: one that a failed pull
  // could not put back stays held through the file's later attempts. Only
  // files with one have an entry.
  std::map<std::string, std::string> heldSideNames;
  const ActionFunc pull = [&heldSideNames](const CloudClientSyntax& syntax, const std::string& mountDir,
                                           Harbour& harbour, const std::string& cryptomenStr,
                                           CryptomenData& cryptomenData) {
    auto held = heldSideNames.find(cryptomenStr);
    std::string heldSideName = held == heldSideNames.end() ? std::string() : held->second;
    Error err = Pull(syntax, mountDir, harbour, cryptomenStr, cryptomenData, heldSideName);
    if (!heldSideName.empty()) {
      heldSideNames[cryptomenStr] = heldSideName;
    } else if (held != heldSideNames.end()) {
      heldSideNames.erase(held);
    }
    return err;
  };
  return RunHarbour(cloudClientSyntax, mountDirPath, workDirPath, errorHandleType,
                    Actions{Push, pull, Uncloud, Annihilate});
}

Error RunHarbour(const CloudClientSyntax& cloudClientSyntax, const std::string& mountDirPath,
                 const std::string& workDirPath, ErrorHandleType errorHandleType, const Actions& actions) {
  // Every harbour entry is reached through this one handle.
  Result<Harbour> opened = Harbour::Open(workDirPath);
  if (opened.err) return Error("cannot get list of files");
  Harbour& harbour = opened.value();
  if (Error err = LockHarbour(harbour)) return err;
  // Only the cryptomen entries are kept: both passes pass over every other.
  Result<NameList> listing = ListDirectory(harbour.Itself(), CryptomenPrefix);
  if (listing.err) return Error("cannot get list of files");
  // The entry names only, sorted; each pass reads the records afresh.
  const NameList& fileInfoList = listing.value();
  Counts counts;
  // Which records named an action in the first pass: the second pass keeps
  // those open for their write-back, and only reads the others.
  std::vector<bool> pendingAtFirst(fileInfoList.size(), false);

  // First pass: count, carry out nothing.
  size_t index = 0;
  for (std::string_view name : fileInfoList) {
    const std::string cryptomenStr(name.substr(1));
    Result<CryptomenData> read = ReadRecord(harbour, cryptomenStr, RecordUse::Look);
    if (read.err) return read.err;
    const uint8_t actionCode = read.value().Action;
    if (Dispatch dispatch = DispatchFor(actionCode, actions, counts); dispatch.num != nullptr) {
      ++*dispatch.num;
      pendingAtFirst[index] = true;
    } else if (actionCode != ActionNone) {
      PrintUnknownAction(cryptomenStr);
    }
    ++index;
  }
  counts.PrintTotals();
  if (!mountDirPath.empty() && counts.AnyPending()) {
    if (Error err = CheckNotAViewOfTheHarbour(mountDirPath, harbour, fileInfoList)) return err;
  }

  // Second pass: read each record again and carry out its action under the
  // error policy. Each attempt looks the action up afresh in the record as
  // it then stands in memory: after a write-back that failed, that is
  // ActionNone, and the file passes with its error printed once while the
  // cryptomen file still names the action for a later run. A stop that
  // came meanwhile (the console's reader gone) lets no further file or
  // attempt be taken up: the program ends between them.
  index = 0;
  for (std::string_view name : fileInfoList) {
    EndIfStopRequested();
    const std::string cryptomenStr(name.substr(1));
    const RecordUse use = pendingAtFirst[index++] ? RecordUse::Update : RecordUse::Look;
    Result<CryptomenData> read = ReadRecord(harbour, cryptomenStr, use);
    if (read.err) return read.err;
    CryptomenData cryptomenData = read.value();

    Error actionErr;
    bool isPassed = false;
    bool actionRealDone = false;
    while (!isPassed) {
      const uint8_t actionCode = cryptomenData.Action;
      const Dispatch dispatch = DispatchFor(actionCode, actions, counts);
      if (dispatch.action == nullptr) {
        if (actionCode != ActionNone) PrintUnknownAction(cryptomenStr);
        break;
      }
      actionErr = (*dispatch.action)(cloudClientSyntax, mountDirPath, harbour, cryptomenStr, cryptomenData);
      // The end of an action: what it queued goes out before anything else.
      FlushConsole();
      if (!actionErr) {
        actionRealDone = true;
        ++*dispatch.done;
        break;
      }
      PrintError(actionErr);
      EndIfStopRequested();
      switch (errorHandleType) {
        case ErrorHandleType::ErrorHandleRetry: break;  // at once
        case ErrorHandleType::ErrorHandleSkip: isPassed = true; break;
        case ErrorHandleType::ErrorHandleHalt:
          return Error("halted on failed action for \"" + cryptomenStr + "\"");
      }
    }
    if (actionRealDone) counts.PrintProgress();
  }
  return Error();
}
