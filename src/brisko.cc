#include "brisko.h"

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "actionsteps.h"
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

// The file's record, read to look at it or to carry out its action. A
// record that cannot be read prints its reason, and the error that comes
// back names the file: it stops the run.
Result<HarbourFile> ReadRecord(const Harbour& harbour, const std::string& cryptomenStr, HarbourFile::Use use) {
  Result<HarbourFile> read{HarbourFile(), Error(CannotReadDataFromFile)};
  if (IsUsableName(cryptomenStr)) read = HarbourFile::Read(harbour, cryptomenStr, use);
  if (read.err) {
    PrintError(read.err);
    return {HarbourFile(), Error("cannot get cryptomen data from \"." + cryptomenStr + "\"")};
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

// Whether the sorted listing holds the name.
bool Holds(const NameList& list, std::string_view name) {
  size_t low = 0;
  size_t high = list.size();
  while (low < high) {
    const size_t middle = low + (high - low) / 2;
    if (list[middle] < name) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  return low < list.size() && list[low] == name;
}

// Refuses a mounted directory that is a view of the harbour (the same
// directory through a bind mount or a link, or a FUSE view such as bindfs or
// an rclone mount of it), where every far copy is its near copy: a push or
// pull would copy a file onto itself, an uncloud delete the near copy.
// Device and inode numbers cannot tell a FUSE view, and a FUSE view that
// answers from its directory cache does not show a file made a moment ago;
// so the harbour's record with the oldest change time (on a tie the first
// in name order) that is a regular file, which every cache of a view has
// seen, is looked for in the mounted directory, where it is the record
// itself or a file of its bytes. Records that are harbour files with
// records of their own are passed over. Nothing is created. A look that
// fails is an error: the run does not guess. Every removal asks once more,
// for its own record (RemoveFarCopy).
Error CheckNotAViewOfTheHarbour(const std::string& mountDirPath, const Harbour& harbour,
                                const NameList& fileInfoList) {
  std::string oldest;
  FileStamp oldestStamp;
  std::string ownRecord;
  for (std::string_view name : fileInfoList) {
    // A record with a record of its own is a harbour file too, which a push
    // puts in the cloud with its bytes: it cannot tell a view.
    ownRecord.assign(1, '.');
    ownRecord.append(name);
    if (Holds(fileInfoList, ownRecord)) continue;
    Result<KindAndStamp> look = KindAndStampOf(harbour.Entry(std::string(name)));
    if (look.err) return look.err;
    if (look.value().kind != EntryKind::RegularFile) continue;
    const FileStamp& stamp = look.value().stamp;
    if (oldest.empty() || std::pair(stamp.changedSec, stamp.changedNsec) <
                              std::pair(oldestStamp.changedSec, oldestStamp.changedNsec)) {
      oldest = name;
      oldestStamp = stamp;
    }
  }
  if (oldest.empty()) return Error();
  return CheckRecordNotShown(mountDirPath, harbour, oldest);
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
  return RunHarbour(cloudClientSyntax, mountDirPath, workDirPath, errorHandleType,
                    Actions{Push, Pull, Uncloud, Annihilate});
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
    Result<HarbourFile> read = ReadRecord(harbour, cryptomenStr, HarbourFile::Use::Look);
    if (read.err) return read.err;
    const uint8_t actionCode = read.value().cryptomenData.Action;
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
  // cryptomen file still names the action for a later run. A record found
  // changed on disk is not attempted again: the next run takes it up. A
  // stop that came meanwhile (the console's reader gone) lets no further
  // file or attempt be taken up: the program ends between them.
  index = 0;
  for (std::string_view name : fileInfoList) {
    EndIfStopRequested();
    const std::string cryptomenStr(name.substr(1));
    const bool pending = pendingAtFirst[index++];
    Result<HarbourFile> read =
        ReadRecord(harbour, cryptomenStr, pending ? HarbourFile::Use::Update : HarbourFile::Use::Look);
    if (read.err) return read.err;
    // A record that names an action only now (Velkora set it between the
    // passes) is read again, to be held for its write-back as any other.
    if (!pending && DispatchFor(read.value().cryptomenData.Action, actions, counts).action != nullptr) {
      read = ReadRecord(harbour, cryptomenStr, HarbourFile::Use::Update);
      if (read.err) return read.err;
    }
    HarbourFile& harbourFile = read.value();

    Error actionErr;
    bool isPassed = false;
    bool actionRealDone = false;
    while (!isPassed) {
      const uint8_t actionCode = harbourFile.cryptomenData.Action;
      const Dispatch dispatch = DispatchFor(actionCode, actions, counts);
      if (dispatch.action == nullptr) {
        if (actionCode != ActionNone) PrintUnknownAction(cryptomenStr);
        break;
      }
      actionErr = (*dispatch.action)(cloudClientSyntax, mountDirPath, harbour, harbourFile);
      // The end of an action: what it queued goes out before anything else.
      FlushConsole();
      // A view of the harbour found at a removal: no policy may go on.
      if (actionErr.StopsTheRun()) return actionErr;
      if (!actionErr) {
        actionRealDone = true;
        ++*dispatch.done;
        break;
      }
      PrintError(actionErr);
      EndIfStopRequested();
      switch (errorHandleType) {
        case ErrorHandleType::ErrorHandleRetry: isPassed = harbourFile.AttemptsOver(); break;  // else at once
        case ErrorHandleType::ErrorHandleSkip: isPassed = true; break;
        case ErrorHandleType::ErrorHandleHalt:
          return Error("halted on failed action for \"" + cryptomenStr + "\"");
      }
    }
    if (actionRealDone) counts.PrintProgress();
  }
  return Error();
}
