#include "fileio.h"

#include <dirent.h>
#include <endian.h>
#include <fcntl.h>
#include <stdio.h>  // renameat2
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

Result<bool> IsDirectory(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return {false, SystemError("stat", path, errno)};
  return {S_ISDIR(st.st_mode), Error()};
}

bool NameList::Add(std::string_view name) {
  if (buffer_.size() + name.size() + 1 > UINT32_MAX) return false;
  offsets_.push_back(static_cast<uint32_t>(buffer_.size()));
  buffer_ += name;
  buffer_ += '\0';
  return true;
}

void NameList::Prefetch(size_t index) const {
  if (index < offsets_.size()) __builtin_prefetch(buffer_.data() + offsets_[index]);
}

void NameList::Sort() {
  // A name's first eight bytes, loaded as one big-endian number, decide most
  // comparisons without a call; equal keys go on with strcmp. Both order
  // bytes as unsigned values: the byte order the run promises. Past a
  // shorter name's NUL the key holds the next name's bytes, which never
  // decide: two names differ at or before the first NUL of either. The last
  // names get eight bytes of padding meanwhile.
  const size_t used = buffer_.size();
  buffer_.append(8, '\0');
  const char* names = buffer_.data();
  auto key = [names](uint32_t offset) {
    uint64_t bytes;
    std::memcpy(&bytes, names + offset, sizeof bytes);
    return be64toh(bytes);
  };
  std::sort(offsets_.begin(), offsets_.end(), [names, &key](uint32_t a, uint32_t b) {
    const uint64_t keyA = key(a);
    const uint64_t keyB = key(b);
    if (keyA != keyB) return keyA < keyB;
    return std::strcmp(names + a, names + b) < 0;
  });
  buffer_.resize(used);
}

Result<NameList> ListDirectory(const std::string& path, std::string_view prefix) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return {{}, SystemError("opendir", path, errno)};
  NameList names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      int readErr = errno;
      ::closedir(dir);
      if (readErr != 0) return {{}, SystemError("readdir", path, readErr)};
      break;
    }
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    const std::string_view name = entry->d_name;
    if (name.substr(0, prefix.size()) != prefix) continue;
    if (!names.Add(name)) {
      ::closedir(dir);
      return {{}, SystemError("readdir", path, EOVERFLOW)};
    }
  }
  names.Sort();
  return {std::move(names), Error()};
}

