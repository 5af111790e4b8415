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

// How many names a pull tries for its download directory before it
// downloads into the harbour itself.
constexpr int DownloadDirAttempts = 100;

// The record once the far copy has come in.
CryptomenData Pulled(CryptomenData cryptomenData) {
  cryptomenData.IsNear = true;
  cryptomenData.NearSalt = cryptomenData.FarSalt;
  cryptomenData.NearTime = cryptomenData.FarTime;
  cryptomenData.NearSize = cryptomenData.FarSize;
  cryptomenData.Action = ActionNone;
  return cryptomenData;
}

// The directory of its own that a client-mode pull downloads into: made in
// the harbour under a name that nothing holds and no record claims
// (DownloadDirName), for our user alone, and reached by its descriptor
// alone from then on. It goes, with whatever the client left in it, when
// the attempt ends, whichever way; only a kill leaves it.
class DownloadDir {
 public:
  explicit DownloadDir(const Harbour& harbour) : harbour_(harbour) {}
  ~DownloadDir() { Remove(); }
  DownloadDir(const DownloadDir&) = delete;
  DownloadDir& operator=(const DownloadDir&) = delete;

  // Makes it; false where the harbour cannot hold one (no rights, a
  // read-only file system, no room, every name taken).
  Result<bool> Make() {
    for (int attempt = 0; attempt < DownloadDirAttempts; ++attempt) {
      const std::string name = DownloadDirName(attempt);
      Result<NameState> record = NameStateOf(harbour_.Record(name));
      if (record.error()) return record.error();
      if (record.value() == NameState::TooLong) return false;
      if (record.value() == NameState::Taken) continue;  // a harbour file's name, even without its file
      const Place place = harbour_.Entry(name);
      Result<MadeDirectory> made = MakeOwnDirectory(place, fd_);
      if (made.error()) return made.error();
      switch (made.value()) {
        case MadeDirectory::Made:
          name_ = name;
          path_ = place.Path();
          return true;
        case MadeDirectory::NameTaken: continue;
        case MadeDirectory::Refused: return false;
      }
    }
    return false;
  }

  // Its path, for the client's command line.
  const std::string& Path() const { return path_; }
  // An entry in it, reached through its descriptor.
  Place Entry(const std::string& name) const { return Place::InDirectory(fd_.Get(), &path_, name); }

  // Removes it and everything in it, links as links; what cannot be
  // removed stays, a stray that no run takes up.
  void Remove() {
    if (!fd_.IsOpen()) return;
    (void)RemoveTree(harbour_.Entry(name_), fd_.Get());
    (void)fd_.Close();
  }

 private:
  const Harbour& harbour_;
  std::string name_;
  std::string path_;
  FileDescriptor fd_;
};

// What a download that exited 0 must have left at downloaded: a regular
// file, never a link, a directory or a FIFO. The errors name the near copy
// it is for.
Error CheckDownloaded(const Place& downloaded, const Place& nearCopy) {
  Result<EntryKind> kind = KindOf(downloaded);
  if (kind.error()) return kind.error();
  switch (kind.value()) {
    case EntryKind::RegularFile: return Error();
    case EntryKind::Missing: return Error("download " + nearCopy.Path() + ": the client left no file");
    case EntryKind::Directory: return Error("download " + nearCopy.Path() + ": the client left a directory");
    case EntryKind::Other: break;
  }
  return Error("download " + nearCopy.Path() + ": the client left no regular file");
}

// Whether the harbour has room for the incoming copy (the record's FarSize)
// beside the old one, which stays until the new one is in: always where no
// old copy stands, or where the record gives no size (a negative one).
Result<bool> RoomBeside(const Harbour& harbour, const KindAndStamp& old, int64_t farSize) {
  if (old.kind == EntryKind::Missing || farSize < 0) return true;
  Result<uint64_t> room = FreeRoomOf(harbour.Itself().Dir(), harbour.Path());
  if (room.error()) return room.error();
  return room.value() >= static_cast<uint64_t>(farSize);
}

