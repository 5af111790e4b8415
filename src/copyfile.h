// Copying one file between the harbour directory and the mounted directory.
// A platform module, like fileio beside it: the copy makes its own system
// calls (open, fstat, copy_file_range, read, write) and shares fileio's
// write loop and descriptor handling.
#pragma once

#include <cstdint>
#include <string>

#include "error.h"

// Copies srcPath over dstPath (created 0666 less the umask, or truncated),
// streaming with constant memory. The value is the number of bytes copied.
// Refuses to copy a file onto itself ("copy <srcPath> to <dstPath>: same
// file"), and leaves dstPath untouched when srcPath cannot be opened or is a
// directory. A failure part way, a failing close of dstPath included (where
// network and FUSE mounts report a failed upload), leaves dstPath partly
// written. Nothing of the source's times, permissions or attributes is carried over.
Result<int64_t> CopyFile(const std::string& dstPath, const std::string& srcPath);
