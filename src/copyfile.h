// Copying one file between the harbour directory and the mounted directory.
#pragma once

#include <cstdint>
#include <string>

#include "error.h"

// Copies srcPath over dstPath (created 0666 less the umask, or truncated),
// streaming with constant memory. The value is the number of bytes copied.
// Refuses to copy a file onto itself.
Result<int64_t> CopyFile(const std::string& dstPath, const std::string& srcPath);
