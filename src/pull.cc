#include "pull.h"

#include "actionsteps.h"
#include "clientcommand.h"
#include "console.h"
#include "copyfile.h"
#include "fileio.h"
#include "harbourpaths.h"
#include "progress.h"

namespace {

// Clears the near path for the download, keeping the old near copy whole
// beside it. True when an old copy is aside: moved there now, or left there
// by a pull that was interrupted (the near path then holds at most what that
// download wrote, which goes). Anything at the near path that is not a
// regular file is removed as it is; whatever the reason, a failed removal
// is taken for a missing near copy, so that a client that will not write
// over a file still gets its way.
Result<bool> MoveOldAside(const std::string& workDirPath, const std::string& cryptomenStr) {
  const std::string nearPath = NearCopyPath(workDirPath, cryptomenStr);
  const std::string asidePath = PullAsidePath(workDirPath, cryptomenStr);
  // The side name belongs to a harbour file of its own: never touch it.
  if (KindOf(CryptomenFilePath(workDirPath, PullAsideName(cryptomenStr))) != EntryKind::Missing) {
    return {false, Error("move " + nearPath + " aside: " + asidePath + " is a harbour file")};
  }
  if (KindOf(asidePath) == EntryKind::RegularFile) {
    if (KindOf(nearPath) != EntryKind::Missing) (void)RemoveFile(nearPath);
    return {true, Error()};
  }
  switch (KindOf(nearPath)) {
    case EntryKind::Missing: return {false, Error()};
    case EntryKind::RegularFile: return {!RenameFile(nearPath, asidePath), Error()};
    case EntryKind::Other: (void)RemoveFile(nearPath); return {false, Error()};
  }
  return {false, Error()};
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
    Result<bool> aside = MoveOldAside(workDirPath, cryptomenStr);
    if (aside.err) return aside.err;
    if (!aside.value) PrintLine({"Old not found."});
    PrintLine({"Downloading new..."});
    const std::string asidePath = PullAsidePath(workDirPath, cryptomenStr);
    if (Error err = RunClientCommand(cloudClientSyntax.DownloadAppName, cloudClientSyntax.DownloadCmd,
                                     {{PlaceholderFileName, cryptomenStr}, {PlaceholderDirPath, workDirPath}})) {
      // Whatever the client left at the near path gives way to the old copy.
      // Should that fail, the old copy stays aside for the next pull.
      if (aside.value) (void)RenameFile(asidePath, nearPath);
      return err;
    }
    // The new copy is in place. A side copy that cannot be removed (where
    // the rename beside it worked, hardly ever) stays as a stray file.
    if (aside.value) (void)RemoveFile(asidePath);
  }

  cryptomenData.IsNear = true;
  cryptomenData.NearSalt = cryptomenData.FarSalt;
  cryptomenData.NearTime = cryptomenData.FarTime;
  cryptomenData.NearSize = cryptomenData.FarSize;
  cryptomenData.Action = ActionNone;
  return WriteBackRecord(workDirPath, cryptomenStr, cryptomenData);
}
