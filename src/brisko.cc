#include "brisko.h"

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "annihilate.h"
#include "console.h"
#include "entries.h"
#include "farcopy.h"
#include "harbour.h"
#include "lockholder.h"
#include "namelist.h"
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

// A record that cannot be read prints its reason, and the error that comes
// back names the file: it stops the run.
Error CannotGetRecord(const Error& reason, const std::string& cryptomenStr) {
  PrintError(reason);
  return Error("cannot get cryptomen data from \"." + cryptomenStr + "\"");
}

// The file's record, only to look at it, as the first pass reads every
// record: nothing is held.
Result<CryptomenData> LookAtRecord(const Harbour& harbour, const std::string& cryptomenStr) {
  if (!IsUsableName(cryptomenStr)) return CannotGetRecord(Error(CannotReadDataFromFile), cryptomenStr);
  Result<CryptomenData> read = ReadCryptomenData(harbour.Record(cryptomenStr));
  if (read.error()) return CannotGetRecord(read.error(), cryptomenStr);
  return read;
}

// The file's record, read to carry out its action, and held for its
// write-back.
Result<HarbourFile> HoldRecord(const Harbour& harbour, const std::string& cryptomenStr) {
  if (!IsUsableName(cryptomenStr)) return CannotGetRecord(Error(CannotReadDataFromFile), cryptomenStr);
  Result<HarbourFile> read = HarbourFile::Read(harbour, cryptomenStr);
  if (read.error()) return CannotGetRecord(read.error(), cryptomenStr);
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

// One action's counts: the records that named it in the first pass, and
// the files of the second pass on which an attempt of it returned no error.
struct Tally {
  int pending = 0;
  int done = 0;
};

// What the two passes count, one tally per action.
struct Counts {
  Tally push;
  Tally pull;
  Tally uncloud;
  Tally annihilate;

  bool AnyPending() const { return push.pending + pull.pending + uncloud.pending + annihilate.pending > 0; }

  // Put together from pieces rather than by a printf format: the progress
  // line is printed once per file, and formatting it was most of the
  // program's own work in a run of small pushes.
  void PrintTotals() const {
    PrintLine({"Push ", Decimal(push.pending), ". Pull ", Decimal(pull.pending), ". Uncloud ",
               Decimal(uncloud.pending), ". Annihilate ", Decimal(annihilate.pending), "."});
  }

  void PrintProgress() const {
    PrintLine({"Pushed ", Decimal(push.done), " / ", Decimal(push.pending), ". Pulled ", Decimal(pull.done), " / ",
               Decimal(pull.pending), ". Unclouded ", Decimal(uncloud.done), " / ", Decimal(uncloud.pending),
               ". Annihilated ", Decimal(annihilate.done), " / ", Decimal(annihilate.pending), "."});
  }
};

// The action an Action code names, with its tally; no action for
// ActionNone and for an unknown code.
struct Dispatch {
  const ActionFunc* action = nullptr;
  Tally* tally = nullptr;
};

Dispatch DispatchFor(uint8_t actionCode, const Actions& actions, Counts& counts) {
  switch (actionCode) {
    case ActionPush: return {&actions.Push, &counts.push};
    case ActionPull: return {&actions.Pull, &counts.pull};
    case ActionUncloud: return {&actions.Uncloud, &counts.uncloud};
    case ActionAnnihilate: return {&actions.Annihilate, &counts.annihilate};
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
  // Only a harbour file whose name begins with a dot has a record that
  // begins with two; without one, no record has a record of its own.
  bool recordsOfRecords = false;
  for (std::string_view name : fileInfoList) recordsOfRecords = recordsOfRecords || name.starts_with("..");
  for (std::string_view name : fileInfoList) {
    // A record with a record of its own is a harbour file too, which a push
    // puts in the cloud with its bytes: it cannot tell a view.
    if (recordsOfRecords) {
      ownRecord.assign(1, '.');
      ownRecord.append(name);
      if (Holds(fileInfoList, ownRecord)) continue;
    }
    Result<KindAndStamp> look = KindAndStampOf(harbour.Entry(std::string(name)));
    if (look.error()) return look.error();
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
// work for the old state (a record that claims no copy while the other's
// copy is away, a download directory the other is filling, a record
// written over the other's). The lock, on the harbour directory
// opened for reading (the handle's own descriptor cannot be locked), is
// taken without waiting and held until the run ends; a file system without
// such locks lets the run go on without one. A harbour that cannot be
// opened for reading cannot be listed either; any other failure to lock
// refuses the run rather than risk a second one beside it. A lock held
// elsewhere names its holder where the kernel's lock table tells it (a
// crontab line under "flock -n" holds it as flock), else another run.
Error LockHarbour(Harbour& harbour) {
  Result<int> readable = harbour.Readable();
  if (readable.error()) return Error("cannot get list of files");
  switch (const int rc = LockWithoutWaiting(readable.value())) {
    case 0:
    case ENOSYS:
    case EOPNOTSUPP:
    case ENOLCK: return Error();
    case EWOULDBLOCK: {
      const std::optional<LockHolder> holder = FindFlockHolder(readable.value());
      const std::string who =
          holder ? "process " + std::to_string(holder->pid) + " (" + holder->name + ")" : "another run";
      return Error("harbour dir " + harbour.Path() + " is in use by " + who);
    }
    default: return SystemError("lock", harbour.Path(), rc);
  }
}

// One run of the harbour, from its listing to the last file: the two
// passes, and what the second needs of the first.
struct HarbourRun {
  const CloudClientSyntax& cloudClientSyntax;
  const std::string& mountDirPath;
  const ErrorHandleType errorHandleType;
  const Actions& actions;
  Harbour& harbour;
  // The entry names only, sorted; each pass reads the records afresh.
  const NameList& fileInfoList;
  Counts counts = {};
  // Which records named an action in the first pass.
  std::vector<bool> pendingAtFirst = {};

  // First pass: reads every record and counts the pending actions, carrying
  // out nothing; then the totals line.
  Error CountPendingActions() {
    pendingAtFirst.assign(fileInfoList.size(), false);
    for (size_t index = 0; index < fileInfoList.size(); ++index) {
      const std::string cryptomenStr(fileInfoList[index].substr(1));
      Result<CryptomenData> read = LookAtRecord(harbour, cryptomenStr);
      if (read.error()) return read.error();
      const uint8_t actionCode = read.value().Action;
      if (Dispatch dispatch = DispatchFor(actionCode, actions, counts); dispatch.tally != nullptr) {
        ++dispatch.tally->pending;
        pendingAtFirst[index] = true;
      } else if (actionCode != ActionNone) {
        PrintUnknownAction(cryptomenStr);
      }
    }
    counts.PrintTotals();
    return Error();
  }

  // Once a run, in mounted-directory mode, before the first action: the
  // view check, then, where an action that flushes the mounted directory
  // is pending (a push, an uncloud, an annihilate), the directory opened
  // for those flushes. One that may not be read (-wx) could never be
  // flushed: each such action would copy or remove, fail at its flush, and
  // under the retry policy do so again and again. The run stops there
  // instead, with that one error.
  Error CheckMountedDir() {
    if (mountDirPath.empty() || !counts.AnyPending()) return Error();
    if (Error err = CheckNotAViewOfTheHarbour(mountDirPath, harbour, fileInfoList)) return err;
    if (counts.push.pending + counts.uncloud.pending + counts.annihilate.pending == 0) return Error();
    return harbour.OpenMountedDirForFlushes(mountDirPath);
  }

  // Second pass: reads each record again and carries out its action under
  // the error policy. A stop that came meanwhile (the console's reader
  // gone) lets no further file be taken up: the run ends between them.
  Error CarryOutActions() {
    for (size_t index = 0; index < fileInfoList.size(); ++index) {
      if (StopRequested()) return Error::Stop();
      Result<HarbourFile> read = ReadForAction(std::string(fileInfoList[index].substr(1)), pendingAtFirst[index]);
      if (read.error()) return read.error();
      if (Error err = CarryOut(read.value())) return err;
    }
    return Error();
  }

  // A record that named an action in the first pass is held for its
  // write-back; any other is only looked at, unless it names an action now
  // (Velkora set it between the passes): then it is read again, to be held
  // as any other.
  Result<HarbourFile> ReadForAction(const std::string& cryptomenStr, bool pending) {
    if (pending) return HoldRecord(harbour, cryptomenStr);
    Result<CryptomenData> read = LookAtRecord(harbour, cryptomenStr);
    if (read.error()) return read.error();
    if (DispatchFor(read.value().Action, actions, counts).action != nullptr) return HoldRecord(harbour, cryptomenStr);
    // Nothing to carry out: a file that holds no record.
    HarbourFile idle(harbour, cryptomenStr);
    idle.cryptomenData = read.value();
    return idle;
  }

  // The file's attempts. After a failure the policy says what follows: the
  // next attempt at once, the next file, or the end of the run; a stop
  // requested meanwhile ends the run first. A further attempt starts
  // from the record as this run last wrote it (or read it), a claim that
  // the failed attempt kept included, once the record on disk is checked to
  // be still that one (HarbourFile::StartOver); a record found changed
  // there ends the attempts, with its error, and the next run takes it up.
  // So do an attempt that ended them itself, and one that brought the
  // record up to date in memory (ActionNone) but failed to write it: the
  // file passes with its error printed once while the cryptomen file still
  // names the action. The progress line follows a success only.
  Error CarryOut(HarbourFile& harbourFile) {
    for (;;) {
      const uint8_t actionCode = harbourFile.cryptomenData.Action;
      const Dispatch dispatch = DispatchFor(actionCode, actions, counts);
      if (dispatch.action == nullptr) {
        if (actionCode != ActionNone) PrintUnknownAction(harbourFile.cryptomenStr);
        return Error();
      }
      Error actionErr = (*dispatch.action)(cloudClientSyntax, mountDirPath, harbour, harbourFile);
      // A stop that the attempt deferred until it was undone or complete
      // ends the run with no word more than the attempt has to tell: no
      // policy follows it.
      if (actionErr.IsStop() && !actionErr.Text().empty()) PrintError(actionErr);
      if (actionErr.IsStop() || StopIsDue()) return Error::Stop();
      FlushBefore(Step::RunResumes);
      // A view of the harbour found at a removal: no policy may go on.
      if (actionErr.StopsTheRun()) return actionErr;
      if (!actionErr) {
        ++dispatch.tally->done;
        counts.PrintProgress();
        return Error();
      }
      PrintError(actionErr);
      if (StopRequested()) return Error::Stop();
      switch (errorHandleType) {
        case ErrorHandleType::ErrorHandleRetry:
          // An attempt that brought the record up to date in memory failed
          // to write it: the next run takes the file up.
          if (harbourFile.AttemptsOver() || harbourFile.cryptomenData.Action == ActionNone) return Error();
          if (Error err = harbourFile.StartOver()) {
            PrintError(err);
            return Error();
          }
          break;
        case ErrorHandleType::ErrorHandleSkip: return Error();
        case ErrorHandleType::ErrorHandleHalt:
          return Error("halted on failed action for \"" + harbourFile.cryptomenStr + "\"");
      }
    }
  }
};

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
  if (opened.error()) return Error("cannot get list of files");
  Harbour& harbour = opened.value();
  if (Error err = LockHarbour(harbour)) return err;
  // Only the cryptomen entries are kept: both passes pass over every other.
  Result<NameList> listing = ListDirectory(harbour.Itself(), CryptomenPrefix);
  if (listing.error()) return Error("cannot get list of files");
  HarbourRun run{cloudClientSyntax, mountDirPath, errorHandleType, actions, harbour, listing.value()};
  if (Error err = run.CountPendingActions()) return err;
  if (Error err = run.CheckMountedDir()) return err;
  return run.CarryOutActions();
}
