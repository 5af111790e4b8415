// Copying one file between the harbour directory and the mounted directory.
// A platform module, like descriptors and entries beside it: the copy makes
// its own system calls (open, fstat, copy_file_range, read, write,
// fdatasync) and shares descriptors' write loop, flush and descriptor
// handling.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "descriptors.h"
#include "error.h"

// Copies src over dst (created 0666 less the umask, or truncated),
// streaming with constant memory; srcPath and dstPath below are their paths.
// Only regular files are copied, and opening never blocks: a source or an
// existing destination that is a FIFO, socket or device is refused ("open
// <path>: not a regular file"), as is a file copied onto itself ("copy
// <srcPath> to <dstPath>: same file"); in these cases, and when srcPath
// cannot be opened or is a directory, and when an existing dstPath cannot
// be looked at (any stat failure but "no such file"), dstPath is left
// untouched. A failure part way leaves dstPath partly written: so do a
// failing close of either file (network and FUSE mounts report a failed
// upload, sshfs a lost connection there) and a source that ends before the
// size it had when opened ("read <srcPath>: ended after N of M bytes").
// The copy's data is flushed to stable storage (fdatasync) before it is
// closed, and a flush that fails is a failure of the copy ("flush <dstPath>:
// <reason>"). Nothing of the source's times, permissions or attributes is
// carried over.
//
// An observer, when given, hears of the bytes copied so far, and the size
// the source had when opened, every few MiB.
using CopyObserver = std::function<void(int64_t copied, int64_t total)>;

// What a copy did: the bytes copied, also when it failed part way, and its
// error.
struct [[nodiscard]] Copied {
  int64_t written = 0;
  Error err;
};
Copied CopyFile(const Place& dst, const Place& src, const CopyObserver& observer = {});

// The refusal CopyFile would give src as its source ("open <path>:
// <reason>", "open <path>: not a regular file", "read <path>: Is a
// directory"), without copying; opening never blocks. For a copy made by
// someone else, such as an upload client.
Error CheckCopySource(const Place& src);
