#include "entries.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>  // renameat2
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "descriptors.h"

Result<bool> IsDirectory(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return {false, SystemError("stat", path, errno)};
  return {S_ISDIR(st.st_mode), Error()};
}

namespace {

int Unlink(const Place& place) { return ::unlinkat(place.Dir(), place.Name(), 0); }

// lstat, or stat with follow, of the place.
int Look(const Place& place, struct stat& st, bool follow = false) {
  return ::fstatat(place.Dir(), place.Name(), &st, follow ? 0 : AT_SYMLINK_NOFOLLOW);
}

}  // namespace

Error RemoveFile(const Place& place) {
  if (Unlink(place) != 0) return SystemError("remove", place.Path(), errno);
  return Error();
}

Result<bool> RemoveFileIfPresent(const Place& place) {
  if (Unlink(place) == 0) return {true, Error()};
  if (errno == ENOENT) return {false, Error()};
  return {false, SystemError("remove", place.Path(), errno)};
}

Result<RemoveOutcome> RemoveFileIfPermitted(const Place& place) {
  if (Unlink(place) == 0) return {RemoveOutcome::Removed, Error()};
  switch (errno) {
    case ENOENT: return {RemoveOutcome::Missing, Error()};
    case EACCES:
    case EPERM: return {RemoveOutcome::NotPermitted, Error()};
    default: return {RemoveOutcome::Missing, SystemError("remove", place.Path(), errno)};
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

Result<FileStamp> StampOf(const Place& place) {
  struct stat st;
  if (Look(place, st) != 0) return {{}, SystemError("stat", place.Path(), errno)};
  return {StampFrom(st), Error()};
}

Flushed FlushFileAt(const Place& place) {
  FileDescriptor fd(::openat(place.Dir(), place.Name(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd.Get() < 0) return {{}, SystemError("open", place.Path(), errno)};
  struct stat st;
  if (::fstat(fd.Get(), &st) != 0) return {{}, SystemError("stat", place.Path(), errno)};
  const FileStamp stamp = StampFrom(st);
  if (int flushErr = FlushFile(fd.Get()); flushErr != 0) return {stamp, SystemError("flush", place.Path(), flushErr)};
  if (int closeErr = fd.Close(); closeErr != 0) return {stamp, SystemError("close", place.Path(), closeErr)};
  return {stamp, Error()};
}

Result<bool> RemoveFileIfStill(const Place& place, const FileStamp& stamp) {
  struct stat st;
  if (Look(place, st) != 0) {
    if (errno == ENOENT) return {false, Error()};
    return {false, SystemError("stat", place.Path(), errno)};
  }
  if (static_cast<uint64_t>(st.st_dev) != stamp.device || static_cast<uint64_t>(st.st_ino) != stamp.inode) {
    return {false, Error()};
  }
  if (Unlink(place) != 0) return {false, SystemError("remove", place.Path(), errno)};
  return {true, Error()};
}

Result<NameState> NameStateOf(const Place& place) {
  struct stat st;
  if (Look(place, st) == 0) return {NameState::Taken, Error()};
  switch (errno) {
    case ENOENT: return {NameState::Free, Error()};
    case ENAMETOOLONG: return {NameState::TooLong, Error()};
    default: return {NameState::Taken, SystemError("stat", place.Path(), errno)};
  }
}

Result<EntryKind> KindOf(const Place& place) {
  struct stat st;
  if (Look(place, st) != 0) {
    if (errno == ENOENT) return {EntryKind::Missing, Error()};
    return {EntryKind::Missing, SystemError("stat", place.Path(), errno)};
  }
  if (S_ISREG(st.st_mode)) return {EntryKind::RegularFile, Error()};
  if (S_ISDIR(st.st_mode)) return {EntryKind::Directory, Error()};
  return {EntryKind::Other, Error()};
}

Result<bool> EntryIsFile(const Place& entry, const Place& file) {
  struct stat entrySt;
  if (Look(entry, entrySt) != 0) {
    if (errno == ENOENT) return {false, Error()};
    return {false, SystemError("stat", entry.Path(), errno)};
  }
  auto isEntry = [&entrySt](const struct stat& st) {
    return st.st_dev == entrySt.st_dev && st.st_ino == entrySt.st_ino;
  };
  struct stat fileSt;
  if (Look(file, fileSt) != 0) {
    if (errno == ENOENT) return {false, Error()};
    return {false, SystemError("stat", file.Path(), errno)};
  }
  if (isEntry(fileSt)) return {true, Error()};
  if (!S_ISLNK(fileSt.st_mode)) return {false, Error()};
  if (Look(file, fileSt, true) != 0) {
    if (errno == ENOENT || errno == ELOOP) return {false, Error()};
    return {false, SystemError("stat", file.Path(), errno)};
  }
  return {isEntry(fileSt), Error()};
}

Error RenameFile(const Place& from, const Place& to) {
  if (::renameat(from.Dir(), from.Name(), to.Dir(), to.Name()) != 0) return SystemError("rename", from.Path(), errno);
  return Error();
}

Result<uint64_t> FreeRoomOf(int dirFd, const std::string& path) {
  struct statvfs fs;
  if (::fstatvfs(dirFd, &fs) != 0) return {0, SystemError("statvfs", path, errno)};
  return {static_cast<uint64_t>(fs.f_bavail) * static_cast<uint64_t>(fs.f_frsize), Error()};
}

namespace {

// A link at to, then from removed: the move for file systems without
// RENAME_NOREPLACE. link never replaces.
Result<MoveOutcome> MoveByLink(const Place& from, const Place& to) {
  if (::linkat(from.Dir(), from.Name(), to.Dir(), to.Name(), 0) != 0) {
    if (errno == EEXIST) return {MoveOutcome::NameTaken, Error()};
    return {MoveOutcome::Unsupported, Error()};
  }
  if (Unlink(from) != 0) {
    const int unlinkErr = errno;
    // The link is ours, made a moment ago: take it back, so that the file
    // stands under its one name as before.
    (void)Unlink(to);
    return {MoveOutcome::Unsupported, SystemError("rename", from.Path(), unlinkErr)};
  }
  return {MoveOutcome::Moved, Error()};
}

}  // namespace

Result<MoveOutcome> MoveWithoutReplacing(const Place& from, const Place& to) {
  if (::renameat2(from.Dir(), from.Name(), to.Dir(), to.Name(), RENAME_NOREPLACE) == 0) {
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
    default: return {MoveOutcome::Unsupported, SystemError("rename", from.Path(), errno)};
  }
}

Result<bool> ShowsFile(const Place& entry, const Place& file, size_t maxBytes) {
  struct stat entrySt;
  if (Look(entry, entrySt) != 0) {
    if (errno == ENOENT) return {false, Error()};
    return {false, SystemError("stat", entry.Path(), errno)};
  }
  struct stat fileSt;
  if (Look(file, fileSt) != 0) return {false, SystemError("stat", file.Path(), errno)};
  if (entrySt.st_dev == fileSt.st_dev && entrySt.st_ino == fileSt.st_ino) return {true, Error()};
  // A view through FUSE numbers its files its own way; what it shows is
  // still the file's bytes. Only a regular file is opened: never a FIFO
  // or a device, whatever its name.
  if (!S_ISREG(entrySt.st_mode) || !S_ISREG(fileSt.st_mode)) return {false, Error()};
  Result<std::string> shown = ReadFileHead(entry, maxBytes + 1, OpenWait::NonBlocking);
  if (shown.err) return {false, shown.err};
  if (shown.value().size() > maxBytes) return {false, Error()};
  Result<std::string> bytes = ReadFileHead(file, maxBytes + 1, OpenWait::NonBlocking);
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
