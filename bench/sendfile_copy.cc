// The plain kernel copy a push of one large file is measured against:
// open both files, sendfile until the source is exhausted, close.
//   sendfile_copy SRC DST
#include <fcntl.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: sendfile_copy SRC DST\n");
    return 2;
  }
  int src = ::open(argv[1], O_RDONLY | O_CLOEXEC);
  if (src < 0) {
    std::fprintf(stderr, "sendfile_copy: open %s: %s\n", argv[1], std::strerror(errno));
    return 1;
  }
  int dst = ::open(argv[2], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (dst < 0) {
    std::fprintf(stderr, "sendfile_copy: open %s: %s\n", argv[2], std::strerror(errno));
    return 1;
  }
  for (;;) {
    ssize_t n = ::sendfile(dst, src, nullptr, size_t{1} << 30);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "sendfile_copy: sendfile: %s\n", std::strerror(errno));
      return 1;
    }
  }
  if (::close(dst) != 0) {
    std::fprintf(stderr, "sendfile_copy: close %s: %s\n", argv[2], std::strerror(errno));
    return 1;
  }
  ::close(src);
  return 0;
}
