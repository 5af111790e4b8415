/*
 * Looks at, compares, flushes, moves and removes file system entries, mostly through system calls
 * relative to a Place's directory. LookAtEntry underlies the questions about a Place and turns a
 * missing entry into a value, so that each caller decides what absence means. Outcomes a caller
 * can act on come back as enum values or false, other failures as errors with operation and path.
 * Two names are taken for one file when device and inode agree; ShowsFile goes on to compare
 * contents. Where cleanup follows a failed call, errno is saved first, as the cleanup may
 * overwrite it.
 */
#include "entries.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>  // renameat2
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "descriptors.h"

// Follows links, so a link to a directory counts as one. A missing path is an error here, not
// false.
Result<bool> IsDirectory(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return SystemError("stat", path, errno);
  return S_ISDIR(st.st_mode);
}

namespace {

// With flags 0 a directory is refused, and a link is removed itself, not what it leads to.
int Unlink(const Place& place) { return ::unlinkat(place.Dir(), place.Name(), 0); }

}  // namespace

// answer names one errno that the caller wants back as Look::Answer instead of an error; 0 names
// none. ENOENT is tested first and gives Missing, also for a dangling link when following. st is
// filled in only when the result is Found, so test the result before reading it.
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

// O_NONBLOCK keeps a FIFO without a writer from hanging the open, and O_NOFOLLOW refuses a link.
// The stamp is taken from the open descriptor before the flush, so it comes back even when the
// flush or close fails; after a failed open or fstat it is empty.
Flushed FlushFileAt(const Place& place) {
  FileDescriptor fd(::openat(place.Dir(), place.Name(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (fd.Get() < 0) return {{}, SystemError("open", place.Path(), errno)};
  struct stat st;
  if (::fstat(fd.Get(), &st) != 0) return {{}, SystemError("stat", place.Path(), errno)};
  const FileStamp stamp = StampFrom(st);
  if (int flushErr = FlushFile(fd.Get()); flushErr != 0) return {stamp, SystemError("flush", place.Path(), flushErr)};
  // Closed by hand because the destructor would discard the error. Close() also forgets the
  // descriptor, so it is not closed twice.
  if (int closeErr = fd.Close(); closeErr != 0) return {stamp, SystemError("close", place.Path(), closeErr)};
  return {stamp, Error()};
}

// Compares device and inode alone, not the stamp's size and times: a file written to since is
// still removed, while another file that has taken the name stays and gives false.
Result<bool> RemoveFileIfStill(const Place& place, const FileStamp& stamp) {
  struct stat st;
  Result<Look> look = LookAtEntry(place, st);
  if (look.error()) return look.error();
  if (look.value() == Look::Missing) return false;
  if (static_cast<uint64_t>(st.st_dev) != stamp.device || static_cast<uint64_t>(st.st_ino) != stamp.inode) {
    return false;
  }
  if (Unlink(place) != 0) return SystemError("remove", place.Path(), errno);
  return true;
}

Result<NameState> NameStateOf(const Place& place) {
  struct stat st;
  // Not following makes a dangling link count as Taken, since the name is in use. ENAMETOOLONG is
  // asked for as an answer, to become TooLong instead of an error.
  Result<Look> look = LookAtEntry(place, st, Follow::No, ENAMETOOLONG);
  if (look.error()) return look.error();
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
  if (both.error()) return both.error();
  return both.value().kind;
}

// Kind and stamp come from one stat, so they describe the same file at the same moment. A missing
// entry is no error but a default KindAndStamp.
Result<KindAndStamp> KindAndStampOf(const Place& place) {
  struct stat st;
  Result<Look> look = LookAtEntry(place, st);
  if (look.error()) return look.error();
  if (look.value() == Look::Missing) return KindAndStamp{};
  return KindAndStamp{KindFrom(st), StampFrom(st)};
}

Result<bool> EntryIs(const Place& place, const FileIdentity& identity) {
  struct stat st;
  Result<Look> look = LookAtEntry(place, st);
  if (look.error()) return look.error();
  if (look.value() == Look::Missing) return false;
  return static_cast<uint64_t>(st.st_dev) == identity.device && static_cast<uint64_t>(st.st_ino) == identity.inode;
}

Result<bool> EntryIsFile(const Place& entry, const Place& file) {
  Result<EntryMatch> match = MatchEntryToFile(entry, file);
  if (match.error()) return match.error();
  return match.value() == EntryMatch::TheFile;
}

// Takes up to three looks: at entry, at file, and at what file leads to if it is a link. Say entry
// has inode 7 and file is a link with inode 9 leading to it, all on one device: 9 differs from 7,
// the followed look gives 7, and the result is TheFile. A link at entry is not followed in turn.
Result<EntryMatch> MatchEntryToFile(const Place& entry, const Place& file) {
  struct stat entrySt;
  Result<Look> look = LookAtEntry(entry, entrySt);
  if (look.error()) return look.error();
  if (look.value() == Look::Missing) return EntryMatch::Missing;
  auto isEntry = [&entrySt](const struct stat& st) {
    return st.st_dev == entrySt.st_dev && st.st_ino == entrySt.st_ino;
  };
  struct stat fileSt;
  look = LookAtEntry(file, fileSt);
  if (look.error()) return look.error();
  if (look.value() == Look::Missing) return EntryMatch::Another;
  if (isEntry(fileSt)) return EntryMatch::TheFile;
  if (!S_ISLNK(fileSt.st_mode)) return EntryMatch::Another;
  // Where the link leads, if anywhere: dangling or looping, it is only its
  // own entry.
  look = LookAtEntry(file, fileSt, Follow::Yes, ELOOP);
  if (look.error()) return look.error();
  return look.value() == Look::Found && isEntry(fileSt) ? EntryMatch::TheFile : EntryMatch::Another;
}

// An existing file at the target is replaced without notice; use MoveWithoutReplacing where it
// must stay.
Error RenameFile(const Place& from, const Place& to) {
  if (::renameat(from.Dir(), from.Name(), to.Dir(), to.Name()) != 0) return SystemError("rename", from.Path(), errno);
  return Error();
}

Result<MadeDirectory> MakeOwnDirectory(const Place& place, FileDescriptor& held) {
  if (::mkdirat(place.Dir(), place.Name(), 0700) != 0) {
    // A taken name and a place that will not take a directory (rights, read-only, full, quota,
    // link limit) are outcomes for the caller to work around; other reasons are errors.
    switch (errno) {
      case EEXIST: return MadeDirectory::NameTaken;
      case EACCES:
      case EPERM:
      case EROFS:
      case ENOSPC:
      case EDQUOT:
      case EMLINK: return MadeDirectory::Refused;
      default: return SystemError("mkdir", place.Path(), errno);
    }
  }
  held = FileDescriptor(::openat(place.Dir(), place.Name(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!held.IsOpen()) {
    // Saved before the new directory is removed again, so that the message gives the reason of the
    // open.
    const int openErr = errno;
    (void)::unlinkat(place.Dir(), place.Name(), AT_REMOVEDIR);
    return SystemError("open", place.Path(), openErr);
  }
  return MadeDirectory::Made;
}

// Replaces the target as RenameFile does, but reports missing permission as an outcome. A
// read-only file system (EROFS) is still an error.
Result<RenameOutcome> RenameOverIfPermitted(const Place& from, const Place& to) {
  if (::renameat(from.Dir(), from.Name(), to.Dir(), to.Name()) == 0) return RenameOutcome::Renamed;
  if (errno == EACCES || errno == EPERM) return RenameOutcome::NotPermitted;
  return SystemError("rename", from.Path(), errno);
}

namespace {

// How deep RemoveTree goes into directories within directories; what lies
// deeper stays.
constexpr int RemoveTreeDepth = 64;

// Removes every entry of the directory open as dirFd, whose path is path;
// the first failure goes into err, and the rest is still tried.
void EmptyDirectory(int dirFd, const std::string& path, int depth, Error& err) {
  // err is shared by the whole recursion, so the first failure anywhere in the tree is the one
  // reported.
  auto failed = [&err](const std::string& entryPath, int errnoValue) {
    if (!err) err = SystemError("remove", entryPath, errnoValue);
  };
  // Read through a descriptor of its own, which closedir takes.
  const int listFd = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listFd < 0) return failed(path, errno);
  DIR* dir = ::fdopendir(listFd);
  if (dir == nullptr) {
    const int openErr = errno;
    ::close(listFd);
    return failed(path, openErr);
  }
  // The names first, then the removals, so that the listing never sees a
  // directory that changes under it.
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on failure, and leaves errno alone at the end: only
    // a zero set beforehand tells them apart.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) failed(path, errno);
      break;
    }
    // Following ".." would lead the removal out of the tree.
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
      names.emplace_back(entry->d_name);
    }
  }
  // Closed before the recursion, so that a level holds just its inner descriptor open while deeper
  // ones are emptied.
  if (::closedir(dir) != 0) failed(path, errno);
  for (const std::string& name : names) {
    const std::string entryPath = path + "/" + name;
    if (::unlinkat(dirFd, name.c_str(), 0) == 0) continue;
    // A directory: EISDIR on Linux, EPERM where POSIX allows it.
    if (errno != EISDIR && errno != EPERM) {
      failed(entryPath, errno);
      continue;
    }
    // O_NOFOLLOW and O_DIRECTORY keep the descent out of links. A file whose removal gave EPERM
    // fails here and is reported.
    FileDescriptor inner(::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!inner.IsOpen()) {
      failed(entryPath, errno);
      continue;
    }
    // The top directory has depth 0. At depth 64 files are still removed, but directories are
    // reported as not empty and left, which also bounds the recursion and the open descriptors.
    if (depth >= RemoveTreeDepth) {
      failed(entryPath, ENOTEMPTY);
      continue;
    }
    EmptyDirectory(inner.Get(), entryPath, depth + 1, err);
    if (::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) != 0) failed(entryPath, errno);
  }
}

}  // namespace

