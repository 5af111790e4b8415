// Copying one file between the harbour directory and the mounted directory.
// A platform module, like descriptors and entries beside it: the copy makes
// its own system calls (open, O_TMPFILE, fstat, copy_file_range, read,
// write, fdatasync, fchmod, linkat, rename, fstatfs) and shares descriptors'
// write loop, flush and descriptor handling, entries' looks and moves,
// fileattrs' extended attributes and flags, and process's holding of stop
// signals.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "descriptors.h"
#include "error.h"

// Copies src onto dst, streaming with constant memory; srcPath and
// dstPath below are their paths. Only regular files are copied, and opening
// never blocks: a source or an existing destination that is a FIFO, socket
// or device is refused ("open <path>: not a regular file"), as is a file
// copied onto itself ("copy <srcPath> to <dstPath>: same file"); in these
// cases, and when srcPath cannot be opened or is a directory, and when an
// existing dstPath cannot be looked at (any stat failure but "no such
// file"), dstPath is left untouched. The copy's data is flushed to stable
// storage (fdatasync) before it is closed, and a flush that fails is a
// failure of the copy ("flush <path>: <reason>"); so is a failing close of
// either file (network and FUSE mounts report a failed upload, sshfs a lost
// connection there) and a source that ends before the size it had when
// opened ("read <srcPath>: ended after N of M bytes").
//
// With newCopyName, no partial file ever stands under dstPath's name: the
// copy is written beside and put in place whole, a new file as well as one
// that replaces an old copy. The new file is unnamed (O_TMPFILE) where the
// file system makes one, else created under the first name newCopyName
// gives that is free in dstPath's directory; it is written, flushed, given
// what the old copy had (its permission bits and group, then every extended
// attribute, the ACL among them: CarryExtendedAttributes), closed where it
// has a name, and only then, after the hook beforePutInPlace, put in place:
// a new file is linked at dstPath, or renamed to it where it has a name,
// never over a file that came meanwhile (the copy then fails); over an old
// copy it is linked under a name beside and renamed over it. Until then
// dstPath keeps its old bytes, or stays missing, and every failure takes
// the new file away again (a failure names dstPath, as in place: "flush
// <dstPath>: <reason>"). While the new file has a name, stop signals
// (SIGTERM, SIGINT, SIGHUP) are held: a stop ends the copy at the next
// piece of a few MiB, takes the new file away, and the copy returns
// Error::Stop() where no caller defers stops; an unnamed one needs none
// held, since the program's end takes it away. A kill leaves nothing of an unnamed file, but between its
// link beside and the rename; a named one stays under its name. Where /proc is missing, so
// that an unnamed file cannot be linked, named files are used for the rest
// of the run.
//
// An old copy is truncated and written in place instead, after the hook
// beforeInPlace, where a rename would change more than its bytes or cannot
// be made: dstPath is a symbolic link, has a second hard link, belongs to
// another user, or cannot be read for its attributes; its directory is
// append-only or immutable (a name made beside could not be renamed over
// it, nor removed); no new name can be created beside it (none left, too
// long, EACCES or EPERM on the directory); the mount or its policy refuses
// the group, mode, an extended attribute or the rename (EINVAL, ENOSYS,
// EPERM, EXDEV, EOPNOTSUPP, ENOTSUP, EACCES; EBUSY for a rename over a file
// that is a mount point; EIO from a rename on a FUSE mount, as davfs2
// answers for a file it has listed but not opened); the disk has no room
// for both copies (ENOSPC, EDQUOT while the new copy is written). A FUSE
// mount that fails every listing of attributes with EIO (an rclone mount)
// has none to carry; elsewhere a listing that fails fails the copy
// ("getxattr <dstPath>: <reason>"). A copy in place may be torn by a
// stop, kill or failure part way. An immutable or
// append-only dstPath is refused ("open <dstPath>: Operation not
// permitted"), and nothing is made. The directory's and the file's flags
// come from statx, or FS_IOC_GETFLAGS where statx does not say them; where
// neither tells, the copy's own errors decide. A new file where nothing can
// be made beside it (no name left, an append-only directory without
// O_TMPFILE) is written under its final name, and every way out but a kill
// removes it again while that name is still its file.
//
// Without newCopyName, the copy is the plain one: a dstPath that does not
// exist is created (0666 less the umask, O_EXCL) and written under its
// name, and one that exists is truncated and written in place.
// Nothing of the source's times, permissions or attributes is carried over.
//
// An observer, when given, hears of the bytes copied so far, and the size
// the source had when opened, every few MiB.
using CopyObserver = std::function<void(int64_t copied, int64_t total)>;

// The next name to try for a new copy beside the one it replaces, in the
// same directory, "" once there are no more (the copy is then made in
// place); each call gives the next. An error stops the copy.
using NewCopyName = std::function<Result<std::string>()>;

// What the copy's caller does at its two steps that may change what stands
// at dstPath, each for an error of its own that stops the copy.
struct CopyHooks {
  // Just before an existing destination is truncated and written in place:
  // an error stops the copy with nothing touched.
  std::function<Error()> beforeInPlace;
  // Just before the new copy is put in place (linked or renamed): an error
  // makes the copy take the new file away and fail with it.
  std::function<Error()> beforePutInPlace;
};

// What a copy did: the bytes copied, also when it failed part way, and its
// error; and whether it changed an existing destination in place (the
// destination was opened and truncated), so that a failure has left it
// other than it was.
struct [[nodiscard]] Copied {
  int64_t written = 0;
  Error err;
  bool changedInPlace = false;
};
Copied CopyFile(const Place& dst, const Place& src, const CopyObserver& observer = {},
                const NewCopyName& newCopyName = {}, const CopyHooks& hooks = {});

// The refusal CopyFile would give src as its source ("open <path>:
// <reason>", "open <path>: not a regular file", "read <path>: Is a
// directory"), without copying; opening never blocks. For a copy made by
// someone else, such as an upload client.
Error CheckCopySource(const Place& src);
