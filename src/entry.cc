// The process entry point: the argument list in, the exit status out.
#include <string>
#include <vector>

#include "brisko.h"
#include "main.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return Main(args, [](const CloudClientSyntax& cloudClientSyntax, const std::string& mountDirPath,
                       const std::string& workDirPath, ErrorHandleType errorHandleType) {
    return Brisko(cloudClientSyntax, mountDirPath, workDirPath, errorHandleType);
  });
}
