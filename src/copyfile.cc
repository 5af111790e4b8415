#include "copyfile.h"

Result<int64_t> CopyFile(const std::string& dstPath, const std::string& srcPath) {
  (void)dstPath;
  (void)srcPath;
  return {0, Error("copy: not built yet")};
}
