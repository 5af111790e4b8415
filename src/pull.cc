#include "pull.h"

#include "actionframe.h"
#include "clientcommand.h"
#include "console.h"
#include "copyfile.h"
#include "entries.h"
#include "harbour.h"
#include "mountedcopy.h"
#include "process.h"
#include "progress.h"

namespace {

// How many side names a pull tries before it gives up on a side copy.
constexpr int SideNameAttempts = 100;

// Moves the old near copy out of the way of the download, to a side name
// that nothing stands at and no record claims; the value is the side copy's
// name in the harbour, "" when none was made. Every side copy is this
// attempt's own: a name that is taken, by a stray of an earlier attempt or
// by anyone's file, is passed over, never adopted. A name too long for the file system, at the
// look for its record or at the move, means no side copy, as does a
// harbour directory that we may not change.
Result<std::string> MoveOldAside(const Harbour& harbour, const std::string& cryptomenStr) {
  const Place nearCopy = harbour.NearCopy(cryptomenStr);
  for (int attempt = 0; attempt < SideNameAttempts; ++attempt) {
    const std::string sideName = PullSideName(cryptomenStr, attempt);
    Result<NameState> record = NameStateOf(harbour.Record(sideName));
    if (record.err) return record.err;
    if (record.value() == NameState::TooLong) return "";
    if (record.value() == NameState::Taken) continue;  // a harbour file's name, even without its file
    Result<MoveOutcome> moved = MoveWithoutReplacing(nearCopy, harbour.Entry(sideName));
    if (moved.err) return moved.err;
    switch (moved.value()) {
      case MoveOutcome::Moved: return sideName;
      case MoveOutcome::NameTaken: continue;
      case MoveOutcome::Unsupported:
      case MoveOutcome::NotPermitted: return "";
    }
  }
  return "";
}

// The record while the download runs: no near copy, every other byte as
// read. A kill or a power cut before the attempt ends then leaves a record
// that claims nothing the harbour may not hold, with the pull still pending.
CryptomenData WithoutNearCopy(const CryptomenData& read) {
  CryptomenData interim = read;
  interim.IsNear = false;
  return interim;
}

// Whether keeping the old copy beside the new one could leave the download
// no room: then the old copy goes, as it always did.
Result<bool> RoomForBoth(const Harbour& harbour, const Place& nearCopy) {
  Result<FileStamp> old = StampOf(nearCopy);
  if (old.err) return old.err;
  Result<uint64_t> room = FreeRoomOf(harbour.Itself().Dir(), harbour.Path());
  if (room.err) return room.err;
  return room.value() >= static_cast<uint64_t>(old.value().size);
}

// How the near path was made ready for the download.
struct Cleared {
  // The old copy was removed: a download that fails cannot end where it
  // started.
  bool oldRemoved = false;
  // The old copy could be neither moved nor removed for lack of rights: the
  // download goes over it, and must leave another file than this one.
  bool overwritten = false;
  FileStamp old;
};

// Clears the near path for the download. The old copy goes aside (its
// name in harbourFile.sideName), where the harbour can give a side copy;
// else it is removed, and "Old not found." is printed only when nothing
// stood at the near path. A removal that fails for any other reason than
// lack of rights fails the pull, since a client that will not write over a
// file would leave the old one there and be taken for a good download.
Result<Cleared> ClearNearPath(Harbour& harbour, HarbourFile& harbourFile) {
  const Place nearCopy = harbour.NearCopy(harbourFile.cryptomenStr);
  Result<EntryKind> kind = KindOf(nearCopy);
  if (kind.err) return kind.err;
  if (kind.value() != EntryKind::Missing && kind.value() != EntryKind::Directory) {
    bool room = true;
    if (kind.value() == EntryKind::RegularFile) {
      Result<bool> both = RoomForBoth(harbour, nearCopy);
      if (both.err) return both.err;
      room = both.value();
    }
    if (room) {
      Result<std::string> side = MoveOldAside(harbour, harbourFile.cryptomenStr);
      if (side.err) return side.err;
      if (!side.value().empty()) {
        harbourFile.sideName = side.value();
        return Cleared{};
      }
    }
  }
  Result<RemoveOutcome> removed = RemoveFileIfPermitted(nearCopy);
  if (removed.err) return removed.err;
  Cleared cleared;
  switch (removed.value()) {
    case RemoveOutcome::Removed: cleared.oldRemoved = true; break;
    case RemoveOutcome::Missing: QueueLine({"Old not found."}); break;
    case RemoveOutcome::NotPermitted: {
      Result<FileStamp> old = StampOf(nearCopy);
      if (old.err) return old.err;
      cleared.overwritten = true;
      cleared.old = old.value();
      break;
    }
  }
  return cleared;
}

// What a download that exited 0 must have left: a regular file at the near
// path, never a link, a directory or a FIFO.
Error CheckDownloaded(const Place& nearCopy) {
  Result<EntryKind> kind = KindOf(nearCopy);
  if (kind.err) return kind.err;
  switch (kind.value()) {
    case EntryKind::RegularFile: return Error();
    case EntryKind::Missing: return Error("download " + nearCopy.Path() + ": the client left no file");
    case EntryKind::Directory: return Error("download " + nearCopy.Path() + ": the client left a directory");
    case EntryKind::Other: break;
  }
  return Error("download " + nearCopy.Path() + ": the client left no regular file");
}

// After a failed or stopped attempt, the old copy goes back to the near
// path while the record still holds what this attempt last read or wrote
// there, over a regular file the client left (or nothing): the attempt then
// ends where it started, with no side copy. Something else at the near
// path, or a record changed meanwhile, keeps both, and the error says where
// the old copy is; this run then leaves the file alone.
Error PutBack(Harbour& harbour, HarbourFile& harbourFile, const Error& failure) {
  if (harbourFile.sideName.empty()) return failure;
  const Place nearCopy = harbour.NearCopy(harbourFile.cryptomenStr);
  const Place sideCopy = harbour.Entry(harbourFile.sideName);
  std::string why;
  Result<bool> holds = harbourFile.StillHolds();
  if (holds.err) {
    why = holds.err.Text();
  } else if (!holds.value()) {
    why = "the record changed meanwhile";
  } else {
    Result<EntryKind> kind = KindOf(nearCopy);
    if (kind.err) {
      why = kind.err.Text();
    } else if (kind.value() != EntryKind::Missing && kind.value() != EntryKind::RegularFile) {
      why = "something other than a file stands at " + nearCopy.Path();
    } else if (Error back = RenameFile(sideCopy, nearCopy)) {
      why = back.Text();
    } else {
      harbourFile.sideName.clear();
      return failure;
    }
  }
  harbourFile.EndAttempts();
  return Error(failure.Text() + "; the old copy is kept as " + sideCopy.Path() + ": " + why);
}

// How a download that failed left the old copy.
enum class OldCopy {
  Back,  // at the near path, as before the attempt (or never there)
  Kept,  // beside, under the side name the error gives
  Lost,  // removed, or written over by the client: no way back
};

// The download of a client-mode pull, between clearing the near path and
// the record: on success the new copy and its name are on stable storage;
// on failure the attempt is undone as far as it can be (old tells how), and
// the error says where it could not.
Error DownloadByClient(const CloudClientSyntax& cloudClientSyntax, Harbour& harbour, HarbourFile& harbourFile,
                       OldCopy& old) {
  const Place nearCopy = harbour.NearCopy(harbourFile.cryptomenStr);
  old = OldCopy::Back;
  Result<Cleared> cleared = ClearNearPath(harbour, harbourFile);
  if (cleared.err) return cleared.err;

  Error failure;
  if (StopRequested()) {
    failure = Error("pull " + nearCopy.Path() + ": stopped before the download");
  } else {
    QueueLine({"Downloading new..."});
    failure = RunClientCommand(cloudClientSyntax.DownloadAppName, cloudClientSyntax.DownloadCmd,
                               {{PlaceholderFileName, harbourFile.cryptomenStr}, {PlaceholderDirPath, harbour.Path()}});
  }
  if (!failure) failure = CheckDownloaded(nearCopy);
  if (!failure) {
    Flushed flushed = FlushFileAt(nearCopy);
    if (flushed.err) {
      // A new copy that may not survive a power cut gives way to the old
      // one; only the file that was flushed is removed.
      if (!harbourFile.sideName.empty() && flushed.stamp.inode != 0) {
        (void)RemoveFileIfStill(nearCopy, flushed.stamp);
      }
      failure = flushed.err;
    } else if (cleared.value().overwritten && flushed.stamp == cleared.value().old) {
      failure = Error("download " + nearCopy.Path() + ": the client left the old near copy in place");
    }
  }
  // The new copy's name reaches the disk before the record claims it.
  if (!failure) failure = harbour.Flush();
  if (!failure) return Error();
  if (cleared.value().oldRemoved) {
    old = OldCopy::Lost;
    return Error(failure.Text() + "; the old copy was removed");
  }
  if (cleared.value().overwritten) {
    // The client wrote over the old copy, unless it is as it was.
    Result<FileStamp> now = StampOf(nearCopy);
    if (now.err || !(now.value() == cleared.value().old)) old = OldCopy::Lost;
    return failure;
  }
  failure = PutBack(harbour, harbourFile, failure);
  if (!harbourFile.sideName.empty()) old = OldCopy::Kept;
  return failure;
}

// The record once the far copy has come in.
CryptomenData Pulled(CryptomenData cryptomenData) {
  cryptomenData.IsNear = true;
  cryptomenData.NearSalt = cryptomenData.FarSalt;
  cryptomenData.NearTime = cryptomenData.FarTime;
  cryptomenData.NearSize = cryptomenData.FarSize;
  cryptomenData.Action = ActionNone;
  return cryptomenData;
}

// A client-mode pull: the record says there is no near copy while the
// download runs, the old one waits beside, and the attempt completes (the
// record says pulled, the side copy goes) or is undone (the old copy back,
// then the record as read).
Error PullByClient(const CloudClientSyntax& cloudClientSyntax, Harbour& harbour, HarbourFile& harbourFile) {
  CryptomenData& cryptomenData = harbourFile.cryptomenData;
  QueueLine({"Removing old (if any)..."});
  // Where the record says there is a near copy, it first says there is
  // none, before the old one moves. Where the record cannot be written (a
  // read-only record), the pull goes on as it always did; one found changed
  // is left as it is.
  bool interim = false;
  if (cryptomenData.IsNear) {
    FlushBefore(Step::Record);
    Error err = harbourFile.WriteRecord(WithoutNearCopy(harbourFile.AsRead()), HarbourFile::Keep::Open);
    if (err && harbourFile.AttemptsOver()) return Error("cannot write cryptomen");
    if (err && harbourFile.WroteSinceRead()) {
      // Written, but not flushed: nothing has moved yet, and the record as
      // read goes back.
      (void)harbourFile.WriteRecord(harbourFile.AsRead(), HarbourFile::Keep::Open);
      return err;
    }
    interim = !err;
  }
  OldCopy old = OldCopy::Back;
  Error failure = DownloadByClient(cloudClientSyntax, harbour, harbourFile, old);
  if (failure) {
    // With the old copy back, the record as it was read goes back too, its
    // name on the disk first. An old copy kept beside or lost leaves the
    // record saying there is no near copy, which is so.
    if (interim && old == OldCopy::Back && !harbourFile.AttemptsOver()) {
      Error flushed = harbour.Flush();
      Error restored = flushed ? flushed : harbourFile.WriteRecord(harbourFile.AsRead(), HarbourFile::Keep::Open);
      if (restored) failure = Error(failure.Text() + "; the record says no near copy: " + restored.Text());
    }
    // The program ends at once after a stop: where the old copy is, when it
    // is not back, is said before it does.
    if (StopRequested() && old != OldCopy::Back) PrintError(failure);
    return failure;
  }
  // The new copy is in place. The side copy goes before the record says
  // pulled, so that a kill in between leaves no stray, unless the record
  // changed meanwhile: then both copies stay, and the record as Velkora
  // left it. A side copy that cannot be removed stays as a stray, never
  // taken up again.
  if (!harbourFile.sideName.empty()) {
    const Place sideCopy = harbour.Entry(harbourFile.sideName);
    Result<bool> holds = harbourFile.StillHolds();
    if (!holds.err && !holds.value()) {
      harbourFile.sideName.clear();
      return Error("cannot write cryptomen; the old copy is kept as " + sideCopy.Path() +
                   ": the record changed meanwhile");
    }
    (void)RemoveFile(sideCopy);
    harbourFile.sideName.clear();
  }
  cryptomenData = Pulled(cryptomenData);
  return WriteBackRecord(harbourFile);
}

}  // namespace

