#include "entries.h"

#include <fcntl.h>
#include <stdio.h>  // renameat2
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>

#include "descriptors.h"

Result<bool> IsDirectory(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return SystemError("stat", path, errno);
  return S_ISDIR(st.st_mode);
}

namespace {

int Unlink(const Place& place) { return ::unlinkat(place.Dir(), place.Name(), 0); }

}  // namespace

Result<Look> LookAtEntry(const Place& place, struct stat& st, Follow follow, int answer) {
  if (::fstatat(place.Dir(), place.Name(), &st, follow == Follow::Yes ? 0 : AT_SYMLINK_NOFOLLOW) == 0) {
    return Look::Found;
  }
  if (errno == ENOENT) return Look::Missing;
  if (answer != 0 && errno == answer) return Look::Answer;
  return SystemError("stat", place.Path(), errno);
}

Error RemoveFile(const Place& place) {
  if (Unlink(place) != 0) return SystemError("remove", place.Path(), errno);
  return Error();
}

Result<bool> RemoveFileIfPresent(const Place& place) {
  if (Unlink(place) == 0) return true;
  if (errno == ENOENT) return false;
  return SystemError("remove", place.Path(), errno);
}

Result<RemoveOutcome> RemoveFileIfPermitted(const Place& place) {
  if (Unlink(place) == 0) return RemoveOutcome::Removed;
  switch (errno) {
    case ENOENT: return RemoveOutcome::Missing;
    case EACCES:
    case EPERM: return RemoveOutcome::NotPermitted;
    default: return SystemError("remove", place.Path(), errno);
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
  Result<Look> look = LookAtEntry(place, st);
  if (look.err) return look.err;
  if (look.value() == Look::Missing) return SystemError("stat", place.Path(), ENOENT);
  return StampFrom(st);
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
  Result<Look> look = LookAtEntry(place, st);
  if (look.err) return look.err;
  if (look.value() == Look::Missing) return false;
  if (static_cast<uint64_t>(st.st_dev) != stamp.device || static_cast<uint64_t>(st.st_ino) != stamp.inode) {
    return false;
  }
  if (Unlink(place) != 0) return SystemError("remove", place.Path(), errno);
  return true;
}

Result<NameState> NameStateOf(const Place& place) {
  struct stat st;
  Result<Look> look = LookAtEntry(place, st, Follow::No, ENAMETOOLONG);
  if (look.err) return look.err;
  switch (look.value()) {
    case Look::Found: return NameState::Taken;
    case Look::Missing: return NameState::Free;
    case Look::Answer: return NameState::TooLong;
  }
  return NameState::Taken;
}

namespace {

EntryKind KindFrom(const struct stat& st) {
  if (S_ISREG(st.st_mode)) return EntryKind::RegularFile;
  if (S_ISDIR(st.st_mode)) return EntryKind::Directory;
  return EntryKind::Other;
}

}  // namespace

Result<EntryKind> KindOf(const Place& place) {
  Result<KindAndStamp> both = KindAndStampOf(place);
  if (both.err) return both.err;
  return both.value().kind;
}

Result<KindAndStamp> KindAndStampOf(const Place& place) {
  struct stat st;
  Result<Look> look = LookAtEntry(place, st);
  if (look.err) return look.err;
  if (look.value() == Look::Missing) return KindAndStamp{};
  return KindAndStamp{KindFrom(st), StampFrom(st)};
}

Result<bool> EntryIs(const Place& place, const FileIdentity& identity) {
  struct stat st;
  Result<Look> look = LookAtEntry(place, st);
  if (look.err) return look.err;
  if (look.value() == Look::Missing) return false;
  return static_cast<uint64_t>(st.st_dev) == identity.device && static_cast<uint64_t>(st.st_ino) == identity.inode;
}

Result<bool> EntryIsFile(const Place& entry, const Place& file) {
  Result<EntryMatch> match = MatchEntryToFile(entry, file);
  if (match.err) return match.err;
  return match.value() == EntryMatch::TheFile;
}

Result<EntryMatch> MatchEntryToFile(const Place& entry, const Place& file) {
  struct stat entrySt;
  Result<Look> look = LookAtEntry(entry, entrySt);
  if (look.err) return look.err;
  if (look.value() == Look::Missing) return EntryMatch::Missing;
  auto isEntry = [&entrySt](const struct stat& st) {
    return st.st_dev == entrySt.st_dev && st.st_ino == entrySt.st_ino;
  };
  struct stat fileSt;
  look = LookAtEntry(file, fileSt);
  if (look.err) return look.err;
  if (look.value() == Look::Missing) return EntryMatch::Another;
  if (isEntry(fileSt)) return EntryMatch::TheFile;
  if (!S_ISLNK(fileSt.st_mode)) return EntryMatch::Another;
  // Where the link leads, if anywhere: dangling or looping, it is only its
  // own entry.
  look = LookAtEntry(file, fileSt, Follow::Yes, ELOOP);
  if (look.err) return look.err;
  return look.value() == Look::Found && isEntry(fileSt) ? EntryMatch::TheFile : EntryMatch::Another;
}

Error RenameFile(const Place& from, const Place& to) {
  if (::renameat(from.Dir(), from.Name(), to.Dir(), to.Name()) != 0) return SystemError("rename", from.Path(), errno);
  return Error();
}

Result<uint64_t> FreeRoomOf(int dirFd, const std::string& path) {
  struct statvfs fs;
  if (::fstatvfs(dirFd, &fs) != 0) return SystemError("statvfs", path, errno);
  return static_cast<uint64_t>(fs.f_bavail) * static_cast<uint64_t>(fs.f_frsize);
}

namespace {

// A link at to, then from removed: the move for file systems without
// RENAME_NOREPLACE. link never replaces.
Result<MoveOutcome> MoveByLink(const Place& from, const Place& to) {
  if (::linkat(from.Dir(), from.Name(), to.Dir(), to.Name(), 0) != 0) {
    if (errno == EEXIST) return MoveOutcome::NameTaken;
    return MoveOutcome::Unsupported;
  }
  if (Unlink(from) != 0) {
    const int unlinkErr = errno;
    // The link is ours, made a moment ago: take it back, so that the file
    // stands under its one name as before.
    (void)Unlink(to);
    return SystemError("remove", from.Path(), unlinkErr);
  }
  return MoveOutcome::Moved;
}

}  // namespace

Result<MoveOutcome> MoveWithoutReplacing(const Place& from, const Place& to) {
  if (::renameat2(from.Dir(), from.Name(), to.Dir(), to.Name(), RENAME_NOREPLACE) == 0) {
    return MoveOutcome::Moved;
  }
  switch (errno) {
    case EEXIST: return MoveOutcome::NameTaken;
    case ENAMETOOLONG: return MoveOutcome::Unsupported;
    case EACCES:
    case EPERM: return MoveOutcome::NotPermitted;
    case EINVAL:
    case ENOSYS:
    case EOPNOTSUPP: return MoveByLink(from, to);
    default: return SystemError("rename", from.Path(), errno);
  }
}

Result<bool> ShowsFile(const Place& entry, const Place& file, size_t maxBytes) {
  struct stat entrySt;
  Result<Look> look = LookAtEntry(entry, entrySt);
  if (look.err) return look.err;
  if (look.value() == Look::Missing) return false;
  struct stat fileSt;
  look = LookAtEntry(file, fileSt);
  if (look.err) return look.err;
  if (look.value() == Look::Missing) return SystemError("stat", file.Path(), ENOENT);
  if (entrySt.st_dev == fileSt.st_dev && entrySt.st_ino == fileSt.st_ino) return true;
  // A view through FUSE numbers its files its own way; what it shows is
  // still the file's bytes. Only a regular file is opened: never a FIFO
  // or a device, whatever its name.
  if (!S_ISREG(entrySt.st_mode) || !S_ISREG(fileSt.st_mode)) return false;
  Result<std::string> shown = ReadFileHead(entry, maxBytes + 1, OpenWait::NonBlocking);
  if (shown.err) return shown.err;
  if (shown.value().size() > maxBytes) return false;
  Result<std::string> bytes = ReadFileHead(file, maxBytes + 1, OpenWait::NonBlocking);
  if (bytes.err) return bytes.err;
  return shown.value() == bytes.value();
}