// Where the rename may not replace the near copy (a sticky harbour that is
// another's, an immutable file), the downloaded file is copied over it in
// place, under a record that claims no near copy meanwhile. A copy that
// failed before it changed the near copy gives the record back its claim;
// one that failed part way keeps the cleared record. Where nothing stood,
// the copy is a new file, which lands whole or not at all, as a mounted
// pull's does.
Error CopyOverNearCopy(const Harbour& harbour, HarbourFile& harbourFile, const Place& downloaded,
                       const Place& nearCopy, const KindAndStamp& old) {
  if (Error err = harbourFile.ClaimWithout(HarbourFile::Side::Near)) return err;
  Copied copied = CopyFile(nearCopy, downloaded, {}, NewCopyNames(harbour, harbourFile.cryptomenStr, false));
  if (!copied.err) {
    harbourFile.KeepClaim();
    return Error();
  }
  Result<KindAndStamp> now = KindAndStampOf(nearCopy);
  if (!now.error() && now.value().kind == old.kind && now.value().stamp == old.stamp) {
    if (Error back = harbourFile.Unclaim()) return Error(copied.err.Text() + "; " + back.Text());
  } else {
    harbourFile.KeepClaim();
  }
  return copied.err;
}

Error AppearedMeanwhile(const Place& nearCopy) {
  return Error("download " + nearCopy.Path() + ": a file appeared there meanwhile");
}

// Puts the downloaded file at the near path: renamed over the old copy, or,
// where none stood, renamed so that it replaces nothing (a file that
// appeared meanwhile stays, and the pull fails).
Error PutInPlace(const Harbour& harbour, HarbourFile& harbourFile, const Place& downloaded, const Place& nearCopy,
                 const KindAndStamp& old) {
  if (old.kind == EntryKind::Missing) {
    Result<MoveOutcome> moved = MoveWithoutReplacing(downloaded, nearCopy);
    if (moved.error()) return moved.error();
    switch (moved.value()) {
      case MoveOutcome::Moved: return Error();
      case MoveOutcome::NameTaken: return AppearedMeanwhile(nearCopy);
      case MoveOutcome::Unsupported: {
        // A file system that can neither rename without replacing nor
        // link: one more look narrows the window to two calls.
        Result<EntryKind> kind = KindOf(nearCopy);
        if (kind.error()) return kind.error();
        if (kind.value() != EntryKind::Missing) return AppearedMeanwhile(nearCopy);
        return RenameFile(downloaded, nearCopy);
      }
      case MoveOutcome::NotPermitted: return CopyOverNearCopy(harbour, harbourFile, downloaded, nearCopy, old);
    }
  }
  Result<RenameOutcome> renamed = RenameOverIfPermitted(downloaded, nearCopy);
  if (renamed.error()) return renamed.error();
  if (renamed.value() == RenameOutcome::Renamed) return Error();
  return CopyOverNearCopy(harbour, harbourFile, downloaded, nearCopy, old);
}

// A client-mode pull into a directory of its own: the near copy and the
// record stay as they are until the new copy is whole, flushed and checked
// for; then it takes the near copy's place, and the record says pulled.
// Every failure, and a stop, takes the directory away with all in it.
Error DownloadBeside(const CloudClientSyntax& cloudClientSyntax, Harbour& harbour, HarbourFile& harbourFile,
                     DownloadDir& dir, const KindAndStamp& old) {
  const std::string& cryptomenStr = harbourFile.cryptomenStr;
  const Place nearCopy = harbour.NearCopy(cryptomenStr);
  // Nothing is removed first: where the removal would have failed (nothing
  // there, a directory) the line says so.
  if (old.kind == EntryKind::Missing || old.kind == EntryKind::Directory) QueueLine({"Old not found."});
  if (StopRequested()) return Error("pull " + nearCopy.Path() + ": stopped before the download");
  QueueLine({"Downloading new..."});
  if (Error err = RunClientCommand(cloudClientSyntax.DownloadAppName, cloudClientSyntax.DownloadCmd,
                                   {{PlaceholderFileName, cryptomenStr}, {PlaceholderDirPath, dir.Path()}})) {
    return err;
  }
  // Once the download has succeeded, a stop waits for the pull to complete.
  const Place downloaded = dir.Entry(cryptomenStr);
  if (Error err = CheckDownloaded(downloaded, nearCopy)) return err;
  if (Flushed flushed = FlushFileAt(downloaded); flushed.err) return flushed.err;
  if (Error err = harbourFile.CheckBeforeStep()) return err;
  if (Error err = PutInPlace(harbour, harbourFile, downloaded, nearCopy, old)) return err;
  // The new copy's name reaches the disk before the record claims it.
  if (Error err = harbour.Flush()) return err;
  dir.Remove();
  harbourFile.cryptomenData = Pulled(harbourFile.cryptomenData);
  return WriteBackRecord(harbourFile);
}

