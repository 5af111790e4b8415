#include "uncloud.h"

#include "actionsteps.h"
#include "console.h"

Error Uncloud(const CloudClientSyntax& cloudClientSyntax, const std::string& mountDirPath,
              const std::string& workDirPath, const std::string& cryptomenStr, CryptomenData& cryptomenData) {
  // The heading goes out with the line after it.
  const std::string heading = ActionHeading(cryptomenStr, "unclouding...");
  if (!cryptomenData.IsFar) {
    PrintLines({heading, "Not far."});
    return Error();
  }
  if (Error err = RemoveFarCopy(cloudClientSyntax, mountDirPath, workDirPath, cryptomenStr, heading + "\n")) {
    return err;
  }

  cryptomenData.IsFar = false;
  cryptomenData.FarSalt = Salt{};
  cryptomenData.FarTime = 0;
  cryptomenData.FarSize = 0;
  cryptomenData.Action = ActionNone;
  return WriteBackRecord(workDirPath, cryptomenStr, cryptomenData);
}
