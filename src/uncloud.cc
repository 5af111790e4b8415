#include "uncloud.h"

Error Uncloud(const CloudClientSyntax& cloudClientSyntax, const std::string& mountDirPath,
          const std::string& workDirPath, const std::string& cryptomenStr, CryptomenData& cryptomenData) {
  (void)cloudClientSyntax;
  (void)mountDirPath;
  (void)workDirPath;
  (void)cryptomenData;
  return Error("uncloud of \"" + cryptomenStr + "\": not built yet");
}
