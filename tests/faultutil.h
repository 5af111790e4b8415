// What the fault tests need beyond testutil: a child run in a process group
// of its own that can be signalled, killed with everything it started, or
// cut off after a time limit; a directory tree by kind and bytes that never
// opens what is not a regular file; a program looked up on PATH; a small
// tmpfs that goes away with the test process whatever happens; and the
// syntax file of a stand-in client.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "testutil.h"

namespace faultutil {

// How a child ended.
struct Ended {
  int exitStatus = -1;    // its exit status, -1 when a signal ended it
  int signal = 0;         // the signal that ended it, 0 when it exited
  bool timedOut = false;  // it outlived its time limit and was killed
  std::string out;        // its standard output
  std::string err;        // its standard error
};

// argv[0] (a path) started with our environment, standard input from
// /dev/null and standard output and error into files, as the leader of a new
// process group, which the clients it starts join. Everything the child
// leaves behind when it dies is reaped by this process (a child subreaper),
// so that a killed group is known to be gone.
class Child {
 public:
  explicit Child(const std::vector<std::string>& argv, const std::string& cwd = "");
  // A child still running is killed with its group.
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t Pid() const { return pid_; }
  // Sends sig to the child alone.
  void Signal(int sig) const;
  // Waits at most seconds for the child to end; past that its group is
  // killed (timedOut). Every member of the group is reaped before it returns.
  Ended Wait(double seconds);
  // SIGKILL to the whole group at once, as a crash would end it; every
  // member reaped.
  Ended KillGroup();

 private:
  Ended Finish(int status, bool timedOut);

  testutil::TempDir outDir_;
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// Runs argv to its end within seconds.
Ended RunBounded(const std::vector<std::string>& argv, double seconds = 20);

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
// beside the end of a whole run is set apart: in "work/", stray side copies
// of client-mode pulls, each holding what stood at its file's near path when
// a pull moved it aside (the near copy of first, or the start of the copy
// that want has there, a download cut short), and empty probe files of the
// mounted-directory check. A pull that fails after a crash does not take a
// stray back, so a near copy missing from got counts as there when a stray
// holds it. strays, when given, receives one line per entry set apart.
std::string DifferencesApartFromStrays(const Tree& got, const Tree& want, const Tree& first,
                                       std::string* strays = nullptr);

// The full path of an executable found on PATH, or "".
std::string FindOnPath(const std::string& name);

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

// A syntax file's text that names app for all three operations, with the
// templates "put <<FILEPATH>>", "get <<FILENAME>> <<DIRPATH>>" and
// "rm <<FILENAME>>".
std::string SyntaxFor(const std::string& app);

}  // namespace faultutil
