#include "push.h"

Error Push(const CloudClientSyntax& cloudClientSyntax, const std::string& mountDirPath,
          const std::string& workDirPath, const std::string& cryptomenStr, CryptomenData& cryptomenData) {
  (void)cloudClientSyntax;
  (void)mountDirPath;
  (void)workDirPath;
  (void)cryptomenData;
  return Error("push of \"" + cryptomenStr + "\": not built yet");
}
