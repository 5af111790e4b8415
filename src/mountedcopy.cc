#include "mountedcopy.h"

#include "progress.h"

Copied CopyUnderRecord(const Place& dst, const Place& src, const NewCopyName& newCopyNames, HarbourFile& harbourFile,
                       HarbourFile::Side side) {
  if (Error err = harbourFile.CheckBeforeStep()) return Copied{0, err};
  CopyHooks hooks;
  hooks.beforeInPlace = [&harbourFile, side] { return harbourFile.ClaimWithout(side); };
  hooks.beforePutInPlace = [&harbourFile] { return harbourFile.CheckBeforeStep(); };
  Copied copied = CopyFile(dst, src, TerminalCopyStatus(), newCopyNames, hooks);
  // A stop leaves the record as it stands.
  if (!copied.err || copied.err.IsStop()) return copied;
  if (harbourFile.Claimed()) {
    // A record that cannot take its claim back still claims less than is
    // so, which is safe: the copy's own error is the one to tell.
    if (copied.changedInPlace) {
      harbourFile.KeepClaim();
    } else {
      (void)harbourFile.Unclaim();
    }
  }
  return copied;
}