// dirFd must be open on the directory at place: its contents are removed through the descriptor,
// the directory itself by name. The descriptor stays the caller's to close.
Error RemoveTree(const Place& place, int dirFd) {
  // Mostly empty by now: one call.
  if (::unlinkat(place.Dir(), place.Name(), AT_REMOVEDIR) == 0) return Error();
  // POSIX allows either errno for a directory that still has entries.
  if (errno != ENOTEMPTY && errno != EEXIST) return SystemError("remove", place.Path(), errno);
  Error err;
  EmptyDirectory(dirFd, place.Path(), 0, err);
  // When something inside could not be removed, this fails too, and the earlier, more telling
  // error is kept.
  if (::unlinkat(place.Dir(), place.Name(), AT_REMOVEDIR) != 0 && !err) {
    err = SystemError("remove", place.Path(), errno);
  }
  return err;
}

Result<uint64_t> FreeRoomOf(int dirFd, const std::string& path) {
  struct statvfs fs;
  if (::fstatvfs(dirFd, &fs) != 0) return SystemError("statvfs", path, errno);
  // f_bavail counts what unprivileged users may take, in units of f_frsize: 1000 blocks of 4096
  // give 4096000 bytes. Widening before the product avoids overflow in narrower types.
  return static_cast<uint64_t>(fs.f_bavail) * static_cast<uint64_t>(fs.f_frsize);
}

