#include "copyfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "fileio.h"

namespace {

constexpr size_t CopyBufferSize = 128 * 1024;

// Lets the kernel copy (and a file system share extents) as far as it will.
// It stops at the first call that copies nothing or fails, whatever the
// reason: EXDEV, EINVAL, ENOSYS, EOPNOTSUPP, EPERM on some FUSE mounts, or
// 0 from files that report no size (/proc and the like). The read/write
// loop then carries on from the same offsets, confirms the end or names the
// side that really failed.
int64_t KernelCopy(int dst, int src) {
  int64_t written = 0;
#ifdef __linux__
  constexpr size_t ChunkSize = size_t{1} << 30;
  for (;;) {
    ssize_t n = ::copy_file_range(src, nullptr, dst, nullptr, ChunkSize, 0);
    if (n > 0) {
      written += n;
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
#else
  (void)dst;
  (void)src;
#endif
  return written;
}

}  // namespace

Result<int64_t> CopyFile(const std::string& dstPath, const std::string& srcPath) {
  FileDescriptor srcFd(::open(srcPath.c_str(), O_RDONLY | O_CLOEXEC));
  if (srcFd.Get() < 0) return {0, SystemError("open", srcPath, errno)};
  const int src = srcFd.Get();

  struct stat srcStat;
  if (::fstat(src, &srcStat) != 0) return {0, SystemError("stat", srcPath, errno)};
  // Reading would fail anyway; refuse before the destination is truncated.
  if (S_ISDIR(srcStat.st_mode)) return {0, SystemError("read", srcPath, EISDIR)};
  // The mounted directory may be the harbour itself, or reach a harbour file
  // through a link: truncating the destination would then empty the only
  // copy.
  struct stat dstStat;
  if (::stat(dstPath.c_str(), &dstStat) == 0 && dstStat.st_dev == srcStat.st_dev &&
      dstStat.st_ino == srcStat.st_ino) {
    return {0, Error("copy " + srcPath + " to " + dstPath + ": same file")};
  }

  // Truncated in the open itself: FUSE cloud mounts may refuse or ignore a
  // later ftruncate.
  FileDescriptor dstFd(::open(dstPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (dstFd.Get() < 0) return {0, SystemError("open", dstPath, errno)};
  const int dst = dstFd.Get();

  int64_t written = KernelCopy(dst, src);
  std::unique_ptr<char[]> buffer(new char[CopyBufferSize]);
  for (;;) {
    ssize_t n = ::read(src, buffer.get(), CopyBufferSize);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {written, SystemError("read", srcPath, errno)};
    }
    if (n == 0) break;
    size_t done = 0;
    int writeErr = WriteFully(dst, buffer.get(), static_cast<size_t>(n), done);
    written += static_cast<int64_t>(done);
    if (writeErr != 0) return {written, SystemError("write", dstPath, writeErr)};
  }
  // Network and FUSE cloud mounts may send the data only when the file is
  // closed, and report a failed upload there; taking that for success would
  // record a far copy that does not exist.
  if (int closeErr = dstFd.Close(); closeErr != 0) return {written, SystemError("close", dstPath, closeErr)};
  return {written, Error()};
}
