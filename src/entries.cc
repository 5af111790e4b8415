#include "entries.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>  // renameat2
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "descriptors.h"

Result<bool> IsDirectory(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return {false, SystemError("stat", path, errno)};
  return {S_ISDIR(st.st_mode), Error()};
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