namespace {

// A link at to, then from removed: the move for file systems without
// RENAME_NOREPLACE. link never replaces.
Result<MoveOutcome> MoveByLink(const Place& from, const Place& to) {
  // A failed link has changed nothing, so a reason other than a taken name is reported as
  // Unsupported, leaving the caller free to try another way.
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

// RENAME_NOREPLACE makes the test for a free name and the move one step in the kernel. Where the
// flag or call is not supported (EINVAL, ENOSYS, EOPNOTSUPP), MoveByLink takes over, with a moment
// in which the file has both names.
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
  if (look.error()) return look.error();
  if (look.value() == Look::Missing) return false;
  struct stat fileSt;
  look = LookAtEntry(file, fileSt);
  if (look.error()) return look.error();
  // A missing entry merely shows nothing, but file is what it is measured against, so its absence
  // is an error. The look kept no errno, hence ENOENT by name.
  if (look.value() == Look::Missing) return SystemError("stat", file.Path(), ENOENT);
  if (entrySt.st_dev == fileSt.st_dev && entrySt.st_ino == fileSt.st_ino) return true;
  // A view through FUSE numbers its files its own way; what it shows is
  // still the file's bytes. Only a regular file is opened: never a FIFO
  // or a device, whatever its name.
  if (!S_ISREG(entrySt.st_mode) || !S_ISREG(fileSt.st_mode)) return false;
  // One byte over the limit reveals a longer file: with maxBytes 10, a file of 11 bytes or more
  // reads as 11 and gives false.
  Result<std::string> shown = ReadFileHead(entry, maxBytes + 1, OpenWait::NonBlocking);
  if (shown.error()) return shown.error();
  if (shown.value().size() > maxBytes) return false;
  Result<std::string> bytes = ReadFileHead(file, maxBytes + 1, OpenWait::NonBlocking);
  if (bytes.error()) return bytes.error();
  // Needs no length check for file: if it is over the limit, maxBytes + 1 bytes came, which cannot
  // equal the shorter shown.
  return shown.value() == bytes.value();
}
