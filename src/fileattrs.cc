#include "fileattrs.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

Result<Look> LookWithFlags(const Place& place, struct stat& st, FileFlags& flags, Follow follow) {
  flags = FileFlags{};
  struct statx stx;
  const int how = follow == Follow::Yes ? 0 : AT_SYMLINK_NOFOLLOW;
  if (::statx(place.Dir(), place.Name(), how, STATX_BASIC_STATS, &stx) != 0) {
    if (errno == ENOENT) return Look::Missing;
    return SystemError("stat", place.Path(), errno);
  }
  st = {};
  st.st_dev = ::makedev(stx.stx_dev_major, stx.stx_dev_minor);
  st.st_ino = static_cast<ino_t>(stx.stx_ino);
  st.st_mode = stx.stx_mode;
  st.st_nlink = static_cast<nlink_t>(stx.stx_nlink);
  st.st_uid = stx.stx_uid;
  st.st_gid = stx.stx_gid;
  st.st_size = static_cast<off_t>(stx.stx_size);
  constexpr uint64_t Both = STATX_ATTR_APPEND | STATX_ATTR_IMMUTABLE;
  if ((stx.stx_attributes_mask & Both) == Both) {
    flags.told = true;
    flags.appendOnly = (stx.stx_attributes & STATX_ATTR_APPEND) != 0;
    flags.immutable = (stx.stx_attributes & STATX_ATTR_IMMUTABLE) != 0;
  }
  return Look::Found;
}

FileFlags FlagsOfOpen(int fd) {
  // The kernel reads and writes an int, whatever the macro's type says.
  int bits = 0;
  FileFlags flags;
  if (::ioctl(fd, FS_IOC_GETFLAGS, &bits) != 0) return flags;
  flags.told = true;
  flags.appendOnly = (bits & FS_APPEND_FL) != 0;
  flags.immutable = (bits & FS_IMMUTABLE_FL) != 0;
  return flags;
}

FileFlags FlagsOfDirectory(const Place& place) {
  FileDescriptor fd(::openat(place.Dir(), place.Name(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.IsOpen()) return FileFlags{};
  return FlagsOfOpen(fd.Get());
}

namespace {

// The attributes no copy keeps: the kernel makes the first two for the new
// bytes, and a write drops the third.
bool NeverCarried(std::string_view name) {
  return name == "security.ima" || name == "security.evm" || name == "security.capability";
}

bool RefusedHere(int errnoValue) { return errnoValue == ENOTSUP || errnoValue == EPERM || errnoValue == EACCES; }

// Calls fill(buffer, size) with a buffer that grows until what it gives
// fits: the answer may grow between asking for its size and reading it.
// Returns 0 or the errno of the failure.
template <class Fill>
int ReadGrowing(std::string& into, Fill fill) {
  size_t size = 256;
  for (;;) {
    into.resize(size);
    const ssize_t n = fill(into.data(), into.size());
    if (n >= 0) {
      into.resize(static_cast<size_t>(n));
      return 0;
    }
    if (errno != ERANGE) return errno;
    const ssize_t needed = fill(nullptr, 0);
    if (needed < 0) return errno;
    size = static_cast<size_t>(needed) + 256;
  }
}

// The names of the file's attributes; none where the file system keeps
// none (ENOTSUP).
int ListNames(int fd, std::vector<std::string>& names) {
  names.clear();
  std::string list;
  int err = ReadGrowing(list, [fd](char* buffer, size_t size) { return ::flistxattr(fd, buffer, size); });
  if (err == ENOTSUP) return 0;
  if (err != 0) return err;
  for (size_t at = 0; at < list.size();) {
    const size_t end = list.find('\0', at);
    const size_t stop = end == std::string::npos ? list.size() : end;
    if (stop > at) names.emplace_back(list, at, stop - at);
    at = stop + 1;
  }
  return 0;
}

// The value of one attribute; found is false where the file holds none by
// that name.
int ValueOf(int fd, const std::string& name, std::string& value, bool& found) {
  int err = ReadGrowing(value, [fd, &name](char* buffer, size_t size) {
    return ::fgetxattr(fd, name.c_str(), buffer, size);
  });
  found = err == 0;
  return err == ENODATA ? 0 : err;
}

bool Holds(const std::vector<std::string>& names, const std::string& name) {
  for (const std::string& held : names) {
    if (held == name) return true;
  }
  return false;
}

}  // namespace

Result<Carried> CarryExtendedAttributes(int from, int to, const Place& toPlace, int& listErr) {
  std::vector<std::string> wanted;
  std::vector<std::string> held;
  listErr = ListNames(from, wanted);
  if (listErr != 0) return Carried::Unlisted;
  if (int err = ListNames(to, held)) return SystemError("getxattr", toPlace.Path(), err);
  std::string value;
  std::string heldValue;
  for (const std::string& name : wanted) {
    if (NeverCarried(name)) continue;
    bool found = false;
    if (int err = ValueOf(from, name, value, found)) return SystemError("getxattr", toPlace.Path(), err);
    if (!found) continue;  // gone since it was listed
    bool holds = false;
    if (Holds(held, name)) {
      if (int err = ValueOf(to, name, heldValue, holds)) return SystemError("getxattr", toPlace.Path(), err);
      if (holds && heldValue == value) continue;
    }
    if (::fsetxattr(to, name.c_str(), value.data(), value.size(), 0) != 0) {
      if (RefusedHere(errno)) return Carried::Refused;
      return SystemError("setxattr", toPlace.Path(), errno);
    }
  }
  for (const std::string& name : held) {
    if (NeverCarried(name) || Holds(wanted, name)) continue;
    if (::fremovexattr(to, name.c_str()) != 0) {
      if (errno == ENODATA) continue;
      if (RefusedHere(errno)) return Carried::Refused;
      return SystemError("removexattr", toPlace.Path(), errno);
    }
  }
  return Carried::Done;
}
