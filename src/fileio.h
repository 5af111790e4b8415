// The file system as the program uses it: examine a path, list a directory,
// read the head of a file, write a whole file, remove a file, and the
// descriptor handling that the copy in copyfile shares. Every error passes
// the system's reason on in the form "operation path: reason".
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "error.h"

// Whether the path (links followed) is a directory.
Result<bool> IsDirectory(const std::string& path);

// The names of the directory's entries, "." and ".." left out, sorted
// ascending as byte strings.
Result<std::vector<std::string>> ListDirectory(const std::string& path);

// At most maxBytes from the start of the file. A caller that asks for one
// byte more than it can use learns that the file is too long without
// reading it whole. Never blocks on a FIFO without a writer.
Result<std::string> ReadFileHead(const std::string& path, size_t maxBytes);

// The bytes as the whole content of the file: created (0666 less the umask)
// when missing, truncated when present, written in place.
Error WriteWholeFile(const std::string& path, std::span<const unsigned char> bytes);

// Writes all size bytes to fd, going on after short writes and EINTR; done
// counts the bytes written, also on failure. Returns 0 or the errno of the
// failure (EIO for a write that makes no progress at all).
[[nodiscard]] int WriteFully(int fd, const void* data, size_t size, size_t& done);

// Closes fd. Returns 0 or the errno of the failure. On Linux the descriptor
// is released even when close reports EINTR, and nothing written was lost,
// so EINTR counts as success; every other error is a real one (network and
// FUSE mounts report a failed upload here).
[[nodiscard]] int CloseFile(int fd);

// Owns an open descriptor and closes it when it goes out of scope, unless
// Close() has done so already and reported how it went.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) (void)CloseFile(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  int Get() const { return fd_; }
  // The errno of a failing close, else 0.
  [[nodiscard]] int Close() {
    int rc = CloseFile(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

// Removes a file; a directory is refused with the system's error.
Error RemoveFile(const std::string& path);
