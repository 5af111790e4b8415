#include "copyfile.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>

#include "descriptors.h"
#include "entries.h"
#include "process.h"

namespace {

constexpr size_t CopyBufferSize = 128 * 1024;

// The largest piece the kernel copies at once while a stop signal may end
// the copy: one is seen between pieces, so a stop waits for at most this.
constexpr size_t StoppableChunkSize = size_t{4} << 20;

// Whether a stop signal has come to a copy that heeds them.
bool Stopping(bool stoppable) { return stoppable && StopRequested(); }

// Calls kernelCall until size bytes are written or a call copies nothing,
// or a stop has come to a stoppable copy.
template <class KernelCall>
void KernelLoop(KernelCall kernelCall, int64_t size, int64_t& written, const CopyObserver& observer,
                bool stoppable) {
  while (written < size && !Stopping(stoppable)) {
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
int64_t KernelCopy(int dst, int src, int64_t size, const CopyObserver& observer, bool stoppable) {
  int64_t written = 0;
  // Large chunks, unless someone is watching the copy go or a stop may end
  // it.
  const size_t chunkSize = stoppable ? StoppableChunkSize : observer ? size_t{8} << 20 : size_t{1} << 30;
  KernelLoop([&] { return ::copy_file_range(src, nullptr, dst, nullptr, chunkSize, 0); }, size, written, observer,
             stoppable);
  KernelLoop([&] { return ::sendfile(dst, src, nullptr, chunkSize); }, size, written, observer, stoppable);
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

// The source opened for a copy, refused unless it is a regular file.
Error OpenCopySource(const Place& src, FileDescriptor& fd, struct stat& srcStat) {
  fd = FileDescriptor(OpenSource(src));
  if (!fd.IsOpen()) return SystemError("open", src.Path(), errno);
  return CheckSource(fd.Get(), src, srcStat);
}

// How an existing destination is to be replaced.
enum class Replace {
  Beside,   // a new file beside it, renamed over it
  InPlace,  // its own inode truncated and written
};

// The refusal, if any, of an existing destination: the source itself, or
// not a regular file; and how it is replaced. A rename would change more
// than the bytes of a symbolic link (the link goes, its target stays), of a
// file with a second hard link (the other name keeps the old bytes), and of
// a file of another owner (the new file is ours): those are written in
// place. old receives the destination's own look.
Result<Replace> LookAtDestination(const Place& dst, const Place& src, const struct stat& srcStat,
                                  struct stat& old) {
  // Only a destination that is not there may be created; one that cannot
  // be looked at might be the source itself.
  Result<Look> look = LookAtEntry(dst, old);
  if (look.err) return look.err;
  if (look.value() == Look::Missing) return Replace::InPlace;
  const bool isLink = S_ISLNK(old.st_mode);
  struct stat target = old;
  if (isLink) {
    look = LookAtEntry(dst, target, Follow::Yes);
    if (look.err) return look.err;
    // A dangling link: the open creates what it leads to.
    if (look.value() == Look::Missing) return Replace::InPlace;
  }
  // The mounted directory may be the harbour itself, or reach a harbour
  // file through a link: truncating the destination would then empty the
  // only copy.
  if (target.st_dev == srcStat.st_dev && target.st_ino == srcStat.st_ino) {
    return Error("copy " + src.Path() + " to " + dst.Path() + ": same file");
  }
  if (!S_ISREG(target.st_mode)) return NotRegular("open", dst.Path(), target.st_mode);
  if (isLink || old.st_nlink > 1 || old.st_uid != ::geteuid()) return Replace::InPlace;
  return Replace::Beside;
}

Error Stopped(const Place& src, const Place& dst) {
  return Error("copy " + src.Path() + " to " + dst.Path() + ": stopped");
}

// The bytes of src (open, size bytes when it was opened) into dst (open and
// empty), then flushed to stable storage. A stoppable copy goes in pieces
// and ends, as a failure, at the first piece after a stop signal.
Copied WriteCopy(int dst, const Place& dstPlace, int src, const Place& srcPlace, int64_t size,
                 const CopyObserver& observer, bool stoppable) {
  int64_t written = KernelCopy(dst, src, size, observer, stoppable);
  if (Stopping(stoppable)) return {written, Stopped(srcPlace, dstPlace)};
  // A file that reported its size and has been copied whole needs no read to
  // confirm the end: the copy is of the file as it was when opened.
  if (size <= 0 || written != size) {
    std::unique_ptr<char[]> buffer(new char[CopyBufferSize]);
    for (;;) {
      if (Stopping(stoppable)) return {written, Stopped(srcPlace, dstPlace)};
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
  return {written, Error()};
}

// Closes a written and flushed copy, then its source, and tells whether the
// copy is whole.
Error CloseCopy(FileDescriptor& dstFd, const Place& dstPlace, FileDescriptor& srcFd, const Place& srcPlace,
                int64_t written, int64_t size) {
  // Network and FUSE cloud mounts may send the data only when the file is
  // closed, and report a failed upload there; taking that for success would
  // record a far copy that does not exist.
  if (int closeErr = dstFd.Close(); closeErr != 0) return SystemError("close", dstPlace.Path(), closeErr);
  // sshfs reports a lost connection as the end of the file, and the error
  // only when the source is closed: a copy shorter than the file was when
  // opened, or a source that fails to close, is a failure, never a whole copy.
  if (int closeErr = srcFd.Close(); closeErr != 0) return SystemError("close", srcPlace.Path(), closeErr);
  if (written < size) {
    return Error("read " + srcPlace.Path() + ": ended after " + std::to_string(written) + " of " +
                 std::to_string(size) + " bytes");
  }
  return Error();
}

// The whole copy onto dst, open for writing and empty.
Copied CopyOnto(FileDescriptor dstFd, const Place& dstPlace, FileDescriptor& srcFd, const Place& srcPlace,
                const struct stat& srcStat, const CopyObserver& observer) {
  Copied copied = WriteCopy(dstFd.Get(), dstPlace, srcFd.Get(), srcPlace, srcStat.st_size, observer, false);
  if (copied.err) return copied;
  copied.err = CloseCopy(dstFd, dstPlace, srcFd, srcPlace, copied.written, srcStat.st_size);
  return copied;
}

// The failures after which the file system, not the file, keeps the copy
// from going beside: a mount that cannot rename, change a mode or a group,
// or has no such operation.
bool RefusedByTheMount(int errnoValue) {
  return errnoValue == EINVAL || errnoValue == ENOSYS || errnoValue == EPERM || errnoValue == EXDEV ||
         errnoValue == EOPNOTSUPP;
}

// A new file beside dst, written under its own name and renamed over dst
// once it is whole, flushed and closed, with old's permission bits and
// group: until the rename dst stays as it was, and every way out before it
// removes the new file. inPlace says that the copy is to be made in place
// instead, the new file gone: no name could be created beside (none left,
// too long, a directory we may not create in), or the mount refused the
// mode, group or rename. srcFd is used up either way. Errors name dst, the
// copy that is being made, as those of a copy in place do: the new file's
// own name is gone by the time they are read.
Copied CopyBeside(const Place& dstPlace, const struct stat& old, FileDescriptor& srcFd, const Place& srcPlace,
                  const struct stat& srcStat, const CopyObserver& observer, const NewCopyName& newCopyName,
                  bool& inPlace) {
  inPlace = false;
  FileDescriptor dstFd;
  Place newPlace("");
  for (;;) {
    Result<std::string> name = newCopyName();
    if (name.err) return {0, name.err};
    if (name.value().empty()) {
      inPlace = true;
      return {};
    }
    newPlace = dstPlace.Beside(name.value());
    // Created with the old copy's permission bits, so that the new copy is
    // never readable by more than the old one, and mostly needs no change.
    dstFd = FileDescriptor(::openat(newPlace.Dir(), newPlace.Name(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                                    old.st_mode & 0777));
    if (dstFd.IsOpen()) break;
    if (errno == EEXIST) continue;
    if (errno == EACCES || errno == EPERM || errno == ENAMETOOLONG) {
      inPlace = true;
      return {};
    }
    return {0, SystemError("open", dstPlace.Path(), errno)};
  }
  // Every way out before the rename takes the new file away again; only a
  // kill leaves it, under its name.
  auto dropped = [&](Copied copied) {
    if (dstFd.IsOpen()) (void)dstFd.Close();
    (void)::unlinkat(newPlace.Dir(), newPlace.Name(), 0);
    return copied;
  };
  auto inPlaceAfterAll = [&] {
    inPlace = true;
    return dropped({});
  };

  struct stat made;
  if (::fstat(dstFd.Get(), &made) != 0) return dropped({0, SystemError("stat", dstPlace.Path(), errno)});
  if (made.st_gid != old.st_gid && ::fchown(dstFd.Get(), static_cast<uid_t>(-1), old.st_gid) != 0) {
    if (RefusedByTheMount(errno)) return inPlaceAfterAll();
    return dropped({0, SystemError("chown", dstPlace.Path(), errno)});
  }
  Copied copied = WriteCopy(dstFd.Get(), dstPlace, srcFd.Get(), srcPlace, srcStat.st_size, observer, true);
  if (copied.err) return dropped(copied);
  if ((made.st_mode & 07777) != (old.st_mode & 07777) && ::fchmod(dstFd.Get(), old.st_mode & 07777) != 0) {
    if (RefusedByTheMount(errno)) return inPlaceAfterAll();
    return dropped({copied.written, SystemError("chmod", dstPlace.Path(), errno)});
  }
  if (Error err = CloseCopy(dstFd, dstPlace, srcFd, srcPlace, copied.written, srcStat.st_size)) {
    return dropped({copied.written, err});
  }
  // A stop that came during the flush or the closes still finds the old
  // copy whole.
  if (StopRequested()) return dropped({copied.written, Stopped(srcPlace, dstPlace)});
  if (::renameat(newPlace.Dir(), newPlace.Name(), dstPlace.Dir(), dstPlace.Name()) != 0) {
    // EBUSY: the old copy is a mount point itself (a file bound over it),
    // which only a copy in place reaches.
    if (RefusedByTheMount(errno) || errno == EBUSY) return inPlaceAfterAll();
    return dropped({copied.written, SystemError("rename", dstPlace.Path(), errno)});
  }
  return copied;
}

}  // namespace

Error CheckCopySource(const Place& src) {
  FileDescriptor srcFd(OpenSource(src));
  if (srcFd.Get() < 0) return SystemError("open", src.Path(), errno);
  struct stat srcStat;
  return CheckSource(srcFd.Get(), src, srcStat);
}

Copied CopyFile(const Place& dstPlace, const Place& srcPlace, const CopyObserver& observer,
                const NewCopyName& newCopyName) {
  FileDescriptor srcFd;
  struct stat srcStat;
  // Refused before the destination is touched.
  if (Error err = OpenCopySource(srcPlace, srcFd, srcStat)) return {0, err};

  // A destination made new here can be neither the source nor a special
  // file, and needs no look first: O_EXCL never follows a link, so a name
  // that is taken in any way goes on to the checks.
  const int created =
      ::openat(dstPlace.Dir(), dstPlace.Name(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (created >= 0) return CopyOnto(FileDescriptor(created), dstPlace, srcFd, srcPlace, srcStat, observer);
  if (errno != EEXIST) return {0, SystemError("open", dstPlace.Path(), errno)};

  struct stat old;
  Result<Replace> replace = LookAtDestination(dstPlace, srcPlace, srcStat, old);
  if (replace.err) return {0, replace.err};
  if (newCopyName && replace.value() == Replace::Beside) {
    bool inPlace = false;
    // While the new file exists, a stop signal waits for the copy to take
    // it away again, or to rename it into place.
    StopSignalsHeld stopsHeld;
    Copied beside = CopyBeside(dstPlace, old, srcFd, srcPlace, srcStat, observer, newCopyName, inPlace);
    if (!inPlace) return beside;
    // The source may have been read, or closed, on the way.
    if (Error err = OpenCopySource(srcPlace, srcFd, srcStat)) return {0, err};
  }
  // Truncated in the open itself: FUSE cloud mounts may refuse or ignore a
  // later ftruncate.
  const int fd = ::openat(dstPlace.Dir(), dstPlace.Name(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return {0, SystemError("open", dstPlace.Path(), errno)};
  return CopyOnto(FileDescriptor(fd), dstPlace, srcFd, srcPlace, srcStat, observer);
}