namespace {

// The directory of the live DirectoryScope: its path with a "/" after it,
// and its descriptor (-1 when there is none).
struct {
  std::string prefix;
  int fd = -1;
} scope;

// Opens path relative to the scope's directory when it names a file directly
// in it, else as it is.
int OpenFile(const std::string& path, int flags, mode_t mode = 0) {
  if (scope.fd >= 0 && path.size() > scope.prefix.size() && path.compare(0, scope.prefix.size(), scope.prefix) == 0 &&
      path.find('/', scope.prefix.size()) == std::string::npos) {
    return ::openat(scope.fd, path.c_str() + scope.prefix.size(), flags, mode);
  }
  return ::open(path.c_str(), flags, mode);
}

// Opens a file for reading without updating its access time: reading a
// record or a syntax file is the program's bookkeeping, not a use of the
// file, and the access time would cost a look at the clock and at the
// file's times on every open. Only the file's owner may ask for that; once
// the system has refused it, the run opens without it.
int OpenForReading(const std::string& path, int flags) {
  static bool noAtimeRefused = false;
  if (!noAtimeRefused) {
    const int fd = OpenFile(path, flags | O_NOATIME);
    if (fd >= 0 || errno != EPERM) return fd;
    noAtimeRefused = true;
  }
  return OpenFile(path, flags);
}

// Reads into data from offset got on, up to size, until the buffer is full
// or the file has ended; got counts what was read. pread while the file can
// be read at an offset, read once it turns out to be a pipe, socket or
// terminal (pread fails with ESPIPE). Returns 0 or the errno of the failed
// read.
int FillFrom(int fd, char* data, size_t size, size_t& got, bool& atOffset, bool& ended) {
  while (got < size) {
    const size_t asked = size - got;
    const ssize_t n =
        atOffset ? ::pread(fd, data + got, asked, static_cast<off_t>(got)) : ::read(fd, data + got, asked);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == ESPIPE && atOffset) {
        atOffset = false;
        continue;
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

}  // namespace

DirectoryScope::DirectoryScope(const std::string& dirPath) {
  if (scope.fd >= 0) return;
  scope.fd = ::open(dirPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (scope.fd < 0) return;
  scope.prefix = dirPath + "/";
  active_ = true;
}

DirectoryScope::~DirectoryScope() {
  if (!active_) return;
  ::close(scope.fd);
  scope.fd = -1;
  scope.prefix.clear();
}

// A file that can be read at an offset (a regular file, or a device that
// acts like one) reports its end by a read shorter than asked, and needs no
// further read that returns 0. A pipe, socket or terminal cannot be: its
// short read only says what has come so far, so it is read on until it
// reports its end.
Result<std::string> ReadFileHead(const std::string& path, size_t maxBytes, OpenWait wait) {
  FileDescriptor fd(OpenForReading(path, ReadOpenFlags(wait)));
  if (fd.Get() < 0) return {{}, SystemError("open", path, errno)};
  constexpr size_t FirstChunk = 4096;
  std::string data(std::min(maxBytes, FirstChunk), '\0');
  size_t got = 0;
  bool atOffset = true;
  bool ended = false;
  while (!ended && got < maxBytes) {
    if (got == data.size()) data.resize(std::min(maxBytes, data.size() * 2));
    if (int readErr = FillFrom(fd.Get(), data.data(), data.size(), got, atOffset, ended)) {
      return {{}, SystemError("read", path, readErr)};
    }
  }
  data.resize(got);
  return {std::move(data), Error()};
}

Result<size_t> ReadFileHead(const std::string& path, std::span<char> into, OpenWait wait) {
  FileDescriptor fd(OpenForReading(path, ReadOpenFlags(wait)));
  if (fd.Get() < 0) return {0, SystemError("open", path, errno)};
  size_t got = 0;
  bool atOffset = true;
  bool ended = false;
  if (int readErr = FillFrom(fd.Get(), into.data(), into.size(), got, atOffset, ended)) {
    return {0, SystemError("read", path, readErr)};
  }
  return {got, Error()};
}

int WriteFully(int fd, const void* data, size_t size, size_t& done) {
  const char* bytes = static_cast<const char*>(data);
  done = 0;
  while (done < size) {
    ssize_t n = ::write(fd, bytes + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;  // no progress at all: give up rather than spin
    done += static_cast<size_t>(n);
  }
  return 0;
}

int FlushFile(int fd) {
  while (::fdatasync(fd) != 0) {
    if (errno == EINTR) continue;
    static_assert(ENOTSUP == EOPNOTSUPP, "one test covers both answers");
    if (errno == EINVAL || errno == EOPNOTSUPP) return 0;
    return errno;
  }
  return 0;
}

int CloseFile(int fd) {
  if (::close(fd) == 0 || errno == EINTR) return 0;
  return errno;
}

Error WriteFileInPlace(const std::string& path, std::span<const unsigned char> bytes) {
  // No O_TRUNC: a truncation first would leave an empty file to whoever
  // kills us before the write, and on ext4 it also frees the block and
  // forces the rewrite out at close, which costs more than the write.
  // O_NONBLOCK keeps a FIFO put in the file's place from hanging the run;
  // it changes nothing for a regular file.
  FileDescriptor fd(OpenFile(path, O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0666));
  if (fd.Get() < 0) return SystemError("open", path, errno);
  size_t done = 0;
  if (int writeErr = WriteFully(fd.Get(), bytes.data(), bytes.size(), done); writeErr != 0) {
    return SystemError("write", path, writeErr);
  }
  struct stat st;
  if (::fstat(fd.Get(), &st) != 0) return SystemError("stat", path, errno);
  if (S_ISREG(st.st_mode) && st.st_size > static_cast<off_t>(bytes.size()) &&
      ::ftruncate(fd.Get(), static_cast<off_t>(bytes.size())) != 0) {
    return SystemError("truncate", path, errno);
  }
  if (int closeErr = fd.Close(); closeErr != 0) return SystemError("close", path, closeErr);
  return Error();
}

Error RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return SystemError("remove", path, errno);
  return Error();
}

Result<bool> RemoveFileIfPresent(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return {true, Error()};
  if (errno == ENOENT) return {false, Error()};
  return {false, SystemError("remove", path, errno)};
}

Result<RemoveOutcome> RemoveFileIfPermitted(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return {RemoveOutcome::Removed, Error()};
  switch (errno) {
    case ENOENT: return {RemoveOutcome::Missing, Error()};
    case EACCES:
    case EPERM: return {RemoveOutcome::NotPermitted, Error()};
    default: return {RemoveOutcome::Missing, SystemError("remove", path, errno)};
  }
}

namespace {

FileStamp StampFrom(const struct stat& st) {
  FileStamp stamp;
  stamp.device = static_cast<uint64_t>(st.st_dev);
  stamp.inode = static_cast<uint64_t>(st.st_ino);
  stamp.size = static_cast<int64_t>(st.st_size);
  stamp.modifiedSec = static_cast<int64_t>(st.st_mtim.tv_sec);
  stamp.modifiedNsec = static_cast<int64_t>(st.st_mtim.tv_nsec);
  stamp.changedSec = static_cast<int64_t>(st.st_ctim.tv_sec);
  stamp.changedNsec = static_cast<int64_t>(st.st_ctim.tv_nsec);
  return stamp;
}

}  // namespace

Result<FileStamp> StampOf(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return {{}, SystemError("stat", path, errno)};
  return {StampFrom(st), Error()};
}

Flushed FlushFileAt(const std::string& path) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd.Get() < 0) return {{}, SystemError("open", path, errno)};
  struct stat st;
  if (::fstat(fd.Get(), &st) != 0) return {{}, SystemError("stat", path, errno)};
  const FileStamp stamp = StampFrom(st);
  if (int flushErr = FlushFile(fd.Get()); flushErr != 0) return {stamp, SystemError("flush", path, flushErr)};
  if (int closeErr = fd.Close(); closeErr != 0) return {stamp, SystemError("close", path, closeErr)};
  return {stamp, Error()};
}

Result<bool> RemoveFileIfStill(const std::string& path, const FileStamp& stamp) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {false, Error()};
    return {false, SystemError("stat", path, errno)};
  }
  if (static_cast<uint64_t>(st.st_dev) != stamp.device || static_cast<uint64_t>(st.st_ino) != stamp.inode) {
    return {false, Error()};
  }
  if (::unlink(path.c_str()) != 0) return {false, SystemError("remove", path, errno)};
  return {true, Error()};
}

