// The least a run over a harbour with nothing pending can do, as a peer for
// bench/idle-records: list the directory, keep and sort the names that begin
// with ".", then open, read and close each of those files twice, one pass
// after the other, and print the four counts of their last bytes.
//   bare_reads DIR
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: bare_reads DIR\n");
    return 2;
  }
  const int dirFd = ::open(argv[1], O_PATH | O_DIRECTORY | O_CLOEXEC);
  DIR* dir = ::opendir(argv[1]);
  if (dirFd < 0 || dir == nullptr) return 1;
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.' && std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
      names.emplace_back(entry->d_name);
    }
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  int counts[256] = {};
  for (int pass = 0; pass < 2; ++pass) {
    for (const std::string& name : names) {
      char record[101];
      const int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0 || ::pread(fd, record, sizeof record, 0) != 100) return 1;
      ::close(fd);
      if (pass == 1) ++counts[static_cast<unsigned char>(record[99])];
    }
  }
  std::printf("Push %d. Pull %d. Uncloud %d. Annihilate %d.\n", counts[1], counts[2], counts[3], counts[4]);
  return 0;
}
