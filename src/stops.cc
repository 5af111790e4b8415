#include "stops.h"

#include <csignal>

namespace {

// The first stop signal that reached us while stops are deferred (or
// that RequestStop asked for), and whether the terminal sent it. Only
// NoteStopSignal and RequestStop write them.
volatile sig_atomic_t stopSignal = 0;
volatile sig_atomic_t stopFromTerminal = 0;

}  // namespace

bool StopRequested() { return stopSignal != 0; }

int StopSignal() { return stopSignal; }

bool StopCameFromTheTerminal() { return stopFromTerminal != 0; }

void RequestStop(int sig) { NoteStopSignal(sig, false); }

void NoteStopSignal(int sig, bool fromTerminal) {
  if (stopSignal == 0) {
    stopFromTerminal = fromTerminal ? 1 : 0;
    stopSignal = sig;
  }
}
