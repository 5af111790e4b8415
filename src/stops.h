// Whether the program is to stop, and how a system call that a signal cut
// short is made again. Below the console and the clients alike: the console
// asks for a stop when its reader has gone, the stop signals' handler notes
// one, and every call that may meet EINTR is made again through
// CallAgainIfInterrupted.
#pragma once

#include <cerrno>

// Whether the program is to stop: a stop signal came while stops were deferred,
// or RequestStop was called. Once requested, no client is started.
bool StopRequested();

// The signal the program is to end by; 0 while no stop is requested.
int StopSignal();

// Whether the terminal sent the stop signal to our whole process group.
bool StopCameFromTheTerminal();

// A stop that normal code asks for, by the signal the program is to end
// by: the console's reader gone (SIGPIPE). It is honoured as a stop signal
// is: no client is started, an attempt under way is undone or completed,
// and the program ends by that signal once the run has unwound.
void RequestStop(int sig);

// The first stop signal as the handler notes it (async-signal-safe); later
// ones change nothing.
void NoteStopSignal(int sig, bool fromTerminal);

// What a call that a signal interrupted does next: made again until a stop
// is requested (a console write blocked on a full pipe ends then, so that a
// stop still ends the program), or made again whatever comes (a step that
// must complete once it has begun: a record's write, a copy that heeds no
// stop, the wait for a client, which must be reaped).
enum class Interrupted { AgainUntilStop, AgainAlways };

// Makes the call, and again while it fails with EINTR, as `again` says. The
// call's result is the value; errno is the call's. Never for close: on
// Linux the descriptor is gone even when close reports EINTR.
template <class Call>
auto CallAgainIfInterrupted(Call call, Interrupted again) {
  for (;;) {
    auto result = call();
    if (result >= 0 || errno != EINTR) return result;
    if (again == Interrupted::AgainUntilStop && StopRequested()) return result;
  }
}
