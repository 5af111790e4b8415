#include "console.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <string>

#include "descriptors.h"

namespace {

// Back to the start of the line, and erase to its end.
constexpr std::string_view EraseLine = "\r\x1b[K";

// Whether a status line stands on the terminal, to be erased by the next
// line.
bool statusShown = false;

// The lines queued since the last write.
std::string queued;

// One write call for the whole line, straight to the descriptor. The
// clients we start write to the same standard output: a line held in a
// buffer would come out after theirs, out of order, and a line written in
// pieces could be cut by theirs. A short write (a full pipe, a signal) only
// continues the same line. A failing console leaves nowhere to report it.
void WriteOut(std::string text) {
  if (!queued.empty()) {
    text.insert(0, queued);
    queued.clear();
  }
  if (text.empty()) return;
  if (statusShown) {
    text.insert(0, EraseLine);
    statusShown = false;
  }
  size_t done = 0;
  (void)WriteFully(STDOUT_FILENO, text.data(), text.size(), done);
}

}  // namespace

void QueueLine(std::initializer_list<std::string_view> pieces) {
  bool first = true;
  for (std::string_view piece : pieces) {
    if (!first) queued += ' ';
    queued += piece;
    first = false;
  }
  queued += '\n';
}

void FlushConsole() { WriteOut(std::string()); }

void PrintLines(std::initializer_list<std::string_view> lines) {
  for (std::string_view line : lines) QueueLine({line});
  FlushConsole();
}

void PrintLine(std::initializer_list<std::string_view> pieces) {
  QueueLine(pieces);
  FlushConsole();
}

void PrintFormatted(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  int size = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  if (size > 0) {
    std::string line(static_cast<size_t>(size) + 1, '\0');
    std::vsnprintf(line.data(), line.size(), format, again);
    line.resize(static_cast<size_t>(size));
    WriteOut(std::move(line));
  }
  va_end(again);
}

void PrintError(const Error& err, std::string_view nextLine) {
  std::string lines = "Error: " + err.Text() + "\n";
  if (!nextLine.empty()) lines.append(nextLine).append("\n");
  WriteOut(std::move(lines));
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
  // From the start of the line, and erased after the text in case the line
  // before was longer.
  std::string line = "\r";
  line += text;
  line += "\x1b[K";
  size_t done = 0;
  (void)WriteFully(STDOUT_FILENO, line.data(), line.size(), done);
  statusShown = true;
}
