// Open files: reads bounded in size, writes in place, flushes and closes
// that report what went wrong, and a descriptor that closes itself. Every
// error passes the system's reason on in the form "operation path: reason".
#pragma once

#include <cstddef>
#include <span>
#include <string>

#include "error.h"

// While it lives, ReadFileHead and WriteFileInPlace open a file named
// directly in dirPath (dirPath + "/" + a name without a slash) relative to a
// descriptor of that directory, held open meanwhile: the directory's path is
// walked once, not again for each file. Every other path, and every path
// when the directory cannot be opened, is opened as it is. The harbour run
// keeps one over the harbour directory for its length. One at a time: a
// second one while the first lives changes nothing.
class DirectoryScope {
 public:
  explicit DirectoryScope(const std::string& dirPath);
  ~DirectoryScope();
  DirectoryScope(const DirectoryScope&) = delete;
  DirectoryScope& operator=(const DirectoryScope&) = delete;

 private:
  bool active_ = false;
};

// How ReadFileHead opens the file: a record must never hang the run on a
// FIFO without a writer; a syntax file may well be a pipe that a shell is
// still filling (a process substitution, /dev/stdin).
enum class OpenWait { NonBlocking, Blocking };

// At most maxBytes from the start of the file; memory grows with what the
// file holds, not with maxBytes. A caller that asks for one byte more than it
// can use learns that the file is too long without reading it whole. A
// regular file ends at the first read shorter than asked; a pipe or terminal
// is read until it reports its end. The file's access time is left as it
// was where the system allows that (the file's owner).
Result<std::string> ReadFileHead(const std::string& path, size_t maxBytes, OpenWait wait);

// The same into a buffer of the caller's: at most into.size() bytes; the
// value is how many were read.
Result<size_t> ReadFileHead(const std::string& path, std::span<char> into, OpenWait wait);

// The bytes as the whole content of the file, written in place over the old
// content from offset 0 (the file is created, 0666 less the umask, when
// missing) and only then cut to their length. The file is never shorter
// than the bytes at any moment after the write, so a failed or interrupted
// write leaves the old content or a mix of old and new, never less; the
// inode and mode stay those of the file.
Error WriteFileInPlace(const std::string& path, std::span<const unsigned char> bytes);

// Writes all size bytes to fd, going on after short writes and EINTR; done
// counts the bytes written, also on failure. Returns 0 or the errno of the
// failure (EIO for a write that makes no progress at all).
[[nodiscard]] int WriteFully(int fd, const void* data, size_t size, size_t& done);

// Flushes the file's data (and what is needed to read it back: its size)
// to stable storage, so that a power cut cannot take back what was written
// through fd. Returns 0 or the errno of the failure. A descriptor that
// cannot be flushed by its nature (EINVAL: a pipe, a special file; ENOTSUP
// or EOPNOTSUPP where a file system answers so) counts as flushed: there
// is nothing more the program could do for it.
[[nodiscard]] int FlushFile(int fd);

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