Result<NameState> NameStateOf(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) return {NameState::Taken, Error()};
  switch (errno) {
    case ENOENT: return {NameState::Free, Error()};
    case ENAMETOOLONG: return {NameState::TooLong, Error()};
    default: return {NameState::Taken, SystemError("stat", path, errno)};
  }
}

Result<EntryKind> KindOf(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {EntryKind::Missing, Error()};
    return {EntryKind::Missing, SystemError("stat", path, errno)};
  }
  if (S_ISREG(st.st_mode)) return {EntryKind::RegularFile, Error()};
  if (S_ISDIR(st.st_mode)) return {EntryKind::Directory, Error()};
  return {EntryKind::Other, Error()};
}

Result<bool> EntryIsFile(const std::string& entryPath, const std::string& filePath) {
  struct stat entry;
  if (::lstat(entryPath.c_str(), &entry) != 0) {
    if (errno == ENOENT) return {false, Error()};
    return {false, SystemError("stat", entryPath, errno)};
  }
  auto isEntry = [&entry](const struct stat& st) { return st.st_dev == entry.st_dev && st.st_ino == entry.st_ino; };
  struct stat file;
  if (::lstat(filePath.c_str(), &file) != 0) {
    if (errno == ENOENT) return {false, Error()};
    return {false, SystemError("stat", filePath, errno)};
  }
  if (isEntry(file)) return {true, Error()};
  if (!S_ISLNK(file.st_mode)) return {false, Error()};
  if (::stat(filePath.c_str(), &file) != 0) {
    if (errno == ENOENT || errno == ELOOP) return {false, Error()};
    return {false, SystemError("stat", filePath, errno)};
  }
  return {isEntry(file), Error()};
}

