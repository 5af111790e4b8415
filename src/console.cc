#include "console.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>

#include "descriptors.h"
#include "stops.h"

namespace {

// Whether a stop cut a write short: the console's reader had stopped
// reading (a full pipe), and every later write would wait for it again.
bool stalled = false;

// Writes the bytes to standard output whole. A failing console leaves
// nowhere to report it, and the line is lost; but a reader that has gone
// away (EPIPE: "| head" has its lines) will read no more, and what the run
// goes on to do would be done unseen and without end under the retry
// policy: that stops the program as SIGPIPE would have, once what is under
// way is undone or complete. A write that waits on a reader who does not
// read is given up on a stop, and so is every line after it, so that the
// stop still ends the program.
void WriteOut(const std::string& bytes) {
  if (stalled) return;
  size_t done = 0;
  const int writeErr = WriteFully(STDOUT_FILENO, bytes.data(), bytes.size(), done, -1, Interrupted::AgainUntilStop);
  if (writeErr == EPIPE) RequestStop(SIGPIPE);
  if (writeErr == EINTR) stalled = true;
}

// Back to the start of the line, and erase to its end.
constexpr std::string_view EraseLine = "\r\x1b[K";

// What the terminal's row below the lines holds: nothing of ours, a status
// line, or a status line erased in place (the terminal grew too narrow for
// one). The next line begins with an erase after either of the last two.
enum class StatusRow { Free, Shown, Erased };
StatusRow statusRow = StatusRow::Free;

// The lines queued since the last write.
std::string queued;

// One write call for the queued lines, straight to the descriptor. The
// clients we start write to the same standard output: a line held in a
// buffer would come out after theirs, out of order, and a line written in
// pieces could be cut by theirs. A short write (a full pipe, a signal) only
// continues the same line. The queue keeps its room for the next lines.
void WriteQueued() {
  if (queued.empty()) return;
  if (statusRow != StatusRow::Free) {
    queued.insert(0, EraseLine);
    statusRow = StatusRow::Free;
  }
  WriteOut(queued);
  queued.clear();
}

}  // namespace

void QueueLine(std::initializer_list<std::string_view> pieces) {
  for (std::string_view piece : pieces) queued += piece;
  queued += '\n';
}

void FlushBefore(Step /*next*/) { WriteQueued(); }

void FlushConsole() { WriteQueued(); }

void PrintLines(std::initializer_list<std::string_view> lines) {
  for (std::string_view line : lines) QueueLine({line});
  FlushConsole();
}

void PrintLine(std::initializer_list<std::string_view> pieces) {
  QueueLine(pieces);
  FlushConsole();
}

void PrintError(const Error& err, std::string_view nextLine) {
  queued.append("Error: ").append(err.Text()).append("\n");
  if (!nextLine.empty()) queued.append(nextLine).append("\n");
  WriteQueued();
}

bool ConsoleIsTerminal() {
  static const bool isTerminal = ::isatty(STDOUT_FILENO) == 1;
  return isTerminal;
}

int ConsoleColumns() {
  winsize size{};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
}

void ShowStatus(std::string_view text) {
  if (text.empty() && statusRow != StatusRow::Shown) return;
  // From the start of the row, and erased after the text in case the status
  // before was longer.
  std::string status = "\r";
  status += text;
  status += "\x1b[K";
  // Lines queued before it go first, the old status erased before them as
  // before any line; with none queued the status takes the old one's place.
  if (queued.empty()) {
    WriteOut(status);
  } else {
    queued += status;
    WriteQueued();
  }
  statusRow = text.empty() ? StatusRow::Erased : StatusRow::Shown;
}
