#include "pull.h"

#include "actionsteps.h"
#include "clientcommand.h"
#include "console.h"
#include "copyfile.h"
#include "entries.h"
#include "harbourpaths.h"
#include "process.h"
#include "progress.h"

namespace {

// How many side names a pull tries before it gives up on a side copy.
constexpr int kSideNameAttempts = 100;

// Moves the old near copy out of the way of the download, to a side name
// that nothing stands at and no record claims; the value is the side copy's
// name in the harbour, "" when none was made. Every side copy is this
// attempt's own: a name that is taken, by a stray of an earlier attempt or
// by anyone's file, is passed over, never adopted. A name too long for the file system, at the
// look for its record or at the move, means no side copy, as does a
// harbour directory that we may not change.
Result<std::string> MoveOldAside(const Harbour& harbour, const std::string& cryptomenStr) {
  const Place nearCopy = harbour.NearCopy(cryptomenStr);
  for (int attempt = 0; attempt < kSideNameAttempts; ++attempt) {
    const std::string sideName = PullSideName(cryptomenStr, attempt);
    Result<NameState> record = NameStateOf(harbour.Record(sideName));
    if (record.err) return {"", record.err};
    if (record.value() == NameState::TooLong) return {"", Error()};
    if (record.value() == NameState::Taken) continue;  // a harbour file's name, even without its file
    Result<MoveOutcome> moved = MoveWithoutReplacing(nearCopy, harbour.Entry(sideName));
    if (moved.err) return {"", moved.err};
    switch (moved.value()) {
      case MoveOutcome::Moved: return {sideName, Error()};
      case MoveOutcome::NameTaken: continue;
      case MoveOutcome::Unsupported:
      case MoveOutcome::NotPermitted: return {"", Error()};
    }
  }
  return {"", Error()};
}

// How the near path was made ready for the download.
struct Cleared {
  // The name of the side copy that keeps the old near copy, "" when there
  // is none.
  std::string sideName;
  // The old copy could be neither moved nor removed for lack of rights: the
  // download goes over it, and must leave another file than this one.
  bool overwritten = false;
  FileStamp old;
};

// Clears the near path for the download. The old copy goes aside, unless
// the run holds a side copy of this file already (heldSideName) from an
// earlier attempt: the run never makes a second one. Without a side copy
// the old copy is removed, and "Old not found." is printed only when nothing
// stood at the near path; a removal that fails for any other reason than
// lack of rights fails the pull, since a client that will not write over a
// file would leave the old one there and be taken for a good download.
Result<Cleared> ClearNearPath(const Harbour& harbour, const std::string& cryptomenStr,
                              const std::string& heldSideName) {
  const Place nearCopy = harbour.NearCopy(cryptomenStr);
  Result<EntryKind> kind = KindOf(nearCopy);
  if (kind.err) return {{}, kind.err};
  if (heldSideName.empty() && kind.value() != EntryKind::Missing && kind.value() != EntryKind::Directory) {
    Result<std::string> side = MoveOldAside(harbour, cryptomenStr);
    if (side.err) return {{}, side.err};
    if (!side.value().empty()) {
      Cleared cleared;
      cleared.sideName = side.value();
      return {cleared, Error()};
    }
  }
  Result<RemoveOutcome> removed = RemoveFileIfPermitted(nearCopy);
  if (removed.err) return {{}, removed.err};
  switch (removed.value()) {
    case RemoveOutcome::Removed: break;
    case RemoveOutcome::Missing: QueueLine({"Old not found."}); break;
    case RemoveOutcome::NotPermitted: {
      Result<FileStamp> old = StampOf(nearCopy);
      if (old.err) return {{}, old.err};
      Cleared cleared;
      cleared.overwritten = true;
      cleared.old = old.value();
      return {cleared, Error()};
    }
  }
  return {{}, Error()};
}

// After a failed attempt the old copy returns to the near path, by a move
// that never replaces: whatever stands there by now (a version the user
// saved meanwhile, a newer copy of another run, what the client left) stays,
// the side copy stays held by the run, and the error says where it is.
Error PutBack(const Harbour& harbour, const std::string& cryptomenStr, std::string& heldSideName,
              const Error& failure) {
  if (heldSideName.empty()) return failure;
  const Place nearCopy = harbour.NearCopy(cryptomenStr);
  const Place sideCopy = harbour.Entry(heldSideName);
  Result<MoveOutcome> back = MoveWithoutReplacing(sideCopy, nearCopy);
  if (!back.err && back.value() == MoveOutcome::Moved) {
    heldSideName.clear();
    return failure;
  }
  std::string why;
  if (back.err) {
    why = back.err.Text();
  } else if (back.value() == MoveOutcome::NameTaken) {
    why = "something stands at " + nearCopy.Path();
  } else if (back.value() == MoveOutcome::NotPermitted) {
    why = "no rights to move it back";
  } else {
    why = "it cannot be moved back";
  }
  return Error(failure.Text() + "; the old copy is kept as " + sideCopy.Path() + ": " + why);
}

// The download of a client-mode pull, between clearing the near path and
// the record. The new copy reaches stable storage before the side copy goes,
// so that a power cut never takes both. heldSideName is the side copy the
// run holds for this file, kept up to date.
Error DownloadByClient(const CloudClientSyntax& cloudClientSyntax, const Harbour& harbour,
                       const std::string& cryptomenStr, std::string& heldSideName) {
  const Place nearCopy = harbour.NearCopy(cryptomenStr);
  Result<Cleared> cleared = ClearNearPath(harbour, cryptomenStr, heldSideName);
  if (cleared.err) return cleared.err;
  if (!cleared.value().sideName.empty()) heldSideName = cleared.value().sideName;

  Error failure;
  if (StopRequested()) {
    failure = Error("pull " + nearCopy.Path() + ": stopped before the download");
  } else {
    QueueLine({"Downloading new..."});
    failure = RunClientCommand(cloudClientSyntax.DownloadAppName, cloudClientSyntax.DownloadCmd,
                               {{PlaceholderFileName, cryptomenStr}, {PlaceholderDirPath, harbour.Path()}});
  }
  if (!failure) {
    Flushed flushed = FlushFileAt(nearCopy);
    if (flushed.err) {
      // A new copy that may not survive a power cut gives way to the old
      // one; only the file that was flushed is removed.
      if (!heldSideName.empty() && flushed.stamp.inode != 0) (void)RemoveFileIfStill(nearCopy, flushed.stamp);
      failure = flushed.err;
    } else if (cleared.value().overwritten && flushed.stamp == cleared.value().old) {
      failure = Error("download " + nearCopy.Path() + ": the client left the old near copy in place");
    }
  }
  if (failure) return PutBack(harbour, cryptomenStr, heldSideName, failure);
  // The new copy is in place. A side copy that cannot be removed stays as a
  // stray, never taken up again.
  if (!heldSideName.empty()) (void)RemoveFile(harbour.Entry(heldSideName));
  heldSideName.clear();
  return Error();
}

// The record once the far copy has come in.
Error RecordPulled(Harbour& harbour, const std::string& cryptomenStr, CryptomenData& cryptomenData) {
  cryptomenData.IsNear = true;
  cryptomenData.NearSalt = cryptomenData.FarSalt;
  cryptomenData.NearTime = cryptomenData.FarTime;
  cryptomenData.NearSize = cryptomenData.FarSize;
  cryptomenData.Action = ActionNone;
  return WriteBackRecord(harbour, cryptomenStr, cryptomenData);
}

}  // namespace