Error RenameFile(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return SystemError("rename", from, errno);
  return Error();
}

namespace {

// The failures after which another way of moving, or none, is right: the
// file system has no such operation, or no such name.
bool CannotMoveThisWay(int errnoValue) {
  return errnoValue == EINVAL || errnoValue == ENOSYS || errnoValue == EOPNOTSUPP || errnoValue == EPERM ||
         errnoValue == EMLINK || errnoValue == ENAMETOOLONG;
}

// A link at to, then from removed: the move for file systems without
// RENAME_NOREPLACE. link never replaces.
Result<MoveOutcome> MoveByLink(const std::string& from, const std::string& to) {
  if (::link(from.c_str(), to.c_str()) != 0) {
    if (errno == EEXIST) return {MoveOutcome::NameTaken, Error()};
    if (CannotMoveThisWay(errno)) return {MoveOutcome::Unsupported, Error()};
    return {MoveOutcome::Unsupported, SystemError("rename", from, errno)};
  }
  if (::unlink(from.c_str()) != 0) {
    const int unlinkErr = errno;
    // The link is ours, made a moment ago: take it back, so that the file
    // stands under its one name as before.
    (void)::unlink(to.c_str());
    return {MoveOutcome::Unsupported, SystemError("rename", from, unlinkErr)};
  }
  return {MoveOutcome::Moved, Error()};
}

}  // namespace

Result<MoveOutcome> MoveWithoutReplacing(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
    return {MoveOutcome::Moved, Error()};
  }
  switch (errno) {
    case EEXIST: return {MoveOutcome::NameTaken, Error()};
    case ENAMETOOLONG: return {MoveOutcome::Unsupported, Error()};
    case EACCES:
    case EPERM: return {MoveOutcome::NotPermitted, Error()};
    case EINVAL:
    case ENOSYS:
    case EOPNOTSUPP: return MoveByLink(from, to);
    default: return {MoveOutcome::Unsupported, SystemError("rename", from, errno)};
  }
}

Result<bool> ShowsFile(const std::string& entryPath, const std::string& filePath, size_t maxBytes) {
  struct stat entry;
  if (::lstat(entryPath.c_str(), &entry) != 0) {
    if (errno == ENOENT) return {false, Error()};
    return {false, SystemError("stat", entryPath, errno)};
  }
  struct stat file;
  if (::lstat(filePath.c_str(), &file) != 0) return {false, SystemError("stat", filePath, errno)};
  if (entry.st_dev == file.st_dev && entry.st_ino == file.st_ino) return {true, Error()};
  // A view through FUSE numbers its files its own way; what it shows is
  // still the file's bytes. Only a regular file is opened: never a FIFO
  // or a device, whatever its name.
  if (!S_ISREG(entry.st_mode) || !S_ISREG(file.st_mode)) return {false, Error()};
  Result<std::string> shown = ReadFileHead(entryPath, maxBytes + 1, OpenWait::NonBlocking);
  if (shown.err) return {false, shown.err};
  if (shown.value().size() > maxBytes) return {false, Error()};
  Result<std::string> bytes = ReadFileHead(filePath, maxBytes + 1, OpenWait::NonBlocking);
  if (bytes.err) return {false, bytes.err};
  return {shown.value() == bytes.value(), Error()};
}

Result<bool> IsMountPoint(const std::string& dirPath) {
  struct stat dir;
  if (::stat(dirPath.c_str(), &dir) != 0) return {false, SystemError("stat", dirPath, errno)};
  const std::string parentPath = dirPath + "/..";
  struct stat parent;
  if (::stat(parentPath.c_str(), &parent) != 0) return {false, SystemError("stat", parentPath, errno)};
  return {dir.st_dev != parent.st_dev, Error()};
}

Result<bool> IsEmptyDirectory(const std::string& dirPath) {
  DIR* dir = ::opendir(dirPath.c_str());
  if (dir == nullptr) return {false, SystemError("opendir", dirPath, errno)};
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      const int readErr = errno;
      ::closedir(dir);
      if (readErr != 0) return {false, SystemError("readdir", dirPath, readErr)};
      return {true, Error()};
    }
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
      ::closedir(dir);
      return {false, Error()};
    }
  }
}
