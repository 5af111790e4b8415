#include "push.h"

#include "actionsteps.h"
#include "clientcommand.h"
#include "console.h"
#include "copyfile.h"
#include "harbourpaths.h"
#include "progress.h"

Error Push(const CloudClientSyntax& cloudClientSyntax, const std::string& mountDirPath,
           const std::string& workDirPath, const std::string& cryptomenStr, CryptomenData& cryptomenData) {
  PrintActionHeading(cryptomenStr, "pushing...");
  if (!cryptomenData.IsNear) {
    PrintLine({"Not near."});
    return Error();
  }

  const std::string nearPath = NearCopyPath(workDirPath, cryptomenStr);
  if (!mountDirPath.empty()) {
    PrintLine({"Copying \"" + cryptomenStr + "\" to mounted dir..."});
    // The copy truncates an existing far copy, so nothing is removed first.
    const std::string farPath = MountedFarCopyPath(mountDirPath, cryptomenStr);
    Result<bool> view = MountShowsHarbour(mountDirPath, workDirPath);
    if (view.err) return view.err;
    if (view.value) return Error("copy " + nearPath + " to " + farPath + ": same file");
    if (Error err = CopyFile(farPath, nearPath, TerminalCopyStatus()).err) return err;
    PrintLine({"Done."});
  } else {
    // The old far copy goes before the upload: a near copy that cannot be
    // uploaded (gone, a FIFO, a device) would leave no copy at all, or hang
    // the client.
    if (Error err = CheckCopySource(nearPath)) return err;
    PrintLine({"Removing old (if any)..."});
    // Whatever the reason, a failed removal is taken for a missing far copy.
    if (RunRemoveCommand(cloudClientSyntax, cryptomenStr)) PrintLine({"Old not found."});
    PrintLine({"Uploading new..."});
    if (Error err = RunClientCommand(cloudClientSyntax.UploadAppName, cloudClientSyntax.UploadCmd,
                                     {{PlaceholderFilePath, nearPath}})) {
      return err;
    }
  }

  cryptomenData.IsFar = true;
  cryptomenData.FarSalt = cryptomenData.NearSalt;
  cryptomenData.FarTime = cryptomenData.NearTime;
  cryptomenData.FarSize = cryptomenData.NearSize;
  cryptomenData.Action = ActionNone;
  return WriteBackRecord(workDirPath, cryptomenStr, cryptomenData);
}
