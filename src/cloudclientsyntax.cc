#include "cloudclientsyntax.h"

Result<CloudClientSyntax> LoadClientSyntax(const std::string& jsonFileName) {
  (void)jsonFileName;
  return {{}, Error("cannot read file")};
}
