// The process entry point: the argument list in, the exit status out. The
// start-up decision itself is Main, in main.cc, where the tests reach it.
#include <string>
#include <vector>

#include "brisko.h"
#include "console.h"
#include "descriptors.h"
#include "main.h"
#include "process.h"

int main(int argc, char** argv) {
  // Before anything else is opened: a record must never take the number of
  // a closed standard descriptor.
  OpenClosedStandardDescriptors();
  // Neither can fail with the arguments given; a system that says so all
  // the same leaves the program unable to keep its promises.
  for (Error err : {PrepareToWaitForClients(), TurnWriteSignalsIntoErrors()}) {
    if (err) {
      PrintError(err);
      return 1;
    }
  }
  std::vector<std::string> args(argv + 1, argv + argc);
  const int status = Main(args, Brisko);
  // Every stop ends the program here, by its signal, whatever the run's
  // outcome: a stop signal that the run deferred until it had unwound, or a
  // reader of the output that went away, as SIGPIPE would have.
  EndIfStopRequested();
  return status;
}
