#include "uncloud.h"

#include "actionframe.h"
#include "console.h"
#include "farcopy.h"
#include "process.h"

Error Uncloud(const CloudClientSyntax& cloudClientSyntax, const std::string& mountDirPath,
              Harbour& harbour, HarbourFile& harbourFile) {
  const std::string& cryptomenStr = harbourFile.cryptomenStr;
  CryptomenData& cryptomenData = harbourFile.cryptomenData;
  QueueActionHeading(cryptomenStr, "unclouding...");
  // A record whose far copy's removal was under way finishes it.
  if (!cryptomenData.IsFar && !FarRemovalUnderWay(cryptomenData)) {
    QueueLine({"Not far."});
    return Error();
  }
  // From here a stop ends the program only once the removal failed (the
  // record back as it was) or the record is written.
  StopsDeferred stopsDeferred;
  if (Error err = RemoveFarCopy(cloudClientSyntax, mountDirPath, harbour, harbourFile)) return err;

  cryptomenData.IsFar = false;
  cryptomenData.FarSalt = Salt{};
  cryptomenData.FarTime = 0;
  cryptomenData.FarSize = 0;
  cryptomenData.Action = ActionNone;
  return WriteBackRecord(harbourFile);
}
