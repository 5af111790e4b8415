#include "farcopy.h"

#include <cerrno>

#include "clientcommand.h"
#include "console.h"
#include "entries.h"
#include "harbour.h"

Error RunRemoveCommand(const CloudClientSyntax& cloudClientSyntax, const std::string& cryptomenStr) {
  return RunClientCommand(cloudClientSyntax.RemoveAppName, cloudClientSyntax.RemoveCmd,
                          {{PlaceholderFileName, cryptomenStr}});
}

namespace {

// A far copy found missing is removed already only where the mounted
// directory is the cloud, which a mount of its own tells. Once its mount is
// down, or before it is up, it is the bare directory beneath, on the mount
// of its parent, whatever that holds (a dot file, a file pushed while the
// mount was down); a folder inside a live mount may well be empty. On the
// harbour's mount or the root directory's, the far copy's absence tells
// nothing, and the removal fails as the file system has it.
Error CheckAlreadyGone(const std::string& mountDirPath, const Harbour& harbour, const std::string& farPath) {
  Result<bool> own = LiesOnAMountOfItsOwn(mountDirPath, harbour.Itself());
  if (own.err) return own.err;
  if (!own.value()) return SystemError("remove", farPath, ENOENT);
  return Error();
}

}  // namespace

Error CheckRecordNotShown(const std::string& mountDirPath, const Harbour& harbour, const std::string& recordName) {
  Result<bool> shown = ShowsFile(Place(mountDirPath + "/" + recordName), harbour.Entry(recordName), CryptomenFileSize);
  if (shown.err) return shown.err;
  if (!shown.value()) return Error();
  // A record that has a record of its own is a harbour file too, and its
  // far copy rightly holds its bytes: there they tell nothing.
  Result<EntryKind> ownRecord = KindOf(harbour.Entry("." + recordName));
  if (ownRecord.err) return ownRecord.err;
  if (ownRecord.value() != EntryKind::Missing) return Error();
  return Error::StoppingTheRun("mounted dir " + mountDirPath + " shows harbour dir " + harbour.Path() +
                               ": same directory");
}

Error RemoveFarCopy(const CloudClientSyntax& cloudClientSyntax, const std::string& mountDirPath,
                    Harbour& harbour, const std::string& cryptomenStr) {
  if (mountDirPath.empty()) return RunRemoveCommand(cloudClientSyntax, cryptomenStr);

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
  Result<bool> same = EntryIsFile(Place(farPath), nearCopy);
  if (same.err) return same.err;
  if (same.value()) return Error("remove " + farPath + ": same file as " + nearCopy.Path());
  // A far copy already gone is what a run killed between the removal and
  // the write-back leaves behind; the action completes now.
  Result<bool> removed = RemoveFileIfPresent(Place(farPath));
  if (removed.err) return removed.err;
  if (!removed.value()) {
    if (Error err = CheckAlreadyGone(mountDirPath, harbour, farPath)) return err;
  }
  // Without this a power cut may bring the far copy back after the record
  // has said it is gone: it would then stand in the cloud, named by no
  // record, and a sync client would upload it again.
  if (Error err = harbour.FlushMountedDirAfterRemoval(mountDirPath, cryptomenStr)) return err;
  QueueLine({"Done."});
  return Error();
}
