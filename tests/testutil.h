// Helpers shared by the tests: a temporary directory per test, files built
// from bytes, standard output captured at the descriptor, and a child
// process run to its end.
#pragma once

#include <string>
#include <vector>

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

struct RunOutcome {
  int exitStatus = -1;  // -1 when the child did not exit normally
  std::string out;      // its standard output
  std::string err;      // its standard error
};

// Runs argv[0] (a path) with the arguments in directory cwd (empty: ours)
// and waits for it.
RunOutcome Run(const std::vector<std::string>& argv, const std::string& cwd = "");

}  // namespace testutil