Error Pull(const CloudClientSyntax& cloudClientSyntax, const std::string& mountDirPath, Harbour& harbour,
           HarbourFile& harbourFile) {
  const std::string& cryptomenStr = harbourFile.cryptomenStr;
  CryptomenData& cryptomenData = harbourFile.cryptomenData;
  QueueActionHeading(cryptomenStr, "pulling...");
  if (!cryptomenData.IsFar) {
    QueueLine({"Not far."});
    return Error();
  }

  if (!mountDirPath.empty()) {
    QueueLine({"Copying \"", cryptomenStr, "\" from mounted dir..."});
    FlushBefore(Step::CloudCopy);
    // As for a push: the new copy is written beside and put in place whole,
    // a copy in place goes under a record that claims no near copy, and the
    // new name reaches stable storage before the record claims it.
    const std::string farPath = MountedFarCopyPath(mountDirPath, cryptomenStr);
    if (Error err = CopyUnderRecord(harbour.NearCopy(cryptomenStr), Place(farPath),
                                    NewCopyNames(harbour, cryptomenStr, false), harbourFile, HarbourFile::Side::Near)
                        .err) {
      return err;
    }
    if (Error err = harbour.Flush()) return err;
    QueueLine({"Done."});
    cryptomenData = Pulled(cryptomenData);
    return WriteBackRecord(harbourFile);
  }

  // From here a stop signal ends the program only once this attempt is
  // undone (the old copy back) or complete (the record written).
  StopSignalsHeld stopsHeld;
  return PullByClient(cloudClientSyntax, harbour, harbourFile);
}
