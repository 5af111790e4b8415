// Copying one file between the harbour directory and the mounted directory.
// A platform module, like descriptors and entries beside it: the copy makes
// its own system calls (open, fstat, copy_file_range, read, write,
// fdatasync, fchmod, rename) and shares descriptors' write loop, flush and
// descriptor handling, and process's holding of stop signals.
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
// A dstPath that does not exist is created (0666 less the umask, O_EXCL).
// One that exists is replaced, when newCopyName is given, by a new file
// beside it: created under the first name newCopyName gives that is free
// in dstPath's directory, with the old copy's permission bits and group,
// written, flushed and closed, and only then renamed over dstPath. Until
// that rename dstPath keeps its old bytes: stop signals (SIGTERM, SIGINT,
// SIGHUP) are held meanwhile, a stop ends the copy at the next piece of a
// few MiB, and every failure and every stop takes the new file away again
// (a failure names dstPath, as in place: "flush <dstPath>: <reason>"); a
// stop then ends the program as the copy returns. Only a kill leaves the
// new file, under its name. The old copy is truncated and written in place
// instead, as without newCopyName, where a rename would change more than
// its bytes or cannot be made: dstPath is a symbolic link, has a second
// hard link, or belongs to another user; no new name can be created beside
// it (none left, too long, EACCES or EPERM on the directory); the mount
// refuses the group, mode or rename (EINVAL, ENOSYS, EPERM, EXDEV,
// EOPNOTSUPP; EBUSY for a rename over a file that is a mount point). A
// failure part way through a copy in place leaves dstPath partly written.
// Nothing of the source's times, permissions or attributes is carried over.
//
// An observer, when given, hears of the bytes copied so far, and the size
// the source had when opened, every few MiB.
using CopyObserver = std::function<void(int64_t copied, int64_t total)>;

// The next name to try for a new copy beside the one it replaces, in the
// same directory, "" once there are no more (the copy is then made in
// place); each call gives the next. An error stops the copy.
using NewCopyName = std::function<Result<std::string>()>;

// What a copy did: the bytes copied, also when it failed part way, and its
// error.
struct [[nodiscard]] Copied {
  int64_t written = 0;
  Error err;
};
Copied CopyFile(const Place& dst, const Place& src, const CopyObserver& observer = {},
                const NewCopyName& newCopyName = {});

// The refusal CopyFile would give src as its source ("open <path>:
// <reason>", "open <path>: not a regular file", "read <path>: Is a
// directory"), without copying; opening never blocks. For a copy made by
// someone else, such as an upload client.
Error CheckCopySource(const Place& src);
