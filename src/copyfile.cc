#include "copyfile.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>

#include "descriptors.h"

namespace {

constexpr size_t CopyBufferSize = 128 * 1024;

// Calls kernelCall until size bytes are written or a call copies nothing.
template <class KernelCall>
void KernelLoop(KernelCall kernelCall, int64_t size, int64_t& written, const CopyObserver& observer) {
  while (written < size) {
    ssize_t n = kernelCall();
    if (n > 0) {
      written += n;
      if (observer) observer(written, size);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return;
    }
  }
}

// Lets the kernel copy as far as it will, up to size bytes when the size is
// known (above 0): copy_file_range first, where a file system may share
// extents or copy on the server side; then, when that copies nothing (EXDEV
// across file systems on older kernels, EINVAL, ENOSYS, EOPNOTSUPP, EPERM on
// some FUSE mounts), sendfile, which still spares the copy through our own
// buffer. Each stops at the first call that copies nothing or fails,
// whatever the reason, 0 from files that report no size (/proc and the
// like) included. The read/write loop then carries on from the same offsets,
// confirms the end or names the side that really failed. A file that reports
// no size needs neither.
int64_t KernelCopy(int dst, int src, int64_t size, const CopyObserver& observer) {
  int64_t written = 0;
  // Large chunks, unless someone is watching the copy go.
  const size_t chunkSize = observer ? size_t{8} << 20 : size_t{1} << 30;
  KernelLoop([&] { return ::copy_file_range(src, nullptr, dst, nullptr, chunkSize, 0); }, size, written, observer);
  KernelLoop([&] { return ::sendfile(dst, src, nullptr, chunkSize); }, size, written, observer);
  return written;
}

// What a copy must not touch: reading or writing a FIFO, socket or device
// could block for ever or never end. A directory gets the error that reading
// (source) or opening (destination) it would have given.
Error NotRegular(const char* dirOperation, const std::string& path, mode_t mode) {
  if (S_ISDIR(mode)) return SystemError(dirOperation, path, EISDIR);
  return Error("open " + path + ": not a regular file");
}

// Non-blocking, so that a FIFO in the source's place cannot hang the open;
// the caller refuses it. A regular file keeps the flag: it has no effect on
// one.
int OpenSource(const Place& src) { return ::openat(src.Dir(), src.Name(), O_RDONLY | O_NONBLOCK | O_CLOEXEC); }

// The source's refusal, if any, once it is open: it is not a regular file.
Error CheckSource(int src, const Place& srcPlace, struct stat& srcStat) {
  if (::fstat(src, &srcStat) != 0) return SystemError("stat", srcPlace.Path(), errno);
  if (!S_ISREG(srcStat.st_mode)) return NotRegular("read", srcPlace.Path(), srcStat.st_mode);
  return Error();
}

// The destination, open for writing and empty, once it is known not to be
// the source or a special file; nothing is truncated before that. A
// destination made new here can be neither, and needs no look first: O_EXCL
// never follows a link, so a name that is taken in any way goes on to the
// checks.
Result<int> OpenDestination(const Place& dst, const Place& src, const struct stat& srcStat) {
  const int created = ::openat(dst.Dir(), dst.Name(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (created >= 0) return {created, Error()};
  if (errno != EEXIST) return {-1, SystemError("open", dst.Path(), errno)};
  struct stat dstStat;
  if (::fstatat(dst.Dir(), dst.Name(), &dstStat, 0) != 0) {
    // Only a destination that is not there may be created; one that cannot
    // be looked at might be the source itself.
    if (errno != ENOENT) return {-1, SystemError("stat", dst.Path(), errno)};
  } else {
    // The mounted directory may be the harbour itself, or reach a harbour
    // file through a link: truncating the destination would then empty the
    // only copy.
    if (dstStat.st_dev == srcStat.st_dev && dstStat.st_ino == srcStat.st_ino) {
      return {-1, Error("copy " + src.Path() + " to " + dst.Path() + ": same file")};
    }
    if (!S_ISREG(dstStat.st_mode)) return {-1, NotRegular("open", dst.Path(), dstStat.st_mode)};
  }
  // Truncated in the open itself: FUSE cloud mounts may refuse or ignore a
  // later ftruncate.
  const int fd = ::openat(dst.Dir(), dst.Name(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return {-1, SystemError("open", dst.Path(), errno)};
  return {fd, Error()};
}

}  // namespace

Error CheckCopySource(const Place& src) {
  FileDescriptor srcFd(OpenSource(src));
  if (srcFd.Get() < 0) return SystemError("open", src.Path(), errno);
  struct stat srcStat;
  return CheckSource(srcFd.Get(), src, srcStat);
}

Copied CopyFile(const Place& dstPlace, const Place& srcPlace, const CopyObserver& observer) {
  FileDescriptor srcFd(OpenSource(srcPlace));
  if (srcFd.Get() < 0) return {0, SystemError("open", srcPlace.Path(), errno)};
  const int src = srcFd.Get();

  struct stat srcStat;
  // Refused before the destination is truncated.
  if (Error err = CheckSource(src, srcPlace, srcStat)) return {0, err};

  Result<int> opened = OpenDestination(dstPlace, srcPlace, srcStat);
  if (opened.err) return {0, opened.err};
  FileDescriptor dstFd(opened.value());
  const int dst = dstFd.Get();

  const int64_t size = srcStat.st_size;
  int64_t written = KernelCopy(dst, src, size, observer);
  // A file that reported its size and has been copied whole needs no read to
  // confirm the end: the copy is of the file as it was when opened.
  if (size <= 0 || written != size) {
    std::unique_ptr<char[]> buffer(new char[CopyBufferSize]);
    for (;;) {
      ssize_t n = ::read(src, buffer.get(), CopyBufferSize);
      if (n < 0) {
        if (errno == EINTR) continue;
        return {written, SystemError("read", srcPlace.Path(), errno)};
      }
      if (n == 0) break;
      size_t done = 0;
      int writeErr = WriteFully(dst, buffer.get(), static_cast<size_t>(n), done);
      written += static_cast<int64_t>(done);
      if (writeErr != 0) return {written, SystemError("write", dstPlace.Path(), writeErr)};
      if (observer) observer(written, size);
    }
  }
  // The copy reaches stable storage before anyone is told it is there: a
  // record that says so is the licence to drop the other copy.
  if (int flushErr = FlushFile(dst); flushErr != 0) return {written, SystemError("flush", dstPlace.Path(), flushErr)};
  // Network and FUSE cloud mounts may send the data only when the file is
  // closed, and report a failed upload there; taking that for success would
  // record a far copy that does not exist.
  if (int closeErr = dstFd.Close(); closeErr != 0) return {written, SystemError("close", dstPlace.Path(), closeErr)};
  // sshfs reports a lost connection as the end of the file, and the error
  // only when the source is closed: a copy shorter than the file was when
  // opened, or a source that fails to close, is a failure, never a whole copy.
  if (int closeErr = srcFd.Close(); closeErr != 0) return {written, SystemError("close", srcPlace.Path(), closeErr)};
  if (written < size) {
    return {written, Error("read " + srcPlace.Path() + ": ended after " + std::to_string(written) + " of " +
                           std::to_string(size) + " bytes")};
  }
  return {written, Error()};
}
