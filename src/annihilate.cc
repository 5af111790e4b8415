#include "annihilate.h"

#include "actionframe.h"
#include "console.h"
#include "entries.h"
#include "farcopy.h"
#include "harbour.h"
#include "process.h"

Error Annihilate(const CloudClientSyntax& cloudClientSyntax, const std::string& mountDirPath,
                 Harbour& harbour, HarbourFile& harbourFile) {
  const std::string& cryptomenStr = harbourFile.cryptomenStr;
  const CryptomenData& cryptomenData = harbourFile.cryptomenData;
  QueueActionHeading(cryptomenStr, "annihilating...");
  // From here a stop ends the program only once the removal failed (the
  // record back as it was) or the record is removed.
  StopsDeferred stopsDeferred;
  // A record whose far copy's removal was under way finishes it.
  if (cryptomenData.IsFar || FarRemovalUnderWay(cryptomenData)) {
    if (Error err = RemoveFarCopy(cloudClientSyntax, mountDirPath, harbour, harbourFile)) return err;
  } else {
    // Nothing in the cloud to remove; the record goes all the same.
    QueueLine({"Not far."});
  }

  // A record already gone (Velkora, or another run, took it away) is what
  // the removal was for; one that Velkora rewrote meanwhile stays.
  FlushBefore(Step::Record);
  if (harbourFile.RemoveRecord()) {
    return Error("cannot remove cryptomen");
  }
  return Error();
}
