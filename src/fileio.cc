#include "fileio.h"

#include <dirent.h>
#include <fcntl.h>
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

Result<std::vector<std::string>> ListDirectory(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return {{}, SystemError("opendir", path, errno)};
  std::vector<std::string> names;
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
    names.emplace_back(entry->d_name);
  }
  // std::string compares through char_traits<char>, which orders bytes as
  // unsigned values: the byte order the run promises.
  std::sort(names.begin(), names.end());
  return {std::move(names), Error()};
}

Result<std::string> ReadFileHead(const std::string& path, size_t maxBytes) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd.Get() < 0) return {{}, SystemError("open", path, errno)};
  std::string data(maxBytes, '\0');
  size_t got = 0;
  while (got < maxBytes) {
    ssize_t n = ::read(fd.Get(), data.data() + got, maxBytes - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {{}, SystemError("read", path, errno)};
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  data.resize(got);
  return {std::move(data), Error()};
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

int CloseFile(int fd) {
  if (::close(fd) == 0 || errno == EINTR) return 0;
  return errno;
}

Error WriteWholeFile(const std::string& path, std::span<const unsigned char> bytes) {
  FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (fd.Get() < 0) return SystemError("open", path, errno);
  size_t done = 0;
  if (int writeErr = WriteFully(fd.Get(), bytes.data(), bytes.size(), done); writeErr != 0) {
    return SystemError("write", path, writeErr);
  }
  if (int closeErr = fd.Close(); closeErr != 0) return SystemError("close", path, closeErr);
  return Error();
}

Error RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return SystemError("remove", path, errno);
  return Error();
}
