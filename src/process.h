// Starting a program as a child process and waiting for it to end. The only
// place where the program launches anything; there is never a shell between
// us and the child.
#pragma once

#include <string>
#include <vector>

#include "error.h"

// Starts programName with the argument vector argv (argv[0] as the child
// should see it), handing it our standard input, output and error, and waits
// for it without a time limit. A name without "/" is looked up on PATH; a
// name with one is taken as the program's path. No error when the child
// exited with status 0; otherwise one line naming the program:
//   "start <programName>: <reason>"                 it could not be started
//   "run <programName>: exit status <N>"            it exited with N != 0
//   "run <programName>: killed by signal <N> (<name>)"
Error RunProcess(const std::string& programName, const std::vector<std::string>& argv);

// While one lives, SIGTERM, SIGINT and SIGHUP do not end the program at
// once: the first one is noted (StopRequested), passed on to a client that
// RunProcess runs meanwhile, and when the last one goes the program writes
// out the console's queued lines and ends by that signal. So a stop ends the program only where its caller has undone
// or completed what it was doing. They nest; only the outermost one acts. A
// stop signal that was ignored when it came to life stays ignored (SIGHUP
// under nohup).
class StopSignalsHeld {
 public:
  StopSignalsHeld();
  ~StopSignalsHeld();
  StopSignalsHeld(const StopSignalsHeld&) = delete;
  StopSignalsHeld& operator=(const StopSignalsHeld&) = delete;
};

// Whether a stop signal has come while stops are held.
bool StopRequested();

// A reader of our output that goes away (a pager, "| head") must not end
// the program in the middle of its work: SIGPIPE is ignored, and a write to
// the console that fails is lost. Clients start with it at its default
// (RunProcess). Called once, at start.
void IgnoreBrokenPipe();

// Undoes what an inherited signal disposition would break: with SIGCHLD
// ignored (a supervisor that ran "trap '' CHLD" before starting us), the
// kernel reaps every client itself, and waiting for one fails with "No child
// processes" after it has done its work. Called once, at start.
void PrepareToWaitForClients();
