// Test helpers that write a record file the way a rewrite in place does:
// the bytes over the old content from offset 0 (the file made 0666 less the
// umask where missing), then a longer file cut to their length. The
// program itself writes its records only through the held record
// (HarbourFile); the tests lay out and rewrite records by these.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <span>

#include "cryptomendata.h"
#include "descriptors.h"
#include "error.h"

namespace testutil {

inline Error WriteFileInPlace(const Place& place, std::span<const unsigned char> bytes) {
  FileDescriptor fd(::openat(place.Dir(), place.Name(), O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0666));
  if (fd.Get() < 0) return SystemError("open", place.Path(), errno);
  size_t done = 0;
  if (int writeErr = WriteFully(fd.Get(), bytes.data(), bytes.size(), done); writeErr != 0) {
    return SystemError("write", place.Path(), writeErr);
  }
  struct stat st;
  if (::fstat(fd.Get(), &st) != 0) return SystemError("stat", place.Path(), errno);
  if (S_ISREG(st.st_mode) && st.st_size > static_cast<off_t>(bytes.size()) &&
      ::ftruncate(fd.Get(), static_cast<off_t>(bytes.size())) != 0) {
    return SystemError("truncate", place.Path(), errno);
  }
  if (int closeErr = fd.Close(); closeErr != 0) return SystemError("close", place.Path(), closeErr);
  return Error();
}

// The record's image written in place; "cannot write data into file" on
// failure.
inline Error WriteCryptomenData(const Place& record, const CryptomenData& cryptomenData) {
  if (WriteFileInPlace(record, PackCryptomenData(cryptomenData))) return Error("cannot write data into file");
  return Error();
}

}  // namespace testutil
