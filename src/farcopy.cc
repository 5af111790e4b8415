#include "farcopy.h"

#include <cerrno>

#include "actionframe.h"
#include "clientcommand.h"
#include "console.h"
#include "entries.h"
#include "harbour.h"

Error RunRemoveCommand(const CloudClientSyntax& cloudClientSyntax, const std::string& cryptomenStr) {
  return RunClientCommand(cloudClientSyntax.RemoveAppName, cloudClientSyntax.RemoveCmd,
                          {{PlaceholderFileName, cryptomenStr}});
}

bool NeverStarted(const Error& clientErr) { return clientErr && clientErr.Text().starts_with("start "); }

bool FarRemovalUnderWay(const CryptomenData& cryptomenData) {
  return !cryptomenData.IsFar &&
         (cryptomenData.FarSalt != Salt{} || cryptomenData.FarTime != 0 || cryptomenData.FarSize != 0);
}

Error CheckRecordNotShown(const std::string& mountDirPath, const Harbour& harbour, const std::string& recordName) {
  Result<bool> shown = ShowsFile(Place(mountDirPath + "/" + recordName), harbour.Entry(recordName), CryptomenFileSize);
  if (shown.error()) return shown.error();
  if (!shown.value()) return Error();
  // A record that has a record of its own is a harbour file too, and its
  // far copy rightly holds its bytes: there they tell nothing.
  Result<EntryKind> ownRecord = KindOf(harbour.Entry("." + recordName));
  if (ownRecord.error()) return ownRecord.error();
  if (ownRecord.value() != EntryKind::Missing) return Error();
  return Error::StoppingTheRun("mounted dir " + mountDirPath + " shows harbour dir " + harbour.Path() +
                               ": same directory");
}

Error RemoveFarCopy(const CloudClientSyntax& cloudClientSyntax, const std::string& mountDirPath,
                    Harbour& harbour, HarbourFile& harbourFile) {
  const std::string& cryptomenStr = harbourFile.cryptomenStr;
  const bool underWay = FarRemovalUnderWay(harbourFile.cryptomenData);
  if (mountDirPath.empty()) {
    return StepUnderClaim(harbourFile, HarbourFile::Side::Far, [&] {
      Error err = RunRemoveCommand(cloudClientSyntax, cryptomenStr);
      // A failure here may mean the far copy went at the removal that was
      // under way: nothing this run can tell, so it leaves the file alone.
      if (err && underWay) harbourFile.EndAttempts();
      return StepOutcome{err, CopyTouched::No};
    });
  }

  // The look before the run's first action asked for one record, the
  // oldest; a view whose listing lags may miss that one and still show this
  // file's record, which it has listed, and with it the near copy, which a
  // removal through it would take. So the view is looked for once more, by
  // this file's own record, before anything is said or done.
  if (Error err = CheckRecordNotShown(mountDirPath, harbour, "." + cryptomenStr)) return err;

  // A removal in the cloud may take its time, or fail.
  QueueLine({"Removing \"", cryptomenStr, "\" from mounted dir..."});
  FlushBefore(Step::CloudRemoval);
  const std::string farPath = MountedFarCopyPath(mountDirPath, cryptomenStr);
  const Place nearCopy = harbour.NearCopy(cryptomenStr);
  // A mounted directory that is the harbour itself, or reaches the harbour
  // file through a link, would make the removal take the near copy. The far
  // entry is what goes, so it is the entry that is compared: a far copy that
  // is a link, even to the near copy, is removed as a file is.
  Result<EntryMatch> far = MatchEntryToFile(Place(farPath), nearCopy);
  if (far.error()) return far.error();
  if (far.value() == EntryMatch::TheFile) return Error("remove " + farPath + ": same file as " + nearCopy.Path());
  // A far copy missing is removed already only where the record says its
  // removal was under way; elsewhere its absence proves nothing (the bare
  // directory of a mount that is down), and the file waits for a run that
  // finds it, its record as read.
  const bool missing = far.value() == EntryMatch::Missing;
  if (missing && !underWay) {
    harbourFile.EndAttempts();
    return SystemError("remove", farPath, ENOENT);
  }
  return StepUnderClaim(harbourFile, HarbourFile::Side::Far, [&] {
    if (!missing) {
      Result<bool> removed = RemoveFileIfPresent(Place(farPath));
      if (removed.error()) return StepOutcome{removed.error(), CopyTouched::No};
      // Gone since the look: its absence proves nothing either.
      if (!removed.value() && !underWay) {
        harbourFile.EndAttempts();
        return StepOutcome{SystemError("remove", farPath, ENOENT), CopyTouched::No};
      }
    }
    // Without this a power cut may bring the far copy back after the record
    // has said it is gone: it would then stand in the cloud, named by no
    // record, and a sync client would upload it again.
    if (Error err = harbour.FlushMountedDirAfterRemoval(mountDirPath, cryptomenStr)) {
      return StepOutcome{err, CopyTouched::Perhaps};
    }
    QueueLine({"Done."});
    return StepOutcome{};
  });
}
