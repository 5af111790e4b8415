// Starting a program as a child process and waiting for it to end. The only
// place where the program launches anything; there is never a shell between
// us and the child.
#pragma once

#include <string>
#include <vector>

#include "error.h"
#include "stops.h"

// Starts programName with the argument vector argv (argv[0] as the child
// should see it), handing it our standard input, output and error, and waits
// for it without a time limit. A name without "/" is looked up on PATH; a
// name with one is taken as the program's path. No error when the child
// exited with status 0; otherwise one line naming the program:
//   "start <programName>: <reason>"                 it could not be started
//   "start <programName>: the program is stopping"  a stop was requested
//   "run <programName>: exit status <N>"            it exited with N != 0
//   "run <programName>: killed by signal <N> (<name>)"
// Where our caller defers no stops, a stop requested by the time the client
// has ended makes it Error::Stop() instead.
Error RunProcess(const std::string& programName, const std::vector<std::string>& argv);

// Whether a stop cuts short the system calls under way (StopsDeferred).
enum class CutShort { Calls, NoCall };

// While one lives, SIGTERM, SIGINT and SIGHUP do not end the program at
// once: the first one is noted (StopRequested) and passed on to a client
// that RunProcess runs meanwhile; once the last one has gone, the stop is
// due (StopIsDue), and its holder returns Error::Stop(), which every caller
// passes up to the program's entry: that writes out the console's queued
// lines and ends the program by the signal (EndIfStopRequested). So a stop
// ends the program only where its holder has undone or completed what it
// was doing. They nest; only the outermost one acts. A stop signal that
// was ignored when it came to life stays ignored (SIGHUP under nohup). A
// SIGINT or SIGHUP that the terminal sent (Ctrl-C, a hang-up while we do
// not lead the session) went to its whole foreground process group, ours:
// a client still in that group has had it and is not sent it again, since
// a client that takes a second interrupt as a demand to quit at once would
// skip its own cleanup; a client in a group of its own (one run under
// timeout(1)) gets it from us, so that every client gets it once.
// The outermost one says whether a stop cuts short a system call under
// way: where a console write may block on a reader who does not read, it
// must (the handler without SA_RESTART: the call fails with EINTR, and
// CallAgainIfInterrupted gives the console's write up); where nothing but
// the wait for a client runs, none need be, and the kernel makes the call
// again itself (SA_RESTART).
class StopsDeferred {
 public:
  explicit StopsDeferred(CutShort cut = CutShort::Calls);
  ~StopsDeferred();
  StopsDeferred(const StopsDeferred&) = delete;
  StopsDeferred& operator=(const StopsDeferred&) = delete;
};

// Whether a stop came while stops were deferred, and the outermost
// StopsDeferred has gone: nothing more may be done. Whoever deferred stops
// returns Error::Stop() then.
bool StopIsDue();

// Ends the program by the requested stop's signal, if one was requested,
// once the queued console lines are out; else returns. Only the program's
// entry calls it, as the program's last step: every stop ends there.
void EndIfStopRequested();

// A write that fails must fail as a write, with an error, and not end the
// program in the middle of its work: SIGPIPE (a reader of our output that
// went away, a pager, "| head") and SIGXFSZ (a copy over the file size
// limit, "ulimit -f", systemd's LimitFSIZE=) are ignored, so that the write
// returns EPIPE or EFBIG. Clients start with both at their defaults
// (RunProcess). Called once, at start.
// Returns the failure to set either.
Error TurnWriteSignalsIntoErrors();

// Undoes what an inherited signal disposition would break: with SIGCHLD
// ignored (a supervisor that ran "trap '' CHLD" before starting us), the
// kernel reaps every client itself, and waiting for one fails with "No child
// processes" after it has done its work. Called once, at start.
// Returns the failure to set it.
Error PrepareToWaitForClients();
