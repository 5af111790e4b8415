#include "copyfile.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string>

#include "descriptors.h"
#include "entries.h"
#include "fileattrs.h"
#include "process.h"

namespace {

constexpr size_t CopyBufferSize = 128 * 1024;

// The largest piece the kernel copies at once while a stop signal may end
// the copy: one is seen between pieces, so a stop waits for at most this.
constexpr size_t StoppableChunkSize = size_t{4} << 20;

// FUSE_SUPER_MAGIC, as fstatfs reports every FUSE mount (fuse and fuseblk).
constexpr long FuseMagic = 0x65735546;

// Whether a stop signal has come to a copy that heeds them.
bool Stopping(bool stoppable) { return stoppable && StopRequested(); }

// Calls kernelCall until size bytes are written or a call copies nothing,
// or a stop has come to a stoppable copy.
template <class KernelCall>
void KernelLoop(KernelCall kernelCall, int64_t size, int64_t& written, const CopyObserver& observer,
                bool stoppable) {
  const Interrupted again = stoppable ? Interrupted::AgainUntilStop : Interrupted::AgainAlways;
  while (written < size && !Stopping(stoppable)) {
    const ssize_t n = CallAgainIfInterrupted(kernelCall, again);
    if (n <= 0) return;
    written += n;
    if (observer) observer(written, size);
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

Error Stopped(const Place& src, const Place& dst) {
  return Error("copy " + src.Path() + " to " + dst.Path() + ": stopped");
}

// The bytes of src (open, size bytes when it was opened) into dst (open and
// empty), then flushed to stable storage. A stoppable copy goes in pieces
// and ends, as a failure, at the first piece after a stop signal.
// failedErrno receives the system's reason of a failed write or flush (0
// for any other way out), so that a copy beside can tell a full disk.
Copied WriteCopy(int dst, const Place& dstPlace, int src, const Place& srcPlace, int64_t size,
                 const CopyObserver& observer, bool stoppable, int& failedErrno) {
  failedErrno = 0;
  int64_t written = KernelCopy(dst, src, size, observer, stoppable);
  if (Stopping(stoppable)) return {written, Stopped(srcPlace, dstPlace)};
  // A file that reported its size and has been copied whole needs no read to
  // confirm the end: the copy is of the file as it was when opened.
  if (size <= 0 || written != size) {
    std::unique_ptr<char[]> buffer(new char[CopyBufferSize]);
    for (;;) {
      if (Stopping(stoppable)) return {written, Stopped(srcPlace, dstPlace)};
      const ssize_t n = CallAgainIfInterrupted([&] { return ::read(src, buffer.get(), CopyBufferSize); },
                                               stoppable ? Interrupted::AgainUntilStop : Interrupted::AgainAlways);
      if (n < 0) {
        if (Stopping(stoppable)) return {written, Stopped(srcPlace, dstPlace)};
        return {written, SystemError("read", srcPlace.Path(), errno)};
      }
      if (n == 0) break;
      size_t done = 0;
      int writeErr = WriteFully(dst, buffer.get(), static_cast<size_t>(n), done);
      written += static_cast<int64_t>(done);
      if (writeErr != 0) {
        failedErrno = writeErr;
        return {written, SystemError("write", dstPlace.Path(), writeErr)};
      }
      if (observer) observer(written, size);
    }
  }
  // The copy reaches stable storage before anyone is told it is there: a
  // record that says so is the licence to drop the other copy.
  if (int flushErr = FlushFile(dst); flushErr != 0) {
    failedErrno = flushErr;
    return {written, SystemError("flush", dstPlace.Path(), flushErr)};
  }
  return {written, Error()};
}

// Closes the source of a written copy and tells whether the copy is whole.
Error CloseSource(FileDescriptor& srcFd, const Place& srcPlace, int64_t written, int64_t size) {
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

// Closes a written and flushed copy, then its source, and tells whether the
// copy is whole.
Error CloseCopy(FileDescriptor& dstFd, const Place& dstPlace, FileDescriptor& srcFd, const Place& srcPlace,
                int64_t written, int64_t size) {
  // Network and FUSE cloud mounts may send the data only when the file is
  // closed, and report a failed upload there; taking that for success would
  // record a far copy that does not exist.
  if (int closeErr = dstFd.Close(); closeErr != 0) return SystemError("close", dstPlace.Path(), closeErr);
  return CloseSource(srcFd, srcPlace, written, size);
}

// The failures after which the file system, not the file, keeps the copy
// from going beside: a mount that cannot rename, change a mode or a group,
// or has no such operation.
bool RefusedByTheMount(int errnoValue) {
  return errnoValue == EINVAL || errnoValue == ENOSYS || errnoValue == EPERM || errnoValue == EXDEV ||
         errnoValue == EOPNOTSUPP;
}

// A full disk or quota, where a copy beside needs room for two.
bool NoRoom(int errnoValue) { return errnoValue == ENOSPC || errnoValue == EDQUOT; }

// The answers by which a file system says it cannot make an unnamed file
// (FUSE, NFS: EOPNOTSUPP; a kernel without O_TMPFILE: EISDIR; EINVAL).
bool UnnamedRefused(int errnoValue) { return errnoValue == EOPNOTSUPP || errnoValue == EISDIR || errnoValue == EINVAL; }

// That an unnamed file cannot be given a name through /proc (not mounted):
// once seen, for the whole run.
bool procLinkRefused = false;

// The directory a destination's name stands in.
Place DirectoryOf(const Place& dst) { return dst.Beside("."); }

// Opens an unnamed file in the directory, for writing, with the mode (less
// the umask, as for a name made). Never O_EXCL, which would forbid its link.
int OpenUnnamed(const Place& dir, mode_t mode) {
  return ::openat(dir.Dir(), dir.Name(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
}

// The answer of LinkUnnamed where /proc does not show the descriptor (not
// mounted), so that the file cannot be named through it.
constexpr int NoProc = -1;

// Gives the unnamed file open as fd the name at place; a link never
// replaces (EEXIST). AT_EMPTY_PATH would need CAP_DAC_READ_SEARCH; the
// descriptor's entry in /proc needs nothing. Returns 0, NoProc, or the
// errno.
int LinkUnnamed(int fd, const Place& at) {
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  if (::linkat(AT_FDCWD, self.c_str(), at.Dir(), at.Name(), AT_SYMLINK_FOLLOW) == 0) return 0;
  const int linkErr = errno;
  // ENOENT names either side: /proc, or the directory of the new name.
  if (linkErr == ENOENT && ::faccessat(AT_FDCWD, self.c_str(), F_OK, AT_SYMLINK_NOFOLLOW) != 0) return NoProc;
  return linkErr;
}

// Whether the directory of dst lies on a FUSE mount: false where that
// cannot be told.
bool OnFuse(const Place& dst) {
  const Place dir = DirectoryOf(dst);
  FileDescriptor fd(::openat(dir.Dir(), dir.Name(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  struct statfs fs;
  return fd.IsOpen() && ::fstatfs(fd.Get(), &fs) == 0 && static_cast<long>(fs.f_type) == FuseMagic;
}

// Whether the directory's flags let a name be made beside and renamed over
// the destination and removed: not append-only or immutable. A file system
// that does not tell lets the copy's own errors decide.
Result<bool> DirectoryTakesNamesBeside(const Place& dst) {
  // The last file system whose directories told no flags when asked (most
  // FUSE mounts): asked no more, since each question costs three calls
  // there, each a round trip to the mount's daemon.
  static std::optional<dev_t> untold;
  const Place dir = DirectoryOf(dst);
  struct stat st;
  FileFlags flags;
  Result<Look> look = LookWithFlags(dir, st, flags, Follow::Yes);
  if (look.error()) return look.error();
  if (!flags.told && untold != st.st_dev) {
    flags = FlagsOfDirectory(dir);
    if (!flags.told) untold = st.st_dev;
  }
  return !flags.appendOnly && !flags.immutable;
}

// One copy as it goes: both places, the source open, the caller's observer,
// names and hooks.
struct Job {
  const Place& dst;
  const Place& src;
  FileDescriptor srcFd;
  struct stat srcStat {};
  const CopyObserver& observer;
  const NewCopyName& names;
  const CopyHooks& hooks;

  // The source opened again, read from its start, where a way tried first
  // has given up.
  Error Reopen() { return OpenCopySource(src, srcFd, srcStat); }
  Error BeforePutInPlace() const { return hooks.beforePutInPlace ? hooks.beforePutInPlace() : Error(); }
};

// How a way of copying that may give up went.
struct Tried {
  Copied copied;
  bool gaveUp = false;  // nothing was made or is left: another way is to be taken
};

Tried GaveUp() {
  Tried tried;
  tried.gaveUp = true;
  return tried;
}

// The whole copy onto dst, open for writing and empty. A stoppable copy
// ends at a stop as a failure.
Copied CopyOnto(FileDescriptor dstFd, Job& job, bool stoppable) {
  int failedErrno = 0;
  Copied copied = WriteCopy(dstFd.Get(), job.dst, job.srcFd.Get(), job.src, job.srcStat.st_size, job.observer,
                            stoppable, failedErrno);
  if (copied.err) return copied;
  copied.err = CloseCopy(dstFd, job.dst, job.srcFd, job.src, copied.written, job.srcStat.st_size);
  return copied;
}

// The copy over an existing destination in place: its own inode truncated
// and written, after the hook. A failure part way leaves it partly written,
// which the value says.
Copied CopyInPlace(Job& job) {
  if (job.hooks.beforeInPlace) {
    if (Error err = job.hooks.beforeInPlace()) return {0, err};
  }
  // Truncated in the open itself: FUSE cloud mounts may refuse or ignore a
  // later ftruncate.
  const int fd = ::openat(job.dst.Dir(), job.dst.Name(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return {0, SystemError("open", job.dst.Path(), errno)};
  Copied copied = CopyOnto(FileDescriptor(fd), job, false);
  copied.changedInPlace = true;
  return copied;
}

// A new destination written under its own final name, where nothing can be
// made beside it: every way out but a kill removes it again, while that
// name is still its file.
Copied CopyUnderFinalName(Job& job) {
  // A stop waits for the copy to take the file away again.
  StopsDeferred stopsDeferred;
  FileDescriptor dstFd(
      ::openat(job.dst.Dir(), job.dst.Name(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (!dstFd.IsOpen()) return {0, SystemError("open", job.dst.Path(), errno)};
  struct stat made;
  if (::fstat(dstFd.Get(), &made) != 0) {
    const int statErr = errno;
    (void)dstFd.Close();
    (void)::unlinkat(job.dst.Dir(), job.dst.Name(), 0);
    return {0, SystemError("stat", job.dst.Path(), statErr)};
  }
  FileStamp stamp;
  stamp.device = static_cast<uint64_t>(made.st_dev);
  stamp.inode = static_cast<uint64_t>(made.st_ino);
  Copied copied = CopyOnto(std::move(dstFd), job, true);
  if (copied.err) (void)RemoveFileIfStill(job.dst, stamp);
  return copied;
}

// The new file beside: open, under newPlace where it has a name, or
// unnamed, and the place it will be renamed from.
struct NewFile {
  FileDescriptor fd;
  bool named = false;
  Place place{""};

  // Takes the new file away: closed, and its name, if it has one, removed.
  void Drop() {
    if (fd.IsOpen()) (void)fd.Close();
    if (named) (void)::unlinkat(place.Dir(), place.Name(), 0);
    named = false;
  }
};

// Makes a named new file beside dst under the first free name the names
// give, with the mode; gave up where no name can be made (none left, too
// long, EACCES or EPERM on the directory, no room).
Result<bool> MakeNamedBeside(Job& job, NewFile& made, mode_t mode) {
  for (;;) {
    Result<std::string> name = job.names();
    if (name.error()) return name.error();
    if (name.value().empty()) return false;
    made.place = job.dst.Beside(name.value());
    made.fd = FileDescriptor(
        ::openat(made.place.Dir(), made.place.Name(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (made.fd.IsOpen()) {
      made.named = true;
      return true;
    }
    if (errno == EEXIST) continue;
    if (errno == EACCES || errno == EPERM || errno == ENAMETOOLONG || NoRoom(errno)) return false;
    return SystemError("open", job.dst.Path(), errno);
  }
}

// Gives the unnamed new file a name beside dst, the first free name the
// names give; false, the file still unnamed, where none is left (linkErr
// 0) or the link fails otherwise (linkErr its errno, or NoProc).
Result<bool> LinkBeside(Job& job, NewFile& made, int& linkErr) {
  for (;;) {
    Result<std::string> name = job.names();
    if (name.error()) return name.error();
    if (name.value().empty()) {
      linkErr = 0;
      return false;
    }
    made.place = job.dst.Beside(name.value());
    linkErr = LinkUnnamed(made.fd.Get(), made.place);
    if (linkErr == 0) {
      made.named = true;
      return true;
    }
    if (linkErr != EEXIST) return false;
  }
}

// A new file beside an existing destination, given the old copy's mode,
// group and extended attributes, written, flushed and only then put in its
// place by a rename, after the hook: until then dst stays as it was, and
// every way out takes the new file away again. Unnamed (O_TMPFILE) where
// the file system makes one, so that a kill leaves nothing but between its
// link and the rename; else under a name beside. Gives up, with nothing
// left, where the copy must go in place: the mount or its policy refuses
// the mode, group, an attribute or the rename, no name can be made beside,
// or the disk has no room for both copies (ENOSPC, EDQUOT), or the rename
// fails with EIO on FUSE. Errors name dst, the copy that is being made, as
// those of a copy in place do.
Tried CopyOver(Job& job, const struct stat& old, int oldFd, bool unnamed) {
  // While a new file has a name, a stop signal waits for the copy to take
  // it away again, or to rename it into place. An unnamed one needs no
  // such wait: the program's end takes it away.
  std::optional<StopsDeferred> stopsDeferred;
  if (!unnamed) stopsDeferred.emplace();
  NewFile made;
  const Place dir = DirectoryOf(job.dst);
  // Created with the old copy's permission bits, so that the new copy is
  // never readable by more than the old one, and mostly needs no change.
  const mode_t bits = old.st_mode & 0777;
  if (unnamed) {
    made.fd = FileDescriptor(OpenUnnamed(dir, bits));
    if (!made.fd.IsOpen()) {
      if (UnnamedRefused(errno)) return CopyOver(job, old, oldFd, false);
      if (errno == EACCES || errno == EPERM || NoRoom(errno)) return GaveUp();
      return {{0, SystemError("open", job.dst.Path(), errno)}};
    }
  } else {
    Result<bool> named = MakeNamedBeside(job, made, bits);
    if (named.error()) return {{0, named.error()}};
    if (!named.value()) return GaveUp();
  }
  auto dropped = [&made](Copied copied) {
    made.Drop();
    return Tried{copied};
  };
  auto inPlaceAfterAll = [&made] {
    made.Drop();
    return GaveUp();
  };

  struct stat now;
  if (::fstat(made.fd.Get(), &now) != 0) return dropped({0, SystemError("stat", job.dst.Path(), errno)});
  if (now.st_gid != old.st_gid && ::fchown(made.fd.Get(), static_cast<uid_t>(-1), old.st_gid) != 0) {
    if (RefusedByTheMount(errno)) return inPlaceAfterAll();
    return dropped({0, SystemError("chown", job.dst.Path(), errno)});
  }
  int failedErrno = 0;
  Copied copied = WriteCopy(made.fd.Get(), job.dst, job.srcFd.Get(), job.src, job.srcStat.st_size, job.observer,
                            true, failedErrno);
  if (copied.err) {
    if (NoRoom(failedErrno)) return inPlaceAfterAll();
    return dropped(copied);
  }
  // The mode before the ACL, whose mask then sets the group's bits.
  if ((now.st_mode & 07777) != (old.st_mode & 07777) && ::fchmod(made.fd.Get(), old.st_mode & 07777) != 0) {
    if (RefusedByTheMount(errno)) return inPlaceAfterAll();
    return dropped({copied.written, SystemError("chmod", job.dst.Path(), errno)});
  }
  int listErr = 0;
  Result<Carried> carried = CarryExtendedAttributes(oldFd, made.fd.Get(), job.dst, listErr);
  if (carried.error()) return dropped({copied.written, carried.error()});
  if (carried.value() == Carried::Refused) return inPlaceAfterAll();
  // A FUSE mount that answers EIO to any listing (an rclone mount) keeps
  // no attributes to carry.
  if (carried.value() == Carried::Unlisted && !(listErr == EIO && OnFuse(job.dst))) {
    return dropped({copied.written, SystemError("getxattr", job.dst.Path(), listErr)});
  }
  // An unnamed file stays open until it has a name: closed, it is gone.
  if (made.named) {
    if (int closeErr = made.fd.Close(); closeErr != 0) {
      if (NoRoom(closeErr)) return inPlaceAfterAll();
      return dropped({copied.written, SystemError("close", job.dst.Path(), closeErr)});
    }
  }
  if (Error err = CloseSource(job.srcFd, job.src, copied.written, job.srcStat.st_size)) {
    return dropped({copied.written, err});
  }
  // A stop that came during the flush or the closes still finds the old
  // copy whole.
  if (StopRequested()) return dropped({copied.written, Stopped(job.src, job.dst)});
  if (Error err = job.BeforePutInPlace()) return dropped({copied.written, err});
  if (!made.named) {
    stopsDeferred.emplace();
    int linkErr = 0;
    Result<bool> linked = LinkBeside(job, made, linkErr);
    if (linked.error()) return dropped({copied.written, linked.error()});
    if (!linked.value()) {
      if (linkErr == NoProc) {
        // No /proc to name the file through: named files beside from here on.
        procLinkRefused = true;
        made.Drop();
        if (Error err = job.Reopen()) return {{0, err}};
        return CopyOver(job, old, oldFd, false);
      }
      if (linkErr == 0 || linkErr == EACCES || linkErr == EPERM || NoRoom(linkErr)) return inPlaceAfterAll();
      return dropped({copied.written, SystemError("link", job.dst.Path(), linkErr)});
    }
  }
  if (::renameat(made.place.Dir(), made.place.Name(), job.dst.Dir(), job.dst.Name()) != 0) {
    const int renameErr = errno;
    // EBUSY: the old copy is a mount point itself (a file bound over it),
    // which only a copy in place reaches. EIO on FUSE: davfs2 and the like
    // fail a rename over a file they have listed but not opened.
    if (RefusedByTheMount(renameErr) || renameErr == EBUSY || (renameErr == EIO && OnFuse(job.dst))) {
      return inPlaceAfterAll();
    }
    return dropped({copied.written, SystemError("rename", job.dst.Path(), renameErr)});
  }
  made.named = false;  // it is dst now
  if (made.fd.IsOpen()) {
    if (int closeErr = made.fd.Close(); closeErr != 0) {
      return {{copied.written, SystemError("close", job.dst.Path(), closeErr)}};
    }
  }
  return {copied};
}

// A new destination, where none stands: written unnamed and linked at its
// final name, which never replaces (a file that appeared meanwhile stays,
// and the copy fails); else written under a name beside and renamed to it,
// never over anything where the file system can tell; else under the final
// name itself. Every way out takes the new file away, a stop and the
// program's end included, but a kill of a named one.
Copied CopyNew(Job& job) {
  const Place dir = DirectoryOf(job.dst);
  if (!procLinkRefused) {
    FileDescriptor fd(OpenUnnamed(dir, 0666));
    if (fd.IsOpen()) {
      int failedErrno = 0;
      Copied copied = WriteCopy(fd.Get(), job.dst, job.srcFd.Get(), job.src, job.srcStat.st_size, job.observer,
                                true, failedErrno);
      if (copied.err) return copied;
      if (Error err = CloseSource(job.srcFd, job.src, copied.written, job.srcStat.st_size)) return {copied.written, err};
      if (StopRequested()) return {copied.written, Stopped(job.src, job.dst)};
      if (Error err = job.BeforePutInPlace()) return {copied.written, err};
      const int linkErr = LinkUnnamed(fd.Get(), job.dst);
      if (linkErr == 0) {
        if (int closeErr = fd.Close(); closeErr != 0) {
          (void)::unlinkat(job.dst.Dir(), job.dst.Name(), 0);
          return {copied.written, SystemError("close", job.dst.Path(), closeErr)};
        }
        return copied;
      }
      if (linkErr != NoProc) return {copied.written, SystemError("link", job.dst.Path(), linkErr)};
      // No /proc to name the file through: named files beside from here on.
      procLinkRefused = true;
      (void)fd.Close();
      if (Error err = job.Reopen()) return {0, err};
    } else if (!UnnamedRefused(errno)) {
      return {0, SystemError("open", job.dst.Path(), errno)};
    }
  }

  // A name made in an append-only directory could never be removed again.
  Result<bool> takesNames = DirectoryTakesNamesBeside(job.dst);
  if (takesNames.error()) return {0, takesNames.error()};
  if (!takesNames.value()) return CopyUnderFinalName(job);
  // While the new file has a name, a stop waits for the copy to take it
  // away again, or to rename it into place.
  StopsDeferred stopsDeferred;
  NewFile made;
  Result<bool> named = MakeNamedBeside(job, made, 0666);
  if (named.error()) return {0, named.error()};
  if (!named.value()) return CopyUnderFinalName(job);
  int failedErrno = 0;
  Copied copied = WriteCopy(made.fd.Get(), job.dst, job.srcFd.Get(), job.src, job.srcStat.st_size, job.observer,
                            true, failedErrno);
  if (!copied.err) copied.err = CloseCopy(made.fd, job.dst, job.srcFd, job.src, copied.written, job.srcStat.st_size);
  if (!copied.err && StopRequested()) copied.err = Stopped(job.src, job.dst);
  if (!copied.err) copied.err = job.BeforePutInPlace();
  if (copied.err) {
    made.Drop();
    return copied;
  }
  Result<MoveOutcome> moved = MoveWithoutReplacing(made.place, job.dst);
  if (!moved.error() && moved.value() == MoveOutcome::Moved) return copied;
  if (!moved.error() && moved.value() == MoveOutcome::NameTaken) {
    made.Drop();
    return {copied.written, SystemError("rename", job.dst.Path(), EEXIST)};
  }
  // Neither a rename that never replaces nor a link: a rename, which
  // replaces only what came meanwhile.
  if (::renameat(made.place.Dir(), made.place.Name(), job.dst.Dir(), job.dst.Name()) == 0) return copied;
  const int renameErr = errno;
  made.Drop();
  if (renameErr == EIO && OnFuse(job.dst)) {
    if (Error err = job.Reopen()) return {0, err};
    return CopyUnderFinalName(job);
  }
  return {copied.written, SystemError("rename", job.dst.Path(), renameErr)};
}

// How an existing destination is to be replaced.
enum class Replace {
  Beside,   // a new file beside it, renamed over it
  InPlace,  // its own inode truncated and written
};

// The refusal, if any, of an existing destination: the source itself, not
// a regular file, or an immutable or append-only file, which no copy may
// change (the error an open for writing gives it); and how it is replaced.
// A rename would change more than the bytes of a symbolic link (the link
// goes, its target stays), of a file with a second hard link (the other
// name keeps the old bytes), and of a file of another owner (the new file
// is ours): those are written in place.
Result<Replace> LookAtDestination(const Place& dst, const Place& src, const struct stat& srcStat,
                                  const struct stat& old, const FileFlags& flags) {
  const bool isLink = S_ISLNK(old.st_mode);
  struct stat target = old;
  if (isLink) {
    Result<Look> look = LookAtEntry(dst, target, Follow::Yes);
    if (look.error()) return look.error();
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
  if (!isLink && (flags.appendOnly || flags.immutable)) return SystemError("open", dst.Path(), EPERM);
  if (isLink || old.st_nlink > 1 || old.st_uid != ::geteuid()) return Replace::InPlace;
  return Replace::Beside;
}

// The copy over an existing destination: beside where that keeps all it
// had, else in place.
Copied CopyOverExisting(Job& job, const struct stat& old, FileFlags flags) {
  Result<Replace> replace = LookAtDestination(job.dst, job.src, job.srcStat, old, flags);
  if (replace.error()) return {0, replace.error()};
  if (replace.value() == Replace::InPlace) return CopyInPlace(job);
  // The old copy, read for its attributes and, where statx did not say
  // them, its flags. One we may not read cannot lend them: in place.
  FileDescriptor oldFd(
      ::openat(job.dst.Dir(), job.dst.Name(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!oldFd.IsOpen()) return CopyInPlace(job);
  if (!flags.told) {
    flags = FlagsOfOpen(oldFd.Get());
    if (flags.appendOnly || flags.immutable) return {0, SystemError("open", job.dst.Path(), EPERM)};
  }
  Result<bool> takesNames = DirectoryTakesNamesBeside(job.dst);
  if (takesNames.error()) return {0, takesNames.error()};
  if (!takesNames.value()) return CopyInPlace(job);
  Tried tried = CopyOver(job, old, oldFd.Get(), !procLinkRefused);
  // A stop deferred while the new file had a name: the program stops now.
  if (StopIsDue()) return {tried.copied.written, Error::Stop()};
  if (!tried.gaveUp) return tried.copied;
  // The source may have been read, or closed, on the way.
  if (Error err = job.Reopen()) return {0, err};
  return CopyInPlace(job);
}

}  // namespace

Error CheckCopySource(const Place& src) {
  FileDescriptor srcFd(OpenSource(src));
  if (srcFd.Get() < 0) return SystemError("open", src.Path(), errno);
  struct stat srcStat;
  return CheckSource(srcFd.Get(), src, srcStat);
}

Copied CopyFile(const Place& dstPlace, const Place& srcPlace, const CopyObserver& observer,
                const NewCopyName& newCopyName, const CopyHooks& hooks) {
  Job job{.dst = dstPlace,
          .src = srcPlace,
          .srcFd = FileDescriptor(),
          .srcStat = {},
          .observer = observer,
          .names = newCopyName,
          .hooks = hooks};
  // Refused before the destination is touched.
  if (Error err = OpenCopySource(srcPlace, job.srcFd, job.srcStat)) return {0, err};

  if (!newCopyName) {
    // Without names, the copy of old: a new file under its final name, an
    // old one in place. A destination made new here can be neither the
    // source nor a special file, and needs no look first: O_EXCL never
    // follows a link, so a name that is taken in any way goes on to the
    // checks.
    const int created =
        ::openat(dstPlace.Dir(), dstPlace.Name(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (created >= 0) return CopyOnto(FileDescriptor(created), job, false);
    if (errno != EEXIST) return {0, SystemError("open", dstPlace.Path(), errno)};
    struct stat old;
    FileFlags flags;
    Result<Look> look = LookWithFlags(dstPlace, old, flags);
    if (look.error()) return {0, look.error()};
    if (look.value() == Look::Missing) return {0, SystemError("open", dstPlace.Path(), ENOENT)};
    Result<Replace> replace = LookAtDestination(dstPlace, srcPlace, job.srcStat, old, flags);
    if (replace.error()) return {0, replace.error()};
    return CopyInPlace(job);
  }

  struct stat old;
  FileFlags flags;
  Result<Look> look = LookWithFlags(dstPlace, old, flags);
  if (look.error()) return {0, look.error()};
  if (look.value() == Look::Found) return CopyOverExisting(job, old, flags);
  Copied copied = CopyNew(job);
  // A stop deferred while the new file had a name: the program stops now.
  if (StopIsDue()) return {copied.written, Error::Stop()};
  return copied;
}
