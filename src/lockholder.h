// Who holds a lock on a file, as far as the kernel tells: the process that
// took a flock(2) lock on it, from /proc/locks, and that process's name,
// from /proc/PID/comm. For the line of a run that finds its harbour locked,
// so that the user learns which program holds it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// A process that holds a lock: its id and its name, as the kernel keeps it
// (at most 15 bytes: the program's name, cut short).
struct LockHolder {
  long pid = 0;
  std::string name;
};

// The process that took the first flock(2) lock listed in procLocks (the
// text of /proc/locks) on the file of device major:minor and inode: a line
//   ID: FLOCK  ADVISORY  WRITE PID MAJOR:MINOR:INODE START END
// with MAJOR and MINOR in hexadecimal and INODE in decimal, as the kernel
// prints them. A waiter's line ("ID: -> FLOCK ...") holds nothing, and
// POSIX and OFD record locks (POSIX, OFDLCK) and leases are not flock's.
// None where no line matches, or where the line names no process (a
// holder in another PID namespace shows as 0 or not at all).
std::optional<long> FlockHolderIn(std::string_view procLocks, unsigned major, unsigned minor, uint64_t inode);

// The holder of a flock(2) lock on the file open as fd, with its name,
// where /proc tells it. None where /proc/locks lists none for the file's
// device and inode (a file system whose files show another device to
// stat than to the lock table: btrfs subvolumes, overlayfs), where a file
// cannot be read, or where the holder has gone by the time its name is
// asked for.
std::optional<LockHolder> FindFlockHolder(int fd);