// A client-mode pull as it always was, where no directory of its own can
// be had: the record first claims no near copy, the old copy is removed,
// and the download goes into the harbour itself. A failure then says that
// the old copy was removed; where it could not be removed and the client
// left it as it was, the record's claim goes back.
Error DownloadIntoHarbour(const CloudClientSyntax& cloudClientSyntax, Harbour& harbour, HarbourFile& harbourFile,
                          const KindAndStamp& old) {
  const std::string& cryptomenStr = harbourFile.cryptomenStr;
  const Place nearCopy = harbour.NearCopy(cryptomenStr);
  FlushBefore(Step::Record);
  if (Error err = harbourFile.ClaimWithout(HarbourFile::Side::Near)) return err;
  const bool removed = old.kind != EntryKind::Missing && !RemoveFile(nearCopy);
  if (!removed) QueueLine({"Old not found."});

  Error failure;
  if (StopRequested()) {
    failure = Error("pull " + nearCopy.Path() + ": stopped before the download");
  } else {
    QueueLine({"Downloading new..."});
    failure = RunClientCommand(cloudClientSyntax.DownloadAppName, cloudClientSyntax.DownloadCmd,
                               {{PlaceholderFileName, cryptomenStr}, {PlaceholderDirPath, harbour.Path()}});
  }
  if (!failure) failure = CheckDownloaded(nearCopy, nearCopy);
  if (!failure) {
    Flushed flushed = FlushFileAt(nearCopy);
    failure = flushed.err;
    // A client that will not write over a file (wget -nc) leaves the old
    // one, which must not be taken for the download.
    if (!failure && !removed && old.kind != EntryKind::Missing && flushed.stamp == old.stamp) {
      failure = Error("download " + nearCopy.Path() + ": the client left the old near copy in place");
    }
  }
  if (!failure) failure = harbour.Flush();
  if (!failure) {
    harbourFile.KeepClaim();
    harbourFile.cryptomenData = Pulled(harbourFile.cryptomenData);
    return WriteBackRecord(harbourFile);
  }
  if (removed) {
    harbourFile.KeepClaim();
    failure = Error(failure.Text() + "; the old copy was removed");
    // That the old copy is gone is told after a stop too.
    return StopRequested() ? Error::Stop(failure) : failure;
  }
  Result<KindAndStamp> now = KindAndStampOf(nearCopy);
  if (!now.error() && now.value().kind == old.kind && (old.kind == EntryKind::Missing || now.value().stamp == old.stamp)) {
    if (Error back = harbourFile.Unclaim()) return Error(failure.Text() + "; " + back.Text());
  } else {
    harbourFile.KeepClaim();
  }
  return failure;
}

// A client-mode pull: into a directory of its own where the download
// template names one ("<<DIRPATH>>") and the harbour has room and rights
// for it, else into the harbour itself.
Error PullByClient(const CloudClientSyntax& cloudClientSyntax, Harbour& harbour, HarbourFile& harbourFile) {
  QueueLine({"Removing old (if any)..."});
  // One look at the near path, links not followed, decides the lines and
  // how the new copy takes its place.
  Result<KindAndStamp> old = KindAndStampOf(harbour.NearCopy(harbourFile.cryptomenStr));
  if (old.error()) return old.error();
  if (cloudClientSyntax.DownloadCmd.find(PlaceholderDirPath) != std::string::npos) {
    Result<bool> room = RoomBeside(harbour, old.value(), harbourFile.cryptomenData.FarSize);
    if (room.error()) return room.error();
    if (room.value()) {
      DownloadDir dir(harbour);
      Result<bool> made = dir.Make();
      if (made.error()) return made.error();
      if (made.value()) return DownloadBeside(cloudClientSyntax, harbour, harbourFile, dir, old.value());
    }
  }
  return DownloadIntoHarbour(cloudClientSyntax, harbour, harbourFile, old.value());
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
  // undone (its download directory gone) or complete (the record written).
  StopsDeferred stopsDeferred;
  return PullByClient(cloudClientSyntax, harbour, harbourFile);
}
