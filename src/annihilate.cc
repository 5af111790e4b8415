#include "annihilate.h"

Error Annihilate(const CloudClientSyntax& cloudClientSyntax, const std::string& mountDirPath,
          const std::string& workDirPath, const std::string& cryptomenStr, CryptomenData& cryptomenData) {
  (void)cloudClientSyntax;
  (void)mountDirPath;
  (void)workDirPath;
  (void)cryptomenData;
  return Error("annihilate of \"" + cryptomenStr + "\": not built yet");
}
