#include "descriptors.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace {

// Opens place with the flags (and the mode, where one is created).
int OpenAt(const Place& place, int flags, mode_t mode = 0) { return ::openat(place.Dir(), place.Name(), flags, mode); }

// Opens a file for reading without updating its access time: reading a
// record or a syntax file is the program's bookkeeping, not a use of the
// file, and the access time would cost a look at the clock and at the
// file's times on every open. Only the file's owner may ask for that; once
// the system has refused it, the run opens without it.
int OpenForReading(const Place& place, int flags) {
  static bool noAtimeRefused = false;
  if (!noAtimeRefused) {
    const int fd = OpenAt(place, flags | O_NOATIME);
    if (fd >= 0 || errno != EPERM) return fd;
    noAtimeRefused = true;
  }
  return OpenAt(place, flags);
}

// Reads into data from offset got on, up to size, until the buffer is full
// or the file has ended; got counts what was read. pread while the file can
// be read at an offset, read once it turns out to be a pipe, socket or
// terminal (pread fails with ESPIPE). Returns 0 or the errno of the failed
// read.
int FillFrom(int fd, char* data, size_t size, size_t& got, bool& atOffset, bool& ended) {
  while (got < size) {
    const size_t asked = size - got;
    const ssize_t n = CallAgainIfInterrupted(
        [&] { return atOffset ? ::pread(fd, data + got, asked, static_cast<off_t>(got)) : ::read(fd, data + got, asked); },
        Interrupted::AgainAlways);
    if (n < 0) {
      if (errno == ESPIPE && atOffset) {
        atOffset = false;
        continue;
      }
      // A pipe opened without blocking that holds nothing more: what there
      // is has been read.
      if (errno == EAGAIN && !atOffset) {
        ended = true;
        break;
      }
      return errno;
    }
    got += static_cast<size_t>(n);
    if (n == 0 || (atOffset && static_cast<size_t>(n) < asked)) {
      ended = true;
      break;
    }
  }
  return 0;
}

int ReadOpenFlags(OpenWait wait) {
  return O_RDONLY | O_CLOEXEC | (wait == OpenWait::NonBlocking ? O_NONBLOCK : 0);
}

// How a record is opened beside the access mode: the entry itself, never
// what a link leads to (ELOOP); never blocking, and never taken for the
// controlling terminal.
constexpr int RecordOpenFlags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// Reads a record at offsets alone: a pipe, socket or terminal, which cannot
// be read so (ESPIPE), is no record. Where other than `whole` bytes came,
// the file is looked at, and one that is not a regular file (a device) is
// no record either (EINVAL); a regular file is judged by its size. Returns
// 0 or the errno.
int ReadRecordFrom(int fd, std::span<char> into, size_t whole, size_t& got) {
  got = 0;
  bool ended = false;
  while (!ended && got < into.size()) {
    const ssize_t n = CallAgainIfInterrupted(
        [&] { return ::pread(fd, into.data() + got, into.size() - got, static_cast<off_t>(got)); },
        Interrupted::AgainAlways);
    if (n < 0) return errno;
    ended = n == 0 || static_cast<size_t>(n) < into.size() - got;
    got += static_cast<size_t>(n);
  }
  if (got == whole) return 0;
  struct stat st;
  if (::fstat(fd, &st) != 0) return errno;
  return S_ISREG(st.st_mode) ? 0 : EINVAL;
}

}  // namespace

Place Place::InDirectory(int dirFd, const std::string* dirPath, std::string name) {
  Place place{std::move(name)};
  place.dir_ = dirFd;
  place.dirPath_ = dirPath;
  return place;
}

Place Place::DirectoryItself(int dirFd, const std::string* dirPath) {
  Place place{"."};
  place.dir_ = dirFd;
  place.dirPath_ = dirPath;
  place.itself_ = true;
  return place;
}

Place Place::Beside(std::string name) const {
  if (dirPath_ != nullptr) return InDirectory(dir_, dirPath_, std::move(name));
  const size_t slash = name_.rfind('/');
  if (slash == std::string::npos) return Place(std::move(name));
  return Place(name_.substr(0, slash + 1) + name);
}

std::string Place::Path() const {
  if (dirPath_ == nullptr) return name_;
  const int saved = errno;
  std::string path = *dirPath_;
  if (!itself_) path.append("/").append(name_);
  errno = saved;
  return path;
}

Result<int> OpenDirectoryHandle(const std::string& path) {
  const int fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return SystemError("open", path, errno);
  return fd;
}

Result<int> OpenDirectoryToRead(const std::string& path) {
  int failure = 0;
  return OpenDirectoryToRead(path, failure);
}

Result<int> OpenDirectoryToRead(const std::string& path, int& failure) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  failure = fd < 0 ? errno : 0;
  if (fd < 0) return SystemError("open", path, failure);
  return fd;
}

int LockWithoutWaiting(int fd) {
  if (CallAgainIfInterrupted([fd] { return ::flock(fd, LOCK_EX | LOCK_NB); }, Interrupted::AgainAlways) != 0) {
    return errno;
  }
  return 0;
}

void OpenClosedStandardDescriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // The lowest free number is fd itself: those below it are open by now.
    // Without O_CLOEXEC, as a standard descriptor is.
    int opened = ::open("/dev/null", O_RDWR);
    if (opened < 0) opened = ::open("/", O_PATH);
    if (opened >= 0 && opened != fd) {
      (void)::dup2(opened, fd);
      (void)::close(opened);
    }
  }
}

