// Lays out a benchmark harbour, or resets its records.
//
//   lay_harbour HARBOUR COUNT SIZE [PLAIN]
//       writes COUNT files of SIZE bytes into HARBOUR, each with a record
//       (the file's name with a dot in front) holding a pending push; with
//       PLAIN, writes the same bytes once more into PLAIN, without records,
//       as the source the peers (cp, rclone) copy.
//   lay_harbour --records[=push|pull|idle] HARBOUR COUNT SIZE
//       rewrites only the records: the state before a run. push (the
//       default): a pending push of the near copy. pull: a pending pull of a
//       far copy of SIZE bytes (the near copies are left as they are; the
//       script removes them). idle: a near copy with nothing pending.
//
// A record is 100 bytes: format 1 at offset 0, IsNear at offset 1, the near
// size as a little-endian int64 at offset 42, IsFar at offset 50, the far
// size at offset 91, the action at offset 99 (0 none, 1 push, 2 pull).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "harbour_names.h"

namespace {

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "lay_harbour: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

void WriteFile(const std::string& path, const void* data, size_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) Die("open " + path);
  const char* bytes = static_cast<const char*>(data);
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::write(fd, bytes + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) Die("write " + path);
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) Die("close " + path);
}

enum class Kind { Push, Pull, Idle };

std::array<uint8_t, 100> Record(Kind kind, uint64_t size) {
  std::array<uint8_t, 100> record{};
  record[0] = 1;
  const bool near = kind != Kind::Pull;
  const int sizeAt = near ? 42 : 91;
  record[near ? 1 : 50] = 1;
  for (int i = 0; i < 8; ++i) record[sizeAt + i] = static_cast<uint8_t>(size >> (8 * i));
  record[99] = kind == Kind::Push ? 1 : kind == Kind::Pull ? 2 : 0;
  return record;
}

void MakeDir(const std::string& path) {
  if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) Die("mkdir " + path);
}

}  // namespace

int main(int argc, char** argv) {
  const char* option = argc > 1 ? argv[1] : "";
  const bool recordsOnly = std::strncmp(option, "--records", 9) == 0;
  Kind kind = Kind::Push;
  bool usage = false;
  if (recordsOnly) {
    const char* rest = option + 9;
    if (std::strcmp(rest, "=pull") == 0) {
      kind = Kind::Pull;
    } else if (std::strcmp(rest, "=idle") == 0) {
      kind = Kind::Idle;
    } else if (*rest != 0 && std::strcmp(rest, "=push") != 0) {
      usage = true;
    }
  }
  int first = recordsOnly ? 2 : 1;
  if (usage || argc - first < 3 || argc - first > (recordsOnly ? 3 : 4)) {
    std::fprintf(stderr,
                 "usage: lay_harbour HARBOUR COUNT SIZE [PLAIN]\n"
                 "       lay_harbour --records[=push|pull|idle] HARBOUR COUNT SIZE\n");
    return 2;
  }
  const std::string harbour = argv[first];
  const long count = std::atol(argv[first + 1]);
  const long size = std::atol(argv[first + 2]);
  const std::string plain = argc - first == 4 ? argv[first + 3] : "";
  const std::array<uint8_t, 100> record = Record(kind, static_cast<uint64_t>(size));

  MakeDir(harbour);
  if (!plain.empty()) MakeDir(plain);
  std::vector<uint64_t> data(static_cast<size_t>(size + 7) / 8);
  uint64_t state = 0x9e3779b97f4a7c15u;
  for (long i = 0; i < count; ++i) {
    const std::string name = HarbourName(i, count);
    if (!recordsOnly) {
      // Different bytes in every file (xorshift), so no layer can share them.
      for (uint64_t& word : data) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        word = state;
      }
      WriteFile(harbour + "/" + name, data.data(), static_cast<size_t>(size));
      if (!plain.empty()) WriteFile(plain + "/" + name, data.data(), static_cast<size_t>(size));
    }
    WriteFile(harbour + "/." + name, record.data(), record.size());
  }
  return 0;
}
