#include "faultutil.h"

#include "harbourpaths.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>

extern char** environ;

namespace faultutil {

namespace {

// Reaps whatever is left of the group: after a SIGKILL to all of it, every
// member ends at once; the ones the leader started are ours to reap.
void ReapGroup(pid_t pgid) {
  int status = 0;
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
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t defaults;
  sigemptyset(&defaults);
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
    if (std::chrono::steady_clock::now() >= deadline) break;
    ::usleep(1000);
  }
  ::kill(-pid_, SIGKILL);
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  ReapGroup(pid_);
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
  ended.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  ended.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  ended.timedOut = timedOut;
  ended.out = testutil::ReadFile(outDir_ / "stdout");
  ended.err = testutil::ReadFile(outDir_ / "stderr");
  return ended;
}

Ended RunBounded(const std::vector<std::string>& argv, double seconds) {
  Child child(argv);
  return child.Wait(seconds);
}

Tree TreeOf(const std::string& root) {
  namespace fs = std::filesystem;
  Tree tree;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string rel = it->path().lexically_relative(root).string();
    const fs::file_status st = it->symlink_status(ec);
    switch (st.type()) {
      case fs::file_type::regular: tree[rel] = testutil::ReadFile(it->path().string()); break;
      case fs::file_type::directory: tree[rel] = "<dir>"; break;
      case fs::file_type::symlink: tree[rel] = "<link> " + fs::read_symlink(it->path(), ec).string(); break;
      case fs::file_type::fifo: tree[rel] = "<fifo>"; break;
      case fs::file_type::socket: tree[rel] = "<socket>"; break;
      default: tree[rel] = "<device>"; break;
    }
  }
  return tree;
}

Tree TreeOf(const std::string& root, const std::vector<std::string>& subdirs) {
  Tree tree;
  for (const std::string& sub : subdirs) {
    for (const auto& [path, bytes] : TreeOf(root + "/" + sub)) tree[sub + "/" + path] = bytes;
  }
  return tree;
}

std::string Differences(const Tree& got, const Tree& want) {
  // Short text as it is, a record in hex, anything longer by its size.
  auto brief = [](const std::string& bytes) {
    bool printable = true;
    for (unsigned char c : bytes) printable = printable && c >= 0x20 && c < 0x7F;
    if (printable && bytes.size() <= 60) return "\"" + bytes + "\"";
    if (bytes.size() > 128) return std::to_string(bytes.size()) + " bytes";
    std::string hex;
    for (unsigned char c : bytes) {
      static const char kDigits[] = "0123456789abcdef";
      hex += kDigits[c >> 4];
      hex += kDigits[c & 15];
    }
    return hex;
  };
  std::string lines;
  for (const auto& [path, bytes] : want) {
    auto at = got.find(path);
    if (at == got.end()) {
      lines += "missing " + path + "\n";
    } else if (at->second != bytes) {
      lines += "changed " + path + ": " + brief(at->second) + ", want " + brief(bytes) + "\n";
    }
  }
  for (const auto& [path, bytes] : got) {
    if (want.count(path) == 0) lines += "extra " + path + ": " + brief(bytes) + "\n";
  }
  return lines;
}

std::string DifferencesApartFromStrays(const Tree& got, const Tree& want, const Tree& first, std::string* strays) {
  const std::string work = "work/";
  // The harbour names of first: its near copies and the names its records
  // stand for.
  std::vector<std::string> names;
  for (const auto& [path, bytes] : first) {
    if (path.compare(0, work.size(), work) != 0) continue;
    std::string name = path.substr(work.size());
    if (name.empty() || name.find('/') != std::string::npos) continue;
    if (name[0] == '.') name.erase(0, 1);
    if (!name.empty()) names.push_back(name);
  }
  auto bytesAt = [](const Tree& tree, const std::string& path) -> const std::string* {
    auto at = tree.find(path);
    return at == tree.end() ? nullptr : &at->second;
  };
  Tree adjusted = got;
  for (const auto& [path, bytes] : got) {
    if (path.compare(0, work.size(), work) != 0) continue;
    const std::string entry = path.substr(work.size());
    if (entry.rfind("Zurozoz-uvidur-probe.", 0) == 0 && bytes.empty() && !bytesAt(want, path)) {
      adjusted.erase(path);
      if (strays != nullptr) *strays += "probe " + path + "\n";
      continue;
    }
    for (const std::string& name : names) {
      bool isSide = false;
      for (int attempt = 0; attempt < 100 && !isSide; ++attempt) isSide = PullSideName(name, attempt) == entry;
      if (!isSide || bytesAt(want, path)) continue;
      const std::string nearPath = work + name;
      const std::string* old = bytesAt(first, nearPath);
      const std::string* done = bytesAt(want, nearPath);
      const bool holdsOld = old != nullptr && bytes == *old;
      const bool holdsCutDownload = done != nullptr && done->compare(0, bytes.size(), bytes) == 0;
      if (!holdsOld && !holdsCutDownload) continue;
      adjusted.erase(path);
      if (holdsOld && done != nullptr && *done == *old && !bytesAt(adjusted, nearPath)) adjusted[nearPath] = *old;
      if (strays != nullptr) *strays += "side copy " + path + " of " + nearPath + "\n";
      break;
    }
  }
  return Differences(adjusted, want);
}

std::string FindOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  size_t start = 0;
  for (;;) {
    size_t colon = dirs.find(':', start);
    std::string dir = dirs.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string::npos) return "";
    start = colon + 1;
  }
}

Tmpfs::Tmpfs(const std::string& path, int sizeKiB) : path_(path) {
  // A namespace of our own: the mount is seen by us and our children only,
  // and cannot outlive this process.
  if (::unshare(CLONE_NEWNS) != 0) {
    failure_ = std::string("cannot make a mount namespace: ") + std::strerror(errno);
    return;
  }
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    failure_ = std::string("cannot make mounts private: ") + std::strerror(errno);
    return;
  }
  const std::string options = "size=" + std::to_string(sizeKiB) + "k";
  if (::mount("tmpfs", path.c_str(), "tmpfs", 0, options.c_str()) != 0) {
    failure_ = "cannot mount a tmpfs on " + path + ": " + std::strerror(errno);
  }
}

Tmpfs::~Tmpfs() {
  if (failure_.empty()) ::umount2(path_.c_str(), MNT_DETACH);
}

void Tmpfs::Resize(int sizeKiB) const {
  const std::string options = "size=" + std::to_string(sizeKiB) + "k";
  if (::mount("tmpfs", path_.c_str(), "tmpfs", MS_REMOUNT, options.c_str()) != 0) {
    throw std::runtime_error("cannot resize the tmpfs on " + path_ + ": " + std::strerror(errno));
  }
}

std::string SyntaxFor(const std::string& app) {
  return "{\"AppName\": \"" + app +
         "\", \"UploadCmd\": \"put <<FILEPATH>>\", \"DownloadCmd\": \"get <<FILENAME>> <<DIRPATH>>\", "
         "\"RemoveCmd\": \"rm <<FILENAME>>\"}";
}

}  // namespace faultutil
