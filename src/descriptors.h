// Open files: reads bounded in size, writes in place, flushes and closes
// that report what went wrong, and a descriptor that closes itself. Every
// error passes the system's reason on in the form "operation path: reason".
#pragma once

#include <fcntl.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "error.h"
#include "stops.h"

// Where an entry stands: a name in a directory held open, looked up
// relative to the directory's descriptor (every entry of the harbour, through
// the run's one handle of it), or a path as it stands (the mounted
// directory's files, a syntax file). Each call that takes a Place opens,
// looks at or changes that entry; its path is for messages, and for
// programs that take paths, and is only put together when asked for.
class Place {
 public:
  // A path as it stands, relative to the working directory unless it is
  // absolute.
  explicit Place(std::string path) : name_(std::move(path)) {}
  explicit Place(const char* path) : name_(path) {}
  // The entry name in the directory open as dirFd, whose path is *dirPath;
  // its path is *dirPath + "/" + name. The Place must not outlive the
  // string, which whoever holds the directory keeps.
  static Place InDirectory(int dirFd, const std::string* dirPath, std::string name);
  // The directory open as dirFd itself, whose path is *dirPath.
  static Place DirectoryItself(int dirFd, const std::string* dirPath);

  // Another entry, name, in the same directory as this one: in the
  // directory held open, or, for a path, in the directory its last "/"
  // ends (the working directory when it has none).
  Place Beside(std::string name) const;

  // The descriptor and name to hand to the *at system calls.
  int Dir() const { return dir_; }
  const char* Name() const { return name_.c_str(); }
  // The path. errno is left as it was, so that the path and errno can be
  // taken in the same expression.
  std::string Path() const;

 private:
  int dir_ = AT_FDCWD;
  const std::string* dirPath_ = nullptr;
  std::string name_;
  bool itself_ = false;
};

// Opens the directory at path as a handle for Places in it (O_PATH: no
// rights on the directory are needed to hold it, only to use it). The value
// is the descriptor.
Result<int> OpenDirectoryHandle(const std::string& path);

// Opens the directory at path for reading (O_RDONLY | O_DIRECTORY), as a
// directory must be opened to flush its entries or to lock it; an O_PATH
// handle can do neither (EBADF). The value is the descriptor.
Result<int> OpenDirectoryToRead(const std::string& path);
// The same, with the errno of a failure in failure (0 on success), for a
// caller that tells one reason from another.
Result<int> OpenDirectoryToRead(const std::string& path, int& failure);

// Flushes the directory open as fd to stable storage, so that the names
// created, renamed or removed in it survive a power cut: POSIX does not
// promise that a file's own flush makes its name durable. Returns 0 or the
// errno of the failure; a file system that cannot flush a directory
// (EINVAL, ENOTSUP, EOPNOTSUPP) counts as flushed, as for FlushFile.
[[nodiscard]] int FlushDirectory(int fd);

// Takes an exclusive lock on the file open as fd (flock), without waiting.
// Returns 0, EWOULDBLOCK when another open of the file holds a lock, or the
// errno of another failure (ENOSYS, EOPNOTSUPP, ENOLCK where the file
// system has no such lock). The lock lasts while the descriptor is open.
[[nodiscard]] int LockWithoutWaiting(int fd);

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, to be
// inherited by clients. Called first thing at start: a closed standard
// descriptor would go to the next file opened, and a record that became
// standard output would receive the console lines. Where /dev/null cannot
// be opened, a handle of "/" that can be neither read nor written holds
// the number instead.
void OpenClosedStandardDescriptors();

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
Result<std::string> ReadFileHead(const Place& place, size_t maxBytes, OpenWait wait);

// The same into a buffer of the caller's: at most into.size() bytes; the
// value is how many were read.
Result<size_t> ReadFileHead(const Place& place, std::span<char> into, OpenWait wait);

// Writes all size bytes to fd, going on after short writes, and after EINTR
// as `again` says; done counts the bytes written, also on failure. With an
// offset (0 or more) the bytes go there (pwrite), else where the file
// stands. Returns 0 or the errno of the failure (EIO for a write that makes
// no progress at all; EINTR for one given up on a stop).
[[nodiscard]] int WriteFully(int fd, const void* data, size_t size, size_t& done, off_t offset = -1,
                             Interrupted again = Interrupted::AgainAlways);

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
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) (void)CloseFile(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) (void)CloseFile(fd_);
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }

  int Get() const { return fd_; }
  bool IsOpen() const { return fd_ >= 0; }
  // The errno of a failing close, else 0.
  [[nodiscard]] int Close() {
    int rc = CloseFile(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_ = -1;
};

// Which file a descriptor is open on, or an entry is: its device and inode.
struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

// The identity of the file open as fd, whose place is for messages
// ("stat <path>: <reason>").
Result<FileIdentity> IdentityOfOpen(int fd, const Place& place);

// A record's head: at most into.size() bytes from the start of the entry
// at place, which must be a regular file itself: a link is not followed
// ("open <path>: Too many levels of symbolic links"), a pipe, socket or
// terminal cannot be read ("read <path>: Illegal seek"), and a file that
// gave other than `whole` bytes and is not a regular file (a device) is
// refused ("read <path>: Invalid argument"). A regular file costs no look
// beyond the read. The access time stays as it was where the system allows
// it; opening never blocks and never takes a terminal for ours.
Result<size_t> ReadRecordHead(const Place& place, std::span<char> into, size_t whole);

// The same for a record read now and perhaps written back a moment later
// (a record whose action is about to be carried out), through a descriptor
// opened for writing too where the system allows it, else for reading
// alone. The descriptor stays open in kept either way, and writable tells
// which it is.
Result<size_t> ReadRecordHeadForUpdate(const Place& place, std::span<char> into, size_t whole, FileDescriptor& kept,
                                       bool& writable);

// The file open as fd read again from its start, at most into.size() bytes;
// the value is how many were read.
Result<size_t> ReadOpenFileHead(int fd, const Place& place, std::span<char> into);

// Opens the record at place for reading and writing, never creating it,
// never blocking, and never through a link.
Result<int> OpenToUpdate(const Place& place);

// The bytes written over the start of the file open as fd (its path, place,
// is for messages). For a file no longer than the bytes: nothing is cut.
// Like WriteFileInPlace, the file is never shorter than the bytes at any
// moment.
Error WriteOver(int fd, const Place& place, std::span<const unsigned char> bytes);
