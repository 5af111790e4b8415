// Entries of the file system by their places: what stands at a place, and
// removals, moves and comparisons that never guess and never replace. Every
// error passes the system's reason on in the form "operation path: reason".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "descriptors.h"
#include "error.h"

// Whether the path (links followed) is a directory.
Result<bool> IsDirectory(const std::string& path);

struct stat;  // <sys/stat.h>, read by the platform modules alone

// One look at an entry (fstatat), links not followed unless asked: Found,
// with st filled in, when something stands there; Missing when nothing does
// ("no such file"); Answer when the look failed with the one errno that the
// caller takes for an answer of its own (ENAMETOOLONG: a name too long for
// the file system; ELOOP: a followed link that loops). Any other failure to
// look is an error ("stat <path>: <reason>"), never a guess. The one look
// beneath every check of an entry here and in copyfile.
enum class Follow { No, Yes };
enum class Look { Found, Missing, Answer };
Result<Look> LookAtEntry(const Place& place, struct stat& st, Follow follow = Follow::No, int answer = 0);

// Removes a file; a directory is refused with the system's error.
Error RemoveFile(const Place& place);

// Removes a file; one that is not there counts as removed. The value tells
// whether there was one.
Result<bool> RemoveFileIfPresent(const Place& place);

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

// Opens the file at the place (never blocking, a link never followed) and
// flushes its data to stable storage as FlushFile does; the value is the
// stamp of the file that was opened, also when the flush or the close then
// fails (zero when it could not be opened). Errors: "open <path>: <reason>",
// "flush <path>: <reason>", "close <path>: <reason>".
struct [[nodiscard]] Flushed {
  FileStamp stamp;
  Error err;
};
Flushed FlushFileAt(const Place& place);

// Removes the file at the place only while it is still the file of the stamp
// (the same device and inode); the value tells whether it was removed.
Result<bool> RemoveFileIfStill(const Place& place, const FileStamp& stamp);

// Whether a name is free, checked by looking for it, links not followed.
enum class NameState {
  Free,     // nothing stands there
  Taken,    // something does
  TooLong,  // the name is too long for this file system (ENAMETOOLONG)
};
Result<NameState> NameStateOf(const Place& place);

// What is at the place, links not followed. Only "no such file" means Missing:
// any other failure to look is an error ("stat <path>: <reason>"), never a
// guess.
enum class EntryKind { Missing, RegularFile, Directory, Other };
Result<EntryKind> KindOf(const Place& place);

// The same, with the stamp of what is there (zero when it is Missing), in
// one look.
struct KindAndStamp {
  EntryKind kind = EntryKind::Missing;
  FileStamp stamp;
};
Result<KindAndStamp> KindAndStampOf(const Place& place);

// Whether the entry at place itself (a link is the link) is the file of
// the identity: false when another entry or nothing stands there; any other
// failure to look is an error ("stat <path>: <reason>").
Result<bool> EntryIs(const Place& place, const FileIdentity& identity);

// Whether the entry, itself (a link is the link, never what it leads to),
// is the file: the entry standing at file's place, or what that leads to
// (same device and inode). An entry that is not there is no file; a file
// whose link leads nowhere (a dangling or looping link) is only
// its own entry. Any other failure to look is an error ("stat <path>:
// <reason>"), never a guess.
Result<bool> EntryIsFile(const Place& entry, const Place& file);

// The same, telling an entry that is not there apart: Missing, TheFile
// (EntryIsFile's true), or Another entry.
enum class EntryMatch { Missing, TheFile, Another };
Result<EntryMatch> MatchEntryToFile(const Place& entry, const Place& file);

// Renames from to to, replacing what stands at to ("rename <from>:
// <reason>").
Error RenameFile(const Place& from, const Place& to);

// How MakeOwnDirectory went when it did not fail.
enum class MadeDirectory {
  Made,       // a new directory of ours stands at the place, held open
  NameTaken,  // something stands there already; nothing was made
  Refused,    // this directory cannot hold a new one: no rights (EACCES,
              // EPERM), a read-only file system (EROFS), no room or quota
              // (ENOSPC, EDQUOT), too many links (EMLINK); nothing was made
};

// Makes a new directory at the place, for the program's user alone (mkdirat
// 0700), and opens it at once for reading (O_DIRECTORY, a link never
// followed), so that it is reached by its descriptor from then on. With
// Made, held holds the descriptor. A directory made but not opened is
// removed again, and its open's error returned ("open <path>: <reason>");
// any other failure is "mkdir <path>: <reason>".
Result<MadeDirectory> MakeOwnDirectory(const Place& place, FileDescriptor& held);

// How RenameOverIfPermitted went when it did not fail.
enum class RenameOutcome {
  Renamed,       // from now stands at to, in place of what stood there
  NotPermitted,  // what stands at to may not be replaced by a rename
                 // (EACCES, EPERM: a sticky directory that is another's, an
                 // immutable file); nothing was touched
};

// Renames from over to, replacing what stands there, in one step
// (renameat); any other failure is an error ("rename <from>: <reason>").
Result<RenameOutcome> RenameOverIfPermitted(const Place& from, const Place& to);

// Removes the directory at place and everything in it, reached through its
// descriptor dirFd (open for reading on that directory): each entry by its
// name in the directory that holds it, a link as a link, never followed; a
// directory in it opened with O_NOFOLLOW, emptied the same way, then
// removed. Whatever cannot be removed stays, and the first failure is the
// error ("remove <path>: <reason>"); the rest is still removed. The
// directory itself is removed by its name last, which only ever removes an
// empty directory.
Error RemoveTree(const Place& place, int dirFd);

// The room left for an unprivileged user (f_bavail) on the file system of
// the directory open as dirFd, in bytes ("statvfs <path>: <reason>").
Result<uint64_t> FreeRoomOf(int dirFd, const std::string& path);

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
// anything. A link fallback that fails for any reason but a taken name
// (an rclone mount answers EIO) is Unsupported: that file system cannot
// move without replacing. Any other failure is an error ("rename <from>:
// <reason>"; "remove <from>: <reason>" where the link was made and from
// could not be removed, the link then taken back), with from left where it
// was.
Result<MoveOutcome> MoveWithoutReplacing(const Place& from, const Place& to);

// Whether the entry shows the regular file at file's place: the
// same device and inode, or a regular file with the same bytes (of at most
// maxBytes; anything longer is never the same). Links are not followed. An
// entry that is not there shows nothing; any other failure to look or to
// read is an error, never a guess. Nothing is created or changed.
Result<bool> ShowsFile(const Place& entry, const Place& file, size_t maxBytes);