int FlushDirectory(int fd) {
  if (CallAgainIfInterrupted([fd] { return ::fsync(fd); }, Interrupted::AgainAlways) == 0) return 0;
  if (errno == EINVAL || errno == EOPNOTSUPP) return 0;
  return errno;
}

// A file that can be read at an offset (a regular file, or a device that
// acts like one) reports its end by a read shorter than asked, and needs no
// further read that returns 0. A pipe, socket or terminal cannot be: its
// short read only says what has come so far, so it is read on until it
// reports its end.
Result<std::string> ReadFileHead(const Place& place, size_t maxBytes, OpenWait wait) {
  FileDescriptor fd(OpenForReading(place, ReadOpenFlags(wait)));
  if (fd.Get() < 0) return SystemError("open", place.Path(), errno);
  constexpr size_t FirstChunk = 4096;
  std::string data(std::min(maxBytes, FirstChunk), '\0');
  size_t got = 0;
  bool atOffset = true;
  bool ended = false;
  while (!ended && got < maxBytes) {
    if (got == data.size()) data.resize(std::min(maxBytes, data.size() * 2));
    if (int readErr = FillFrom(fd.Get(), data.data(), data.size(), got, atOffset, ended)) {
      return SystemError("read", place.Path(), readErr);
    }
  }
  data.resize(got);
  return data;
}

Result<size_t> ReadFileHead(const Place& place, std::span<char> into, OpenWait wait) {
  FileDescriptor fd(OpenForReading(place, ReadOpenFlags(wait)));
  if (fd.Get() < 0) return SystemError("open", place.Path(), errno);
  return ReadOpenFileHead(fd.Get(), place, into);
}

Result<size_t> ReadOpenFileHead(int fd, const Place& place, std::span<char> into) {
  size_t got = 0;
  bool atOffset = true;
  bool ended = false;
  if (int readErr = FillFrom(fd, into.data(), into.size(), got, atOffset, ended)) {
    return SystemError("read", place.Path(), readErr);
  }
  return got;
}

Result<size_t> ReadRecordHead(const Place& place, std::span<char> into, size_t whole) {
  FileDescriptor fd(OpenForReading(place, O_RDONLY | RecordOpenFlags));
  if (fd.Get() < 0) return SystemError("open", place.Path(), errno);
  size_t got = 0;
  if (int readErr = ReadRecordFrom(fd.Get(), into, whole, got)) return SystemError("read", place.Path(), readErr);
  return got;
}

// Any failure to open for writing (no rights, a read-only file system, a
// directory, an immutable file) leaves the read as it always was, through a
// descriptor for reading alone. A link is refused either way (ELOOP).
Result<size_t> ReadRecordHeadForUpdate(const Place& place, std::span<char> into, size_t whole, FileDescriptor& kept,
                                       bool& writable) {
  kept = FileDescriptor(OpenForReading(place, O_RDWR | RecordOpenFlags));
  writable = kept.IsOpen();
  if (!writable) {
    if (errno == ELOOP) return SystemError("open", place.Path(), errno);
    kept = FileDescriptor(OpenForReading(place, O_RDONLY | RecordOpenFlags));
    if (!kept.IsOpen()) return SystemError("open", place.Path(), errno);
  }
  size_t got = 0;
  if (int readErr = ReadRecordFrom(kept.Get(), into, whole, got)) {
    kept = FileDescriptor();
    return SystemError("read", place.Path(), readErr);
  }
  return got;
}

Result<int> OpenToUpdate(const Place& place) {
  const int fd = OpenAt(place, O_RDWR | RecordOpenFlags);
  if (fd < 0) return SystemError("open", place.Path(), errno);
  return fd;
}

Result<FileIdentity> IdentityOfOpen(int fd, const Place& place) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return SystemError("stat", place.Path(), errno);
  return FileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

Error WriteOver(int fd, const Place& place, std::span<const unsigned char> bytes) {
  size_t done = 0;
  if (int writeErr = WriteFully(fd, bytes.data(), bytes.size(), done, 0); writeErr != 0) {
    return SystemError("write", place.Path(), writeErr);
  }
  return Error();
}

int WriteFully(int fd, const void* data, size_t size, size_t& done, off_t offset, Interrupted again) {
  const char* bytes = static_cast<const char*>(data);
  done = 0;
  auto write = [&] {
    return offset < 0 ? ::write(fd, bytes + done, size - done)
                      : ::pwrite(fd, bytes + done, size - done, offset + static_cast<off_t>(done));
  };
  while (done < size) {
    const ssize_t n = CallAgainIfInterrupted(write, again);
    if (n < 0) return errno;
    if (n == 0) return EIO;  // no progress at all: give up rather than spin
    done += static_cast<size_t>(n);
  }
  return 0;
}

int FlushFile(int fd) {
  if (CallAgainIfInterrupted([fd] { return ::fdatasync(fd); }, Interrupted::AgainAlways) == 0) return 0;
  static_assert(ENOTSUP == EOPNOTSUPP, "one test covers both answers");
  if (errno == EINVAL || errno == EOPNOTSUPP) return 0;
  return errno;
}

int CloseFile(int fd) {
  if (::close(fd) == 0 || errno == EINTR) return 0;
  return errno;
}

