// Helpers shared by the tests: a temporary directory per test, files built
// from bytes, cryptomen file images built by hand, standard output captured
// at the descriptor, and the one way to run a child process: in a process
// group of its own, within a time limit, signalled or killed with all it
// started.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <vector>

#include <sys/types.h>

namespace testutil {

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it
// when the test ends.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return path_; }
  // Path() + "/" + name.
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void WriteFile(const std::string& path, const std::string& bytes);
// The whole file, or "<missing>" when it cannot be read.
std::string ReadFile(const std::string& path);
bool Exists(const std::string& path);
void MakeDir(const std::string& path);
// Writes an executable file (a script with its #! line).
void WriteExecutable(const std::string& path, const std::string& text);

// The 100-byte image of a cryptomen file, put together byte by byte at the
// offsets of the layout table in src/cryptomendata.h. What a test compares
// the program's records with is built here, never by the program's writer.
class RecordImage {
 public:
  // Every byte `fill`.
  explicit RecordImage(uint8_t fill = 0) : bytes_(100, static_cast<char>(fill)) {}

  // The values from offset on.
  RecordImage& At(size_t offset, std::initializer_list<uint8_t> values);
  RecordImage& At(size_t offset, std::span<const uint8_t> values);
  // count bytes of value from offset on.
  RecordImage& Fill(size_t offset, size_t count, uint8_t value);
  // The eight bytes of value from offset on, least significant first.
  RecordImage& Int64At(size_t offset, int64_t value);

  const std::string& Bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

// A record whose every byte is `fill` but the last, the action code.
std::string RecordWithAction(uint8_t action, uint8_t fill = 0);

// 32 salt bytes counting up from first, so that a salt copied to the wrong
// place or cut short shows.
std::array<uint8_t, 32> SaltFrom(uint8_t first);

// Captures everything written to file descriptor 1 between construction and
// Finish(), client programs' output included.
class StdoutCapture {
 public:
  StdoutCapture();
  ~StdoutCapture();
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;

  std::string Finish();

 private:
  int savedFd_ = -1;
  std::string tempPath_;
};

// The text with every occurrence of from replaced by to, left to right.
std::string ReplaceAll(std::string text, const std::string& from, const std::string& to);

// How a child ended.
struct Ended {
  int exitStatus = -1;    // its exit status, -1 when a signal ended it
  int signal = 0;         // the signal that ended it, 0 when it exited
  bool timedOut = false;  // it outlived its time limit and was killed
  std::string out;        // its standard output
  std::string err;        // its standard error
};

// argv[0] (a path) started in directory cwd (empty: ours) with our environment, standard input from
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

// Runs argv to its end within seconds, in directory cwd (empty: ours).
Ended RunBounded(const std::vector<std::string>& argv, double seconds = 20, const std::string& cwd = "");

// PATH set to the value given for one scope, and put back as it was. A
// test that looks a client up by name sets its own, so that what it finds
// or misses does not depend on the build machine's PATH: a directory there
// that the user cannot search turns a missing client's "No such file or
// directory" into "Permission denied".
class ScopedPath {
 public:
  explicit ScopedPath(const std::string& path);
  ~ScopedPath();
  ScopedPath(const ScopedPath&) = delete;
  ScopedPath& operator=(const ScopedPath&) = delete;

 private:
  bool hadPath_ = false;
  std::string oldPath_;
};

// The full path of an executable found on PATH, or "".
std::string FindOnPath(const std::string& name);

// The file at path made one that no open for writing takes, root or not,
// while the object lives: immutable (chattr +i) for root, which the mode
// does not stop, else read-only by its mode. Failure() tells why it could
// not be made so, else is "".
class UnwritableFile {
 public:
  explicit UnwritableFile(std::string path);
  ~UnwritableFile();
  UnwritableFile(const UnwritableFile&) = delete;
  UnwritableFile& operator=(const UnwritableFile&) = delete;

  const std::string& Failure() const { return failure_; }

 private:
  std::string path_;
  std::string failure_;
  bool immutable_ = false;
};

}  // namespace testutil
