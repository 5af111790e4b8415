#include "pull.h"

#include "actionsteps.h"
#include "clientcommand.h"
#include "console.h"
#include "copyfile.h"
#include "fileio.h"
#include "harbourpaths.h"

Error Pull(const CloudClientSyntax& cloudClientSyntax, const std::string& mountDirPath,
           const std::string& workDirPath, const std::string& cryptomenStr, CryptomenData& cryptomenData) {
  PrintActionHeading(cryptomenStr, "pulling...");
  if (!cryptomenData.IsFar) {
    PrintLine({"Not far."});
    return Error();
  }

  const std::string nearPath = NearCopyPath(workDirPath, cryptomenStr);
  if (!mountDirPath.empty()) {
    PrintLine({"Copying \"" + cryptomenStr + "\" from mounted dir..."});
    // The copy truncates an existing near copy, so nothing is removed first.
    if (Error err = CopyFile(nearPath, MountedFarCopyPath(mountDirPath, cryptomenStr)).err) return err;
    PrintLine({"Done."});
  } else {
    PrintLine({"Removing old (if any)..."});
    // The old near copy goes first, so that a client that will not write over
    // a file still gets its way. Whatever the reason, a failed removal is
    // taken for a missing near copy.
    if (RemoveFile(nearPath)) PrintLine({"Old not found."});
    PrintLine({"Downloading new..."});
    if (Error err = RunClientCommand(cloudClientSyntax.DownloadAppName, cloudClientSyntax.DownloadCmd,
                                     {{PlaceholderFileName, cryptomenStr}, {PlaceholderDirPath, workDirPath}})) {
      return err;
    }
  }

  cryptomenData.IsNear = true;
  cryptomenData.NearSalt = cryptomenData.FarSalt;
  cryptomenData.NearTime = cryptomenData.FarTime;
  cryptomenData.NearSize = cryptomenData.FarSize;
  cryptomenData.Action = ActionNone;
  return WriteBackRecord(workDirPath, cryptomenStr, cryptomenData);
}
