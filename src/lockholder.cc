#include "lockholder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <vector>

#include "descriptors.h"

namespace {

// The blank-separated words of a line.
std::vector<std::string_view> Words(std::string_view line) {
  std::vector<std::string_view> words;
  size_t at = 0;
  while (at < line.size()) {
    const size_t start = line.find_first_not_of(" \t", at);
    if (start == std::string_view::npos) break;
    const size_t end = std::min(line.find_first_of(" \t", start), line.size());
    words.push_back(line.substr(start, end - start));
    at = end;
  }
  return words;
}

// The whole of text as a number in the base; none for anything else.
template <class Number>
std::optional<Number> NumberIn(std::string_view text, int base) {
  Number value{};
  const char* end = text.data() + text.size();
  const auto [stop, ec] = std::from_chars(text.data(), end, value, base);
  if (text.empty() || ec != std::errc() || stop != end) return std::nullopt;
  return value;
}

// Whether "MAJOR:MINOR:INODE" names the file.
bool NamesTheFile(std::string_view field, unsigned major, unsigned minor, uint64_t inode) {
  const size_t first = field.find(':');
  const size_t second = first == std::string_view::npos ? first : field.find(':', first + 1);
  if (second == std::string_view::npos) return false;
  const auto fileMajor = NumberIn<unsigned>(field.substr(0, first), 16);
  const auto fileMinor = NumberIn<unsigned>(field.substr(first + 1, second - first - 1), 16);
  const auto fileInode = NumberIn<uint64_t>(field.substr(second + 1), 10);
  return fileMajor == major && fileMinor == minor && fileInode == inode;
}

// The whole of a file that /proc makes up as it is read (its size says 0),
// read to its end, at most maxBytes; none where it cannot be read.
std::optional<std::string> ReadProcFile(const char* path, size_t maxBytes) {
  FileDescriptor fd(::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd.IsOpen()) return std::nullopt;
  std::string text;
  char chunk[4096];
  while (text.size() < maxBytes) {
    const ssize_t n =
        CallAgainIfInterrupted([&] { return ::read(fd.Get(), chunk, sizeof chunk); }, Interrupted::AgainAlways);
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    text.append(chunk, static_cast<size_t>(n));
  }
  return text;
}

}  // namespace

std::optional<long> FlockHolderIn(std::string_view procLocks, unsigned major, unsigned minor, uint64_t inode) {
  size_t at = 0;
  while (at < procLocks.size()) {
    size_t end = procLocks.find('\n', at);
    if (end == std::string_view::npos) end = procLocks.size();
    const std::vector<std::string_view> words = Words(procLocks.substr(at, end - at));
    at = end + 1;
    // ID: FLOCK ADVISORY WRITE PID MAJOR:MINOR:INODE START END; a waiter
    // has "->" after its ID.
    if (words.size() < 6 || words[1] != "FLOCK") continue;
    if (!NamesTheFile(words[5], major, minor, inode)) continue;
    const std::optional<long> pid = NumberIn<long>(words[4], 10);
    if (pid && *pid > 0) return pid;
  }
  return std::nullopt;
}

std::optional<LockHolder> FindFlockHolder(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  // The lock table of a busy machine runs to some thousand lines; a
  // bounded read keeps memory small whatever it holds.
  const std::optional<std::string> locks = ReadProcFile("/proc/locks", size_t{16} << 20);
  if (!locks) return std::nullopt;
  const std::optional<long> pid = FlockHolderIn(*locks, major(st.st_dev), minor(st.st_dev), st.st_ino);
  if (!pid) return std::nullopt;
  std::optional<std::string> name = ReadProcFile(("/proc/" + std::to_string(*pid) + "/comm").c_str(), 64);
  if (!name) return std::nullopt;
  if (!name->empty() && name->back() == '\n') name->pop_back();
  if (name->empty()) return std::nullopt;
  return LockHolder{*pid, *name};
}
