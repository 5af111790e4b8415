// Where one harbour file's copies and record live, and the harbour run's one
// handle of the harbour directory through which every harbour entry is
// reached. Paths are plain text joined with "/" and never normalised,
// whatever the host's own separator.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "copyfile.h"
#include "cryptomendata.h"
#include "descriptors.h"
#include "error.h"

// The far copy in mounted-directory mode: mountDirPath + "/" + cryptomenStr.
std::string MountedFarCopyPath(const std::string& mountDirPath, const std::string& cryptomenStr);

// The names a client-mode pull tries, in turn, for the directory of its
// own that its download lands in: "Zurozoz-uvidur-download", then
// "Zurozoz-uvidur-download.1", ".2" and so on for attempt 1, 2, ... Never a
// "." first, so the run never takes one for a record, and far short of 255
// bytes, so that it and a record's name for it fit every file system.
std::string DownloadDirName(int attempt);

// The names a mounted copy over an existing copy writes the new copy under
// before it renames it into place, in the directory of the copy it
// replaces: cryptomenStr + ".push-new" in the mounted directory,
// cryptomenStr + ".pull-new" in the harbour, then + ".push-new.1",
// ".push-new.2" and so on for attempt 1, 2, ... A new-copy name never
// begins with "." (a harbour name may: "_" goes in front of it then), so
// the run never takes one for a record, and it never passes 254 bytes, so
// that it and the name of a record for it fit the 255 bytes of the usual
// file systems: a long harbour name is cut short, at a character boundary
// where it is UTF-8, else at the byte limit.
std::string PushNewName(const std::string& cryptomenStr, int attempt);
std::string PullNewName(const std::string& cryptomenStr, int attempt);

// The harbour directory as a run holds it: its path, and a descriptor of it
// opened once, relative to which every harbour entry is read, written,
// looked at, removed and moved. So the path is walked once, and a harbour
// renamed during the run is still the one directory for all of them.
// Nothing else in the program knows which paths lie in the harbour.
class Harbour {
 public:
  // "open <path>: <reason>" when the directory cannot be held.
  static Result<Harbour> Open(const std::string& workDirPath);

  // The path as the front end passed it: for messages, and for clients.
  const std::string& Path() const { return *workDirPath_; }
  // The directory itself, for its listing.
  Place Itself() const { return Place::DirectoryItself(dir_.Get(), workDirPath_.get()); }
  // Any entry of the harbour by its name: workDirPath + "/" + name. Places
  // live no longer than the handle.
  Place Entry(std::string name) const { return Place::InDirectory(dir_.Get(), workDirPath_.get(), std::move(name)); }
  // The harbour file's near copy, at workDirPath + "/" + cryptomenStr, and
  // its record, at workDirPath + "/." + cryptomenStr.
  Place NearCopy(const std::string& cryptomenStr) const { return Entry(cryptomenStr); }
  Place Record(const std::string& cryptomenStr) const;

  // Flushes the harbour directory itself, so that names made, renamed or
  // removed in it reach stable storage before a record claims them
  // ("flush <path>: <reason>"). The directory is opened for reading once,
  // on first need, and held for the run.
  Error Flush();
  // The harbour directory opened for reading (O_RDONLY | O_DIRECTORY), held
  // for the run from its first use: what a directory flush or a lock needs.
  Result<int> Readable();

  // Opens the mounted directory at mountDirPath for reading and holds it
  // for the run's flushes of it, before the first action that will flush
  // it. A directory that may not be read (EACCES: -wx) can never be
  // flushed, and every such action would copy or remove and then fail: that
  // is the error ("open <path>: Permission denied"), and it stops the run
  // (Error::StoppingTheRun), as it does where a flush is the first to open
  // it (an action that Velkora set after the first pass). Any other failure
  // leaves the directory to the first flush, which opens it and fails with
  // its own error.
  Error OpenMountedDirForFlushes(const std::string& mountDirPath);

  // Flushes the mounted directory at mountDirPath, as Flush does the
  // harbour, after a push has copied copiedSize bytes to its far copy
  // cryptomenStr (FlushMountedDir), or after its far copy has been removed
  // or found gone (FlushMountedDirAfterRemoval). The directory is held open
  // for the run from OpenMountedDirForFlushes or the first flush, so that a flush
  // costs one call a file. A held descriptor that has died under the run
  // (ENOTCONN: a FUSE daemon gone and mounted again; ESTALE: an NFS
  // directory handle gone stale; ENODEV) is replaced once a flush by the
  // directory its path now names, and that one is flushed; a second failure
  // is the flush's error. Where the path now names another directory than
  // the one held (a remount), the flush vouches only for what that one
  // shows: the far copy standing there as a regular file of the bytes
  // copied, or, after a removal, nothing standing at its name; else the
  // flush fails ("flush <path>: mounted anew without \"<name>\" as copied",
  // "... mounted anew with \"<name>\" still there"). EIO is never taken for
  // a dead descriptor: Linux reports a failed writeback once, and a flush
  // through a new descriptor could then succeed over lost data.
  Error FlushMountedDir(const std::string& mountDirPath, const std::string& cryptomenStr, int64_t copiedSize);
  Error FlushMountedDirAfterRemoval(const std::string& mountDirPath, const std::string& cryptomenStr);

 private:
  Harbour(const std::string& workDirPath, int dir)
      : workDirPath_(std::make_unique<const std::string>(workDirPath)), dir_(dir) {}

  // Where the handle's Places find the path, wherever the handle moves.
  std::unique_ptr<const std::string> workDirPath_;
  FileDescriptor dir_;
  // The harbour and the mounted directory opened for reading, from their
  // first use on.
  FileDescriptor readable_;
  std::string mountedDirPath_;
  FileDescriptor mountedDir_;
  // The directory mountedDir_ was opened on, to tell a remount.
  FileIdentity mountedDirIdentity_;

  // The mounted directory at mountDirPath opened for reading and held, in
  // place of any other held so far; failure is the errno of a failure.
  Error HoldMountedDir(const std::string& mountDirPath, int& failure);
  // Both flushes of the mounted directory: a far copy of copiedSize bytes,
  // or none (a removal) where copiedSize is empty.
  Error FlushMountedDirFor(const std::string& mountDirPath, const std::string& cryptomenStr,
                           std::optional<int64_t> copiedSize);
  // The mounted directory opened anew by its path and held, in place of the
  // descriptor held so far; the value tells whether it is another directory.
  Result<bool> ReopenMountedDir();
};

// The names under which a mounted push (push true: in the mounted
// directory) or pull (in the harbour) writes the new copy beside the copy it
// replaces, for CopyFile: PushNewName or PullNewName of the file, attempt
// after attempt, passing over every name that a harbour record claims (the
// name of a harbour file, whether or not its copies stand), so that a new
// copy never stands at another file's near or far path; none after 100
// attempts, or once a record's name would be too long.
NewCopyName NewCopyNames(const Harbour& harbour, const std::string& cryptomenStr, bool push);
