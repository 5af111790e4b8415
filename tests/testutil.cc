/*
 * Gives the tests real files, descriptors and processes to work on. Child starts a program with
 * its output going to files in a TempDir; Wait and KillGroup collect its wait status and pass it
 * to Child::Finish, which reads those files back into an Ended. RunBounded wraps this for a single
 * run, and UnwritableFile runs chattr through it. StdoutCapture and ScopedPath change state of the
 * whole process, descriptor 1 and the environment, and put it back in their destructors, so
 * overlapping scopes of one kind must end in reverse order.
 */
#include "testutil.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

// Passed to posix_spawn, so a PATH set by ScopedPath before the start reaches the child.
extern char** environ;

namespace testutil {

namespace {

std::string TempBase() {
  const char* tmp = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset; otherwise the patterns would name entries in the root
  // directory.
  return (tmp != nullptr && *tmp != '\0') ? tmp : "/tmp";
}

}  // namespace

TempDir::TempDir() {
  std::string pattern = TempBase() + "/zu-test-XXXXXX";
  // mkdtemp overwrites the X's in place, so pattern holds the real name only after the call.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // With an error_code the filesystem calls report failure instead of throwing, which a destructor
  // must not do.
  std::error_code ec;
  // A test may leave read-only directories behind; make them writable first.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // The iterator enters a directory only on the next increment, so rights added here let the
    // walk go down into it.
    if (it->is_directory(ec)) std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                                           std::filesystem::perm_options::add, ec);
  }
  std::filesystem::remove_all(path_, ec);
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "<missing>";
  std::ostringstream buf;
  // For an empty file this sets buf's failbit, but str() still gives "".
  buf << in.rdbuf();
  return buf.str();
}

bool Exists(const std::string& path) {
  struct stat st;
  // lstat does not follow links, so a dangling symlink counts as existing.
  return ::lstat(path.c_str(), &st) == 0;
}

void MakeDir(const std::string& path) {
  if (::mkdir(path.c_str(), 0777) != 0) throw std::runtime_error("cannot mkdir " + path);
}

void WriteExecutable(const std::string& path, const std::string& text) {
  WriteFile(path, text);
  if (::chmod(path.c_str(), 0755) != 0) throw std::runtime_error("cannot chmod " + path);
}

RecordImage& RecordImage::At(size_t offset, std::initializer_list<uint8_t> values) {
  return At(offset, std::span<const uint8_t>(values.begin(), values.size()));
}

RecordImage& RecordImage::At(size_t offset, std::span<const uint8_t> values) {
  // at() throws std::out_of_range past byte 99 rather than growing the image.
  for (uint8_t v : values) bytes_.at(offset++) = static_cast<char>(v);
  return *this;
}

RecordImage& RecordImage::Fill(size_t offset, size_t count, uint8_t value) {
  for (size_t i = 0; i < count; ++i) bytes_.at(offset + i) = static_cast<char>(value);
  return *this;
}

RecordImage& RecordImage::Int64At(size_t offset, int64_t value) {
  const uint64_t bits = static_cast<uint64_t>(value);
  // 258 (0x0102) is stored as 02 01 and six zero bytes; -1, through the unsigned cast, as eight FF
  // bytes.
  for (size_t i = 0; i < 8; ++i) bytes_.at(offset + i) = static_cast<char>((bits >> (8 * i)) & 0xFF);
  return *this;
}

std::string RecordWithAction(uint8_t action, uint8_t fill) { return RecordImage(fill).At(99, {action}).Bytes(); }

std::array<uint8_t, 32> SaltFrom(uint8_t first) {
  std::array<uint8_t, 32> salt{};
  // The sum wraps at 256: from 250 the bytes run 250 to 255, then 0 to 25.
  for (size_t i = 0; i < salt.size(); ++i) salt[i] = static_cast<uint8_t>(first + i);
  return salt;
}

StdoutCapture::StdoutCapture() {
  std::string pattern = TempBase() + "/zu-stdout-XXXXXX";
  int fd = ::mkstemp(pattern.data());
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  tempPath_ = pattern;
  // Keeps the original standard output open, so that Finish can put it back on descriptor 1.
  savedFd_ = ::dup(STDOUT_FILENO);
  ::dup2(fd, STDOUT_FILENO);
  ::close(fd);
}

StdoutCapture::~StdoutCapture() { Finish(); }

std::string StdoutCapture::Finish() {
  // Only the first call returns the text; a later one, the destructor's included, finds -1 and
  // does nothing.
  if (savedFd_ < 0) return "";
  ::dup2(savedFd_, STDOUT_FILENO);
  ::close(savedFd_);
  savedFd_ = -1;
  std::string text = ReadFile(tempPath_);
  ::unlink(tempPath_.c_str());
  return text;
}

std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
  // The search resumes after the inserted text, so a replacement containing from is not replaced
  // again: "aa" with "a" to "aa" gives "aaaa" and stops.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