Error Pull(const CloudClientSyntax& cloudClientSyntax, const std::string& mountDirPath,
           Harbour& harbour, const std::string& cryptomenStr, CryptomenData& cryptomenData,
           std::string& heldSideName) {
  QueueActionHeading(cryptomenStr, "pulling...");
  if (!cryptomenData.IsFar) {
    QueueLine({"Not far."});
    return Error();
  }

  if (!mountDirPath.empty()) {
    QueueLine({"Copying \"", cryptomenStr, "\" from mounted dir..."});
    FlushConsole();
    // As for a push: a new copy replaces an existing near copy by a rename
    // once it is whole, and its name reaches stable storage before the
    // record claims it.
    const std::string farPath = MountedFarCopyPath(mountDirPath, cryptomenStr);
    if (Error err = CopyFile(harbour.NearCopy(cryptomenStr), farPath, TerminalCopyStatus(),
                             NewCopyNames(harbour, cryptomenStr, false))
                        .err) {
      return err;
    }
    if (Error err = harbour.Flush()) return err;
    QueueLine({"Done."});
    return RecordPulled(harbour, cryptomenStr, cryptomenData);
  }

  // From here a stop signal ends the program only once this attempt is
  // undone (the old copy back) or complete (the record written).
  StopSignalsHeld stopsHeld;
  QueueLine({"Removing old (if any)..."});
  if (Error err = DownloadByClient(cloudClientSyntax, harbour, cryptomenStr, heldSideName)) {
    // The program ends as soon as this returns; where the old copy is kept
    // must be said before it does.
    if (StopRequested() && !heldSideName.empty()) PrintError(err);
    return err;
  }
  return RecordPulled(harbour, cryptomenStr, cryptomenData);
}

Error Pull(const CloudClientSyntax& cloudClientSyntax, const std::string& mountDirPath,
           Harbour& harbour, const std::string& cryptomenStr, CryptomenData& cryptomenData) {
  std::string heldSideName;
  return Pull(cloudClientSyntax, mountDirPath, harbour, cryptomenStr, cryptomenData, heldSideName);
}
