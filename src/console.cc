#include "console.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <string>

namespace {

// One write call for the whole line; a short write (a full pipe, a signal)
// only continues the same line.
void WriteOut(const std::string& text) {
  const char* data = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(STDOUT_FILENO, data, left);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return;  // Nowhere left to report a failing console.
    }
    data += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

void PrintLine(std::initializer_list<std::string_view> pieces) {
  std::string line;
  bool first = true;
  for (std::string_view piece : pieces) {
    if (!first) line += ' ';
    line += piece;
    first = false;
  }
  line += '\n';
  WriteOut(line);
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
    WriteOut(line);
  }
  va_end(again);
}