namespace {

// Reaps whatever is left of the group: after a SIGKILL to all of it, every
// member ends at once; the ones the leader started are ours to reap.
void ReapGroup(pid_t pgid) {
  int status = 0;
  // A negative pid waits for any child in that group; the loop ends when waitpid fails with
  // ECHILD, none being left.
  while (::waitpid(-pgid, &status, 0) > 0 || errno == EINTR) {
  }
}

}  // namespace

Child::Child(const std::vector<std::string>& argv, const std::string& cwd) {
  // Clients orphaned by a killed leader come to us, not to init, so that we
  // can wait until they are gone.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, (outDir_ / "stdout").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, (outDir_ / "stderr").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // File actions run in order, so the output files are opened before the move and a relative
  // TMPDIR still resolves from our directory.
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Group 0 makes the child's pid its group id, which is why -pid_ addresses the whole group
  // later.
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t defaults;
  sigemptyset(&defaults);
  // Ignored signals stay ignored across exec, so a test that ignores one would otherwise pass that
  // on.
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGPIPE, SIGXFSZ}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  sigset_t noneBlocked;
  sigemptyset(&noneBlocked);
  posix_spawnattr_setsigmask(&attr, &noneBlocked);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  int rc = ::posix_spawn(&pid_, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number. After this throw ~Child does not run, but outDir_ is
  // still removed.
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
}

Child::~Child() {
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGKILL);
  if (!reaped_) {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  ReapGroup(pid_);
}

void Child::Signal(int sig) const { ::kill(pid_, sig); }

Ended Child::Wait(double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  int status = 0;
  for (;;) {
    pid_t got = ::waitpid(pid_, &status, WNOHANG);
    if (got == pid_) return Finish(status, false);
    if (got < 0 && errno != EINTR) throw std::runtime_error("waitpid failed");
    // Checked after the poll, so even a limit of 0 looks at the child once.
    if (std::chrono::steady_clock::now() >= deadline) break;
    ::usleep(1000);
  }
  ::kill(-pid_, SIGKILL);
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  ReapGroup(pid_);
  // The child may exit by itself just before the kill; timedOut is still true, beside its own exit
  // status.
  return Finish(status, true);
}

Ended Child::KillGroup() {
  ::kill(-pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  ReapGroup(pid_);
  return Finish(status, false);
}

Ended Child::Finish(int status, bool timedOut) {
  reaped_ = true;
  Ended ended;
  // Exit 3 gives exitStatus 3 and signal 0; a SIGKILL gives -1 and 9.
  ended.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  ended.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  ended.timedOut = timedOut;
  ended.out = ReadFile(outDir_ / "stdout");
  ended.err = ReadFile(outDir_ / "stderr");
  return ended;
}

Ended RunBounded(const std::vector<std::string>& argv, double seconds, const std::string& cwd) {
  Child child(argv, cwd);
  // The result is complete before child is destroyed, which kills whatever the program left
  // running in its group.
  return child.Wait(seconds);
}

ScopedPath::ScopedPath(const std::string& path) {
  const char* old = std::getenv("PATH");
  hadPath_ = old != nullptr;
  // Copied, since setenv may invalidate the pointer from getenv; hadPath_ tells an unset PATH from
  // an empty one.
  if (hadPath_) oldPath_ = old;
  ::setenv("PATH", path.c_str(), 1);
}

ScopedPath::~ScopedPath() {
  if (hadPath_) {
    ::setenv("PATH", oldPath_.c_str(), 1);
  } else {
    ::unsetenv("PATH");
  }
}

std::string FindOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  size_t start = 0;
  for (;;) {
    size_t colon = dirs.find(':', start);
    std::string dir = dirs.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    // An empty entry means the current directory: "/usr/bin::/bin" tries "./name" second.
    std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string::npos) return "";
    start = colon + 1;
  }
}
UnwritableFile::UnwritableFile(std::string path) : path_(std::move(path)) {
  if (::geteuid() != 0) {
    if (::chmod(path_.c_str(), 0444) != 0) failure_ = "chmod " + path_ + ": " + std::strerror(errno);
    return;
  }
  // Child starts argv[0] without a PATH search, so the full path is needed.
  const std::string chattr = FindOnPath("chattr");
  if (chattr.empty()) {
    failure_ = "chattr is not installed";
    return;
  }
  Ended set = RunBounded({chattr, "+i", path_});
  if (set.exitStatus != 0) {
    failure_ = "chattr +i cannot be set here: " + set.err;
    return;
  }
  immutable_ = true;
}

UnwritableFile::~UnwritableFile() {
  // Even root cannot delete an immutable file, so this must run before the file's TempDir is
  // destroyed, and with chattr still on PATH.
  if (immutable_) (void)RunBounded({FindOnPath("chattr"), "-i", path_});
}

}  // namespace testutil
