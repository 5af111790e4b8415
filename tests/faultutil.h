// What the fault tests need beyond testutil: a directory tree by kind and
// bytes that never opens what is not a regular file, its differences, with
// or without what an interrupted run may leave behind, and a small tmpfs
// or a bind mount that goes away with the test process whatever happens.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "testutil.h"

namespace faultutil {

// Every entry under root, by its path relative to root: a regular file's
// bytes, else "<dir>", "<fifo>", "<socket>", "<device>" or "<link> target".
using Tree = std::map<std::string, std::string>;
Tree TreeOf(const std::string& root);
// The entries of the named subdirectories of root, by their paths relative
// to root ("work/name").
Tree TreeOf(const std::string& root, const std::vector<std::string>& subdirs);
// The entries in which got differs from want, one line each ("" when none),
// so that a failure shows what differs and not two whole trees.
std::string Differences(const Tree& got, const Tree& want);

// Differences between got and want once what an interrupted run may leave
// beside the end of a whole run is set apart: in "work/", the download
// directories of client-mode pulls that a kill left, each empty or holding
// the start of the copy that want has at its file's near path, under its
// name (a download cut short); and the new copies of mounted copies over an
// existing copy that a kill left beside it, under their own names: in
// "work/" a pull's, in "mount/" a push's, each holding the start of the
// copy that want has at its file's path. strays, when given, receives one
// line per entry set apart.
std::string DifferencesApartFromStrays(const Tree& got, const Tree& want, const Tree& first,
                                       std::string* strays = nullptr);

// A tmpfs of sizeKiB mounted on the existing directory path. It lives in a
// mount namespace of this process's own (inherited by its children), so it
// vanishes when the process ends, however it ends; it is unmounted when the
// object goes. Failure() tells why nothing could be mounted, else is "".
class Tmpfs {
 public:
  Tmpfs(const std::string& path, int sizeKiB);
  ~Tmpfs();
  Tmpfs(const Tmpfs&) = delete;
  Tmpfs& operator=(const Tmpfs&) = delete;

  const std::string& Failure() const { return failure_; }
  // Grows or shrinks the file system in place, keeping its files.
  void Resize(int sizeKiB) const;

 private:
  std::string path_;
  std::string failure_;
};

// The directory source bound on the existing directory path, in a mount
// namespace of this process's own as Tmpfs has it; unbound when the object
// goes. Failure() tells why nothing could be bound, else is "".
class BindMount {
 public:
  BindMount(const std::string& source, const std::string& path);
  ~BindMount();
  BindMount(const BindMount&) = delete;
  BindMount& operator=(const BindMount&) = delete;

  const std::string& Failure() const { return failure_; }

 private:
  std::string path_;
  std::string failure_;
};

// A bindfs view of the existing directory backing on the existing
// directory path (a FUSE mount, which makes no unnamed file and lets a
// rename fail as the mount's options say), up before the constructor
// returns and unmounted when the object goes; options go to bindfs before
// the two paths. Failure() tells why nothing could be mounted (no bindfs,
// no /dev/fuse, a mount refused), else is "".
class Bindfs {
 public:
  Bindfs(const std::string& backing, const std::string& path, const std::vector<std::string>& options = {});
  ~Bindfs();
  Bindfs(const Bindfs&) = delete;
  Bindfs& operator=(const Bindfs&) = delete;

  const std::string& Failure() const { return failure_; }

 private:
  std::string path_;
  std::string failure_;
  bool mounted_ = false;
};

// A syntax file's text whose clients are cp and rm themselves, with no
// shell between (starting a process is most of a client-mode run), on the
// cloud directory far. A removal of a far copy that is already gone succeeds
// (rm -f), as it does in mounted-directory mode, so that a run killed
// between the removal and the write-back can complete.
std::string CpRmSyntax(const std::string& far);

// Why strace cannot trace and inject faults here, or "" when it can.
std::string StraceUnusable();

// Whose system calls strace acts on: the program alone, or the clients it
// starts as well.
enum class Traced { ProgramOnly, WithClients };

// The argv of program run under strace (its output thrown away), tracing
// calls, with each "-e inject=..." of injections; where path is given, only
// calls that touch it are acted on.
std::vector<std::string> UnderStrace(const std::string& calls, const std::vector<std::string>& injections,
                                     const std::vector<std::string>& program, const std::string& path = "",
                                     Traced traced = Traced::ProgramOnly);

// The same, acting on calls that touch any of paths. strace matches a name
// in a call as it is given, and a descriptor by the full path it leads to:
// an entry reached relative to a directory's descriptor is named twice,
// by its full path and by its bare name (HarbourEntry). The trace goes to
// the file log, when given, one line a call.
std::vector<std::string> UnderStrace(const std::string& calls, const std::vector<std::string>& injections,
                                     const std::vector<std::string>& program, const std::vector<std::string>& paths,
                                     Traced traced = Traced::ProgramOnly, const std::string& log = "/dev/null");

// The names strace knows a harbour entry by: its full path (for calls on a
// descriptor of it), and its name in the harbour (for calls relative to the
// harbour's descriptor, which the program makes for every harbour entry).
std::vector<std::string> HarbourEntry(const std::string& path);

}  // namespace faultutil
