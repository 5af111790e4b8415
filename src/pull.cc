#include "pull.h"

#include "actionsteps.h"
#include "clientcommand.h"
#include "console.h"
#include "copyfile.h"
#include "fileio.h"
#include "harbourpaths.h"
#include "progress.h"

namespace {

// How many side names a pull tries before it gives up on a side copy.
constexpr int kSideNameAttempts = 100;

// Moves the old near copy out of the way of the download, to a side name
// that nothing stands at and no record claims; the value is the side copy's
// path, "" when none was made. Every side copy is this attempt's own: a name
// that is taken, by a stray of an earlier attempt or by anyone's file, is
// passed over, never adopted.
Result<std::string> MoveOldAside(const std::string& workDirPath, const std::string& cryptomenStr) {
  const std::string nearPath = NearCopyPath(workDirPath, cryptomenStr);
  for (int attempt = 0; attempt < kSideNameAttempts; ++attempt) {
    const std::string sideName = PullSideName(cryptomenStr, attempt);
    Result<EntryKind> record = KindOf(CryptomenFilePath(workDirPath, sideName));
    if (record.err) return {"", record.err};
    if (record.value != EntryKind::Missing) continue;  // a harbour file's name, even without its file
    const std::string sidePath = NearCopyPath(workDirPath, sideName);
    Result<MoveOutcome> moved = MoveWithoutReplacing(nearPath, sidePath);
    if (moved.err) return {"", moved.err};
    switch (moved.value) {
      case MoveOutcome::Moved: return {sidePath, Error()};
      case MoveOutcome::NameTaken: continue;
      case MoveOutcome::Unsupported: return {"", Error()};
    }
  }
  return {"", Error()};
}

// Clears the near path for the download. The value is the side copy's path
// when the old copy was moved aside, else "". Without a side copy the old
// copy is removed, and "Old not found." is printed only when nothing stood at
// the near path; a removal that fails for any other reason fails the pull,
// since a client that will not write over a file would leave the old one
// there and be taken for a good download.
Result<std::string> ClearNearPath(const std::string& workDirPath, const std::string& cryptomenStr) {
  const std::string nearPath = NearCopyPath(workDirPath, cryptomenStr);
  Result<EntryKind> kind = KindOf(nearPath);
  if (kind.err) return {"", kind.err};
  if (kind.value != EntryKind::Missing && kind.value != EntryKind::Directory) {
    Result<std::string> side = MoveOldAside(workDirPath, cryptomenStr);
    if (side.err || !side.value.empty()) return side;
  }
  Result<bool> removed = RemoveFileIfPresent(nearPath);
  if (removed.err) return {"", removed.err};
  if (!removed.value) PrintLine({"Old not found."});
  return {"", Error()};
}

}  // namespace

Error Pull(const CloudClientSyntax& cloudClientSyntax, const std::string& mountDirPath,
           const std::string& workDirPath, const std::string& cryptomenStr, CryptomenData& cryptomenData) {
  // The heading goes out with the line after it.
  const std::string heading = ActionHeading(cryptomenStr, "pulling...");
  if (!cryptomenData.IsFar) {
    PrintLines({heading, "Not far."});
    return Error();
  }

  const std::string nearPath = NearCopyPath(workDirPath, cryptomenStr);
  if (!mountDirPath.empty()) {
    PrintLines({heading, "Copying \"" + cryptomenStr + "\" from mounted dir..."});
    // The copy truncates an existing near copy, so nothing is removed first.
    const std::string farPath = MountedFarCopyPath(mountDirPath, cryptomenStr);
    if (Error err = CopyFile(nearPath, farPath, TerminalCopyStatus()).err) return err;
    PrintLine({"Done."});
  } else {
    PrintLines({heading, "Removing old (if any)..."});
    Result<std::string> side = ClearNearPath(workDirPath, cryptomenStr);
    if (side.err) return side.err;
    const std::string& sidePath = side.value;
    PrintLine({"Downloading new..."});
    if (Error err = RunClientCommand(cloudClientSyntax.DownloadAppName, cloudClientSyntax.DownloadCmd,
                                     {{PlaceholderFileName, cryptomenStr}, {PlaceholderDirPath, workDirPath}})) {
      // Whatever the client left at the near path gives way to the old copy.
      // Should that fail, the side copy stays where it is, a stray that no
      // later pull takes up.
      if (!sidePath.empty()) (void)RenameFile(sidePath, nearPath);
      return err;
    }
    // The new copy is in place. A side copy that cannot be removed stays as
    // a stray, never taken up again.
    if (!sidePath.empty()) (void)RemoveFile(sidePath);
  }

  cryptomenData.IsNear = true;
  cryptomenData.NearSalt = cryptomenData.FarSalt;
  cryptomenData.NearTime = cryptomenData.FarTime;
  cryptomenData.NearSize = cryptomenData.FarSize;
  cryptomenData.Action = ActionNone;
  return WriteBackRecord(workDirPath, cryptomenStr, cryptomenData);
}
