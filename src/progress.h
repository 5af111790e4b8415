// The status line of a long copy on a terminal: bytes copied of the total,
// the rate and the time left, shown once a copy has run for a second and
// then at most four times a second. Off a terminal there is none, and the
// copy runs exactly as without it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "copyfile.h"

// The observer that keeps the console's status line for one copy, or an
// empty one when standard output is not a terminal.
CopyObserver TerminalCopyStatus();

// Decides when the status line is due and what it says; the clock is a
// parameter so that tests can move time by hand.
class CopyStatus {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit CopyStatus(Clock now);

  // The text to show now, or "" when nothing new is due.
  std::string Update(int64_t copied, int64_t total);

 private:
  Clock now_;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point lastShown_{};
  bool shown_ = false;
};

// "12.0 MiB of 1.0 GiB, 45.6 MiB/s, 0:21 left".
std::string FormatCopyStatus(int64_t copied, int64_t total, double seconds);
