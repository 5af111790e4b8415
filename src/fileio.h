// The file system as the program uses it: examine a path, list a directory,
// read the head of a file, write a file in place, remove, rename and tell
// apart files, and the descriptor handling that the copy in copyfile shares. Every error passes
// the system's reason on in the form "operation path: reason".
#pragma once

#include <cstddef>
#include <span>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

// Whether the path (links followed) is a directory.
Result<bool> IsDirectory(const std::string& path);

// The entry names of one directory listing, sorted ascending as byte
// strings. The names are packed in one buffer, each ended by a NUL (which no
// name holds), with four bytes per entry beside them, so that a harbour of a
// million files costs little more than its names.
class NameList {
 public:
  class Iterator {
   public:
    Iterator(const NameList& list, size_t index) : list_(&list), index_(index) {}
    std::string_view operator*() const { return (*list_)[index_]; }
    Iterator& operator++() {
      ++index_;
      list_->Prefetch(index_ + PrefetchAhead);
      return *this;
    }
    bool operator!=(const Iterator& other) const { return index_ != other.index_; }

   private:
    const NameList* list_;
    size_t index_;
  };

  // False when the buffer would pass 4 GiB of names.
  [[nodiscard]] bool Add(std::string_view name);
  void Sort();
  size_t size() const { return offsets_.size(); }
  std::string_view operator[](size_t index) const { return std::string_view(buffer_.data() + offsets_[index]); }
  Iterator begin() const { return Iterator(*this, 0); }
  Iterator end() const { return Iterator(*this, offsets_.size()); }

 private:
  // In sorted order the names lie scattered over the buffer, and a pass
  // that reads a file for each one meanwhile pushes them out of the cache;
  // the iterator asks for the name a few entries ahead in time.
  static constexpr size_t PrefetchAhead = 8;
  void Prefetch(size_t index) const;

  std::string buffer_;
  std::vector<uint32_t> offsets_;
};

// The names of the directory's entries that begin with prefix (every name
// for an empty prefix), "." and ".." left out, sorted ascending as byte
// strings. Names left out cost neither memory nor sorting.
Result<NameList> ListDirectory(const std::string& path, std::string_view prefix = {});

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

// Removes a file; a directory is refused with the system's error.
Error RemoveFile(const std::string& path);

// Removes a file; one that is not there counts as removed. The value tells
// whether there was one.
Result<bool> RemoveFileIfPresent(const std::string& path);

// How RemoveFileIfPermitted went when it did not fail.
enum class RemoveOutcome {
  Removed,       // the file was there and is gone
  Missing,       // nothing stood there
  NotPermitted,  // no rights to change its directory (EACCES, EPERM); the file stays
};

// Removes a file, telling apart a file that was not there and a directory
// that we may not change; any other failure is an error ("remove <path>:
// <reason>").
Result<RemoveOutcome> RemoveFileIfPermitted(const std::string& path);

// What tells one version of a file from another without reading it: its
// device and inode, size, and modification and change times.
struct FileStamp {
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t size = 0;
  int64_t modifiedSec = 0;
  int64_t modifiedNsec = 0;
  int64_t changedSec = 0;
  int64_t changedNsec = 0;
  bool operator==(const FileStamp&) const = default;
};

// The stamp of what is at path, links not followed ("stat <path>: <reason>").
Result<FileStamp> StampOf(const std::string& path);

// Opens the file at path (never blocking) and flushes
// its data to stable storage as FlushFile does; the value is the stamp of
// the file that was opened, also when the flush or the close then fails
// (zero when it could not be opened). Errors: "open <path>: <reason>",
// "flush <path>: <reason>", "close <path>: <reason>".
struct [[nodiscard]] Flushed {
  FileStamp stamp;
  Error err;
};
Flushed FlushFileAt(const std::string& path);

// Removes the file at path only while it is still the file of the stamp
// (the same device and inode); the value tells whether it was removed.
Result<bool> RemoveFileIfStill(const std::string& path, const FileStamp& stamp);

// Whether a name is free, checked by looking for it, links not followed.
enum class NameState {
  Free,     // nothing stands there
  Taken,    // something does
  TooLong,  // the name is too long for this file system (ENAMETOOLONG)
};
Result<NameState> NameStateOf(const std::string& path);

// What is at a path, links not followed. Only "no such file" means Missing:
// any other failure to look is an error ("stat <path>: <reason>"), never a
// guess.
enum class EntryKind { Missing, RegularFile, Directory, Other };
Result<EntryKind> KindOf(const std::string& path);

// Whether the entry at entryPath, itself (a link is the link, never what it
// leads to), is the file at filePath: the entry standing there, or what
// that leads to (same device and inode). An entry that is not there is no
// file; a filePath that leads nowhere (a dangling or looping link) is only
// its own entry. Any other failure to look is an error ("stat <path>:
// <reason>"), never a guess.
Result<bool> EntryIsFile(const std::string& entryPath, const std::string& filePath);

// Renames from to to, replacing a file at to.
Error RenameFile(const std::string& from, const std::string& to);

// How MoveWithoutReplacing went when it did not fail.
enum class MoveOutcome {
  Moved,        // from now stands at to
  NameTaken,    // something stands at to already; nothing was touched
  Unsupported,  // this file system cannot move without replacing, or the
                // name is too long for it; nothing was touched
  NotPermitted, // no rights to change a directory of either name (EACCES,
                // EPERM); nothing was touched
};

// Renames from to to only when nothing stands at to, in one step
// (renameat2 with RENAME_NOREPLACE), or, where the file system refuses that
// flag, by a link at to and then the removal of from. Never replaces
// anything. Any other failure is an error ("rename <from>: <reason>"), with
// from left where it was.
Result<MoveOutcome> MoveWithoutReplacing(const std::string& from, const std::string& to);

// Whether the entry at entryPath shows the regular file at filePath: the
// same device and inode, or a regular file with the same bytes (of at most
// maxBytes; anything longer is never the same). Links are not followed. An
// entry that is not there shows nothing; any other failure to look or to
// read is an error, never a guess. Nothing is created or changed.
Result<bool> ShowsFile(const std::string& entryPath, const std::string& filePath, size_t maxBytes);

// Whether the directory is a mount point: another device than its parent
// directory (dirPath + "/..").
Result<bool> IsMountPoint(const std::string& dirPath);

// Whether the directory holds no entry but "." and "..".
Result<bool> IsEmptyDirectory(const std::string& dirPath);
