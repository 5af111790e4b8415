// The status line of a long copy on a terminal: how much of the file is
// copied, in per cent and in bytes, the rate and the time left, shown once a
// copy has run for a second and then at most four times a second. The line
// never reaches the terminal's last column: what does not fit is left out,
// from the end, and where not even the percentage fits there is no line.
// Off a terminal there is none, and the copy runs exactly as without it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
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

  // The text to show now for a terminal `columns` wide, "" when it is too
  // narrow for any, or nothing when no new line is due.
  std::optional<std::string> Update(int64_t copied, int64_t total, int columns);

 private:
  Clock now_;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point lastShown_{};
  bool shown_ = false;
};

// The width taken for a terminal that does not tell its own.
inline constexpr int DefaultColumns = 80;

// "1%, 12.0 MiB of 1.0 GiB, 45.6 MiB/s, 0:21 left", shortened from the end
// by whole parts to less than `columns` characters ("" when not even the
// first part fits). A `columns` of 0 or less stands for DefaultColumns.
std::string FormatCopyStatus(int64_t copied, int64_t total, double seconds, int columns);
