#include "push.h"

#include "actionframe.h"
#include "clientcommand.h"
#include "console.h"
#include "copyfile.h"
#include "farcopy.h"
#include "harbour.h"
#include "mountedcopy.h"

Error Push(const CloudClientSyntax& cloudClientSyntax, const std::string& mountDirPath,
           Harbour& harbour, HarbourFile& harbourFile) {
  const std::string& cryptomenStr = harbourFile.cryptomenStr;
  CryptomenData& cryptomenData = harbourFile.cryptomenData;
  QueueActionHeading(cryptomenStr, "pushing...");
  if (!cryptomenData.IsNear) {
    QueueLine({"Not near."});
    return Error();
  }

  const Place nearCopy = harbour.NearCopy(cryptomenStr);
  if (!mountDirPath.empty()) {
    QueueLine({"Copying \"", cryptomenStr, "\" to mounted dir..."});
    FlushBefore(Step::CloudCopy);
    // The new copy is written beside and put in place whole, a new far
    // copy too, so nothing is removed first, and nothing a stop cuts short
    // takes the far copy's name; a copy in place goes under a record that
    // claims no far copy.
    const std::string farPath = MountedFarCopyPath(mountDirPath, cryptomenStr);
    Copied copied =
        CopyUnderRecord(Place(farPath), nearCopy, NewCopyNames(harbour, cryptomenStr, true), harbourFile,
                        HarbourFile::Side::Far);
    if (copied.err) return copied.err;
    // The far copy's name, new or renamed, reaches stable storage before
    // the record claims it: a flush of the file does not promise that.
    if (Error err = harbour.FlushMountedDir(mountDirPath, cryptomenStr, copied.written)) return err;
    QueueLine({"Done."});
  } else {
    // The old far copy goes before the upload: a near copy that cannot be
    // uploaded (gone, a FIFO, a device) would leave no copy at all, or hang
    // the client.
    if (Error err = CheckCopySource(nearCopy)) return err;
    QueueLine({"Removing old (if any)..."});
    // The record claims no far copy from before the remove command until
    // the upload is recorded: once the command has started, the far copy
    // may be gone, whatever its exit status says. One that never started
    // left the far copy as it was, and the record goes back as it was.
    bool removeFailed = false;
    if (Error err = StepUnderClaim(harbourFile, HarbourFile::Side::Far, [&] {
          Error removeErr = RunRemoveCommand(cloudClientSyntax, cryptomenStr);
          if (removeErr.IsStop()) return StepOutcome{removeErr, CopyTouched::Perhaps};
          removeFailed = static_cast<bool>(removeErr);
          return NeverStarted(removeErr) ? StepOutcome{removeErr, CopyTouched::No} : StepOutcome{};
        });
        err && (err.IsStop() || !removeFailed)) {
      return err;
    }
    // Whatever the reason, a failed removal is taken for a missing far
    // copy.
    if (removeFailed) QueueLine({"Old not found."});
    if (Error err = harbourFile.CheckBeforeStep()) return err;
    QueueLine({"Uploading new..."});
    if (Error err = RunClientCommand(cloudClientSyntax.UploadAppName, cloudClientSyntax.UploadCmd,
                                     {{PlaceholderFilePath, nearCopy.Path()}})) {
      return err;
    }
  }

  cryptomenData.IsFar = true;
  cryptomenData.FarSalt = cryptomenData.NearSalt;
  cryptomenData.FarTime = cryptomenData.NearTime;
  cryptomenData.FarSize = cryptomenData.NearSize;
  cryptomenData.Action = ActionNone;
  return WriteBackRecord(harbourFile);
}
