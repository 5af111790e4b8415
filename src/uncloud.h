// Uncloud: one harbour file's pending action carried out, the far copy removed from the cloud.
#pragma once

#include <string>

#include "cloudclientsyntax.h"
#include "cryptomendata.h"
#include "error.h"

// An empty mountDirPath selects client-command mode.
Error Uncloud(const CloudClientSyntax& cloudClientSyntax, const std::string& mountDirPath,
          const std::string& workDirPath, const std::string& cryptomenStr, CryptomenData& cryptomenData);
