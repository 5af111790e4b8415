// The command-line front end: the start-up decision from the argument list
// to the harbour run, and the exit status. The process's main() in startup.cc
// calls Main with the real harbour run; tests call it with their own.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "brisko.h"
#include "cloudclientsyntax.h"
#include "error.h"

using BriskoFunc = std::function<Error(const CloudClientSyntax& cloudClientSyntax, const std::string& mountDirPath,
                                       const std::string& workDirPath, ErrorHandleType errorHandleType)>;

// One trailing "/" removed, unless the path is "/" itself.
std::string RemoveTrailingSlash(std::string path);

// args: the arguments after the program's own name. Returns the exit status.
int Main(const std::vector<std::string>& args, const BriskoFunc& brisko);
