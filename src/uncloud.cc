#include "uncloud.h"

#include "actionframe.h"
#include "console.h"
#include "farcopy.h"

Error Uncloud(const CloudClientSyntax& cloudClientSyntax, const std::string& mountDirPath,
              Harbour& harbour, HarbourFile& harbourFile) {
  const std::string& cryptomenStr = harbourFile.cryptomenStr;
  CryptomenData& cryptomenData = harbourFile.cryptomenData;
  QueueActionHeading(cryptomenStr, "unclouding...");
  if (!cryptomenData.IsFar) {
    QueueLine({"Not far."});
    return Error();
  }
  if (Error err = RemoveFarCopy(cloudClientSyntax, mountDirPath, harbour, cryptomenStr)) return err;

  cryptomenData.IsFar = false;
  cryptomenData.FarSalt = Salt{};
  cryptomenData.FarTime = 0;
  cryptomenData.FarSize = 0;
  cryptomenData.Action = ActionNone;
  return WriteBackRecord(harbourFile);
}
