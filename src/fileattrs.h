// What a file holds beyond its bytes, mode and owner: its extended
// attributes (the ACL among them) and its flags (append-only, immutable),
// and the unnamed file that a copy is written into before it is given a
// name. A platform module beneath copyfile: every error passes the
// system's reason on in the form "operation path: reason".
#pragma once

#include <string>

#include "descriptors.h"
#include "entries.h"
#include "error.h"

// The flags of an entry that decide whether a name can be made, replaced or
// removed beside it: an append-only directory lets a name be made but never
// removed or renamed over; an immutable one neither. told is false where
// the file system does not say (most FUSE mounts, tmpfs before Linux 6.0):
// the copy's own errors then decide.
struct FileFlags {
  bool told = false;
  bool appendOnly = false;
  bool immutable = false;
};

// One look at an entry, links not followed unless asked, as LookAtEntry
// looks (the same answers and errors), by statx, which also gives its flags
// where the file system says them (stx_attributes_mask), at no cost of its
// own.
Result<Look> LookWithFlags(const Place& place, struct stat& st, FileFlags& flags, Follow follow = Follow::No);

// The flags of the file or directory open as fd (for reading: FS_IOC_GETFLAGS
// refuses an O_PATH descriptor), for where statx did not tell them. Not told
// where the file system has no such flags (ENOTTY, EOPNOTSUPP) or the call
// fails otherwise.
FileFlags FlagsOfOpen(int fd);

// The directory at place (links followed) opened for reading and asked for
// its flags, where statx did not tell them; not told where it cannot be
// opened.
FileFlags FlagsOfDirectory(const Place& place);

// How CarryExtendedAttributes went when it did not fail.
enum class Carried {
  Done,      // the new file holds what the old one holds
  Refused,   // the file system or its policy refused one (ENOTSUP, EPERM,
             // EACCES): the new file cannot stand for the old one
  Unlisted,  // the old file's attributes could not be listed for another
             // reason than ENOTSUP (listErr says which): nothing was done
};

// Gives the file open as to every extended attribute that the file open as
// from holds (flistxattr, fgetxattr, fsetxattr), system.posix_acl_access,
// the ACL, among them; to's path is for messages. An attribute to already
// holds with the same value is left alone (a security label its directory
// or the policy gave it); one that to holds and from lacks (an ACL to
// inherited from its directory's default ACL) is removed. Never copied and
// never removed, since no copy keeps them: security.ima and security.evm
// (the kernel's, made for the bytes) and security.capability (a write drops
// it). A file whose attributes cannot be listed (ENOTSUP) holds none; one
// whose listing fails otherwise is left for the caller to judge (an rclone
// mount answers EIO). What a run may not list (trusted.* without privilege)
// it cannot keep. Errors: "getxattr <path>: <reason>", "setxattr <path>:
// <reason>", "removexattr <path>: <reason>".
Result<Carried> CarryExtendedAttributes(int from, int to, const Place& toPlace, int& listErr);
