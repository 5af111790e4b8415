#include "push.h"

#include "actionsteps.h"
#include "clientcommand.h"
#include "console.h"
#include "copyfile.h"
#include "harbourpaths.h"
#include "progress.h"

Error Push(const CloudClientSyntax& cloudClientSyntax, const std::string& mountDirPath,
           const std::string& workDirPath, const std::string& cryptomenStr, CryptomenData& cryptomenData) {
  // The heading goes out with the line after it when nothing is done
  // between them.
  const std::string heading = ActionHeading(cryptomenStr, "pushing...");
  if (!cryptomenData.IsNear) {
    PrintLines({heading, "Not near."});
    return Error();
  }

  const std::string nearPath = NearCopyPath(workDirPath, cryptomenStr);
  if (!mountDirPath.empty()) {
    PrintLines({heading, "Copying \"" + cryptomenStr + "\" to mounted dir..."});
    // The copy truncates an existing far copy, so nothing is removed first.
    const std::string farPath = MountedFarCopyPath(mountDirPath, cryptomenStr);
    if (Error err = CopyFile(farPath, nearPath, TerminalCopyStatus()).err) return err;
    PrintLine({"Done."});
  } else {
    PrintLine({heading});
    // The old far copy goes before the upload: a near copy that cannot be
    // uploaded (gone, a FIFO, a device) would leave no copy at all, or hang
    // the client.
    if (Error err = CheckCopySource(nearPath)) return err;
    // Each step line goes out with the echo line of the client run that
    // follows it. Whatever the reason, a failed removal is taken for a
    // missing far copy.
    const bool oldFound = !RunRemoveCommand(cloudClientSyntax, cryptomenStr, "Removing old (if any)...\n");
    const char* linesBefore = oldFound ? "Uploading new...\n" : "Old not found.\nUploading new...\n";
    if (Error err = RunClientCommand(cloudClientSyntax.UploadAppName, cloudClientSyntax.UploadCmd,
                                     {{PlaceholderFilePath, nearPath}}, linesBefore)) {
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
