// The process entry point: the argument list in, the exit status out. The
// start-up decision itself is Main, in main.cc, where the tests reach it.
#include <string>
#include <vector>

#include "brisko.h"
#include "main.h"
#include "process.h"

int main(int argc, char** argv) {
  PrepareToWaitForClients();
  IgnoreBrokenPipe();
  std::vector<std::string> args(argv + 1, argv + argc);
  return Main(args, Brisko);
}
