#include "namelist.h"

#include <dirent.h>
#include <endian.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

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

Result<NameList> ListDirectory(const Place& place, std::string_view prefix) {
  const std::string path = place.Path();
  const int fd = ::openat(place.Dir(), place.Name(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return SystemError("opendir", path, errno);
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    const int openErr = errno;
    ::close(fd);
    return SystemError("opendir", path, openErr);
  }
  NameList names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      const int readErr = errno;
      const int closeErr = ::closedir(dir) == 0 ? 0 : errno;
      if (readErr != 0) return SystemError("readdir", path, readErr);
      if (closeErr != 0) return SystemError("closedir", path, closeErr);
      break;
    }
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    const std::string_view name = entry->d_name;
    if (name.substr(0, prefix.size()) != prefix) continue;
    if (!names.Add(name)) {
      // The listing fails whatever the close says.
      (void)::closedir(dir);
      // The offsets are of 32 bits: no errno says so.
      return Error("list " + path + ": more than 4 GiB of names");
    }
  }
  names.Sort();
  return names;
}
