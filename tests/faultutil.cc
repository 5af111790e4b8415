/*
 * Records directory trees as maps from path to content, compares two of them, and prepares the
 * mounts and strace command lines that fault tests run under. A test takes a tree before and after
 * a run and gets their differences as text, if wanted with the remains of a killed run erased
 * first. The mount classes do their work in the constructor and keep any reason for failing as a
 * string; the destructor undoes only a mount that was made. The strace helpers only build argument
 * lists, apart from one probe run.
 */
#include "faultutil.h"

#include "harbour.h"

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

// The iterator does not follow links to directories, so a link is one entry and cannot lead the
// walk out of root or round in a loop. A root that cannot be opened gives an empty tree, not an
// exception.
Tree TreeOf(const std::string& root) {
  namespace fs = std::filesystem;
  Tree tree;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string rel = it->path().lexically_relative(root).string();
    // The status of the entry itself, not of a link's target. The kind must be known before
    // anything is read: opening a fifo to read would wait for a writer.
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

// The subdirectory itself gets no entry, so an empty one and a missing one both add nothing.
Tree TreeOf(const std::string& root, const std::vector<std::string>& subdirs) {
  Tree tree;
  for (const std::string& sub : subdirs) {
    for (const auto& [path, bytes] : TreeOf(root + "/" + sub)) tree[sub + "/" + path] = bytes;
  }
  return tree;
}

// Two passes: over want for missing and changed entries, then over got for extra ones only, so
// that no path is told twice. Within each pass the lines come in path order, as the map keeps it.
std::string Differences(const Tree& got, const Tree& want) {
  // Short text as it is, a record in hex, anything longer by its size.
  auto brief = [](const std::string& bytes) {
    bool printable = true;
    for (unsigned char c : bytes) printable = printable && c >= 0x20 && c < 0x7F;
    // Empty content shows as a pair of quotes. A printable text of 61 bytes no longer fits here
    // and comes out as 122 hex digits; from 129 bytes on only the size is told.
    if (printable && bytes.size() <= 60) return "\"" + bytes + "\"";
    if (bytes.size() > 128) return std::to_string(bytes.size()) + " bytes";
    std::string hex;
    for (unsigned char c : bytes) {
      static const char kDigits[] = "0123456789abcdef";
      // The high half first: 0x3f gives "3f". The bytes are taken as unsigned, since a negative
      // char would index before the table.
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

// Strays are erased from a copy of got, and the rest goes through Differences, so whatever does
// not qualify as a stray still shows as extra. The lines are appended to strays, which is not
// cleared first.
std::string DifferencesApartFromStrays(const Tree& got, const Tree& want, const Tree& first, std::string* strays) {
  const std::string work = "work/";
  // The harbour names of first: its near copies and the names its records
  // stand for.
  std::vector<std::string> names;
  for (const auto& [path, bytes] : first) {
    if (path.compare(0, work.size(), work) != 0) continue;
    std::string name = path.substr(work.size());
    // Only entries directly in "work/" give names. "work/photo" and "work/.photo" both give
    // "photo"; the repeat does no harm, as it only repeats a search.
    if (name.empty() || name.find('/') != std::string::npos) continue;
    if (name[0] == '.') name.erase(0, 1);
    if (!name.empty()) names.push_back(name);
  }
  // A null pointer means no such entry, which an empty file must not be mistaken for.
  auto bytesAt = [](const Tree& tree, const std::string& path) -> const std::string* {
    auto at = tree.find(path);
    return at == tree.end() ? nullptr : &at->second;
  };
  Tree adjusted = got;
  // A new copy that a kill left beside the copy it was to replace.
  auto isNewCopyStray = [&](const std::string& path, const std::string& bytes) {
    for (const std::string& side : {std::string("work/"), std::string("mount/")}) {
      if (path.compare(0, side.size(), side) != 0) continue;
      const std::string entry = path.substr(side.size());
      for (const std::string& name : names) {
        for (int attempt = 0; attempt < 100; ++attempt) {
          const std::string newName = side == work ? PullNewName(name, attempt) : PushNewName(name, attempt);
          if (newName != entry) continue;
          const std::string* done = bytesAt(want, side + name);
          // A stray must be absent from want and hold a beginning of the finished copy: with
          // "abcdef" finished, "abc" and an empty file pass, "abx" and anything longer than the
          // copy do not.
          return !bytesAt(want, path) && done != nullptr && done->compare(0, bytes.size(), bytes) == 0;
        }
      }
    }
    return false;
  };
  for (const auto& [path, bytes] : got) {
    if (isNewCopyStray(path, bytes)) {
      adjusted.erase(path);
      if (strays != nullptr) *strays += "new copy " + path + "\n";
      continue;
    }
    if (path.compare(0, work.size(), work) != 0 || bytesAt(want, path)) continue;
    // A download directory, or what the client had written into it.
    const std::string entry = path.substr(work.size());
    const size_t slash = entry.find('/');
    // For "work/D/photo", where D is a download directory's name, entry is "D/photo", top is "D",
    // and the content is held against want's "work/photo". Without a slash, top is the whole
    // entry.
    const std::string top = entry.substr(0, slash);
    bool isDownloadDir = false;
    for (int attempt = 0; attempt < 100 && !isDownloadDir; ++attempt) isDownloadDir = DownloadDirName(attempt) == top;
    if (!isDownloadDir) continue;
    if (slash == std::string::npos) {
      // A file that merely bears a download directory's name is no stray.
      if (bytes != "<dir>") continue;
    } else {
      const std::string* done = bytesAt(want, work + entry.substr(slash + 1));
      if (done == nullptr || done->compare(0, bytes.size(), bytes) != 0) continue;
    }
    adjusted.erase(path);
    if (strays != nullptr) *strays += "download directory " + path + "\n";
  }
  return Differences(adjusted, want);
}


namespace {

// A mount namespace of this process's own, its mounts private: what is
// mounted then is seen by us and our children only, and cannot outlive this
// process. The value tells why not, or is "".
std::string EnterPrivateMountNamespace() {
  if (::unshare(CLONE_NEWNS) != 0) return std::string("cannot make a mount namespace: ") + std::strerror(errno);
  // A new namespace inherits how its mounts propagate, and a shared one would pass our mounts back
  // to the rest of the system. This has to come before the first mount, and MS_REC takes in the
  // mounts below "/".
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return std::string("cannot make mounts private: ") + std::strerror(errno);
  }
  return "";
}

}  // namespace

Tmpfs::Tmpfs(const std::string& path, int sizeKiB) : path_(path) {
  failure_ = EnterPrivateMountNamespace();
  if (!failure_.empty()) return;
  const std::string options = "size=" + std::to_string(sizeKiB) + "k";
  if (::mount("tmpfs", path.c_str(), "tmpfs", 0, options.c_str()) != 0) {
    failure_ = "cannot mount a tmpfs on " + path + ": " + std::strerror(errno);
  }
}

Tmpfs::~Tmpfs() {
  // Nothing is unmounted after a failure, as that could take away a mount that is not ours.
  // MNT_DETACH lets the unmount succeed while files on it are still open.
  if (failure_.empty()) ::umount2(path_.c_str(), MNT_DETACH);
}

// Throws where the constructor would only record a failure. The kernel refuses a size below what
// the files already take up.
void Tmpfs::Resize(int sizeKiB) const {
  const std::string options = "size=" + std::to_string(sizeKiB) + "k";
  if (::mount("tmpfs", path_.c_str(), "tmpfs", MS_REMOUNT, options.c_str()) != 0) {
    throw std::runtime_error("cannot resize the tmpfs on " + path_ + ": " + std::strerror(errno));
  }
}

BindMount::BindMount(const std::string& source, const std::string& path) : path_(path) {
  failure_ = EnterPrivateMountNamespace();
  if (!failure_.empty()) return;
  // A bind mount needs no file system type, hence the null.
  if (::mount(source.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    failure_ = "cannot bind " + source + " on " + path + ": " + std::strerror(errno);
  }
}

BindMount::~BindMount() {
  if (failure_.empty()) ::umount2(path_.c_str(), MNT_DETACH);
}

// Only far and the program paths are filled in here; the <<...>> marks stay in the text. With far
// "/c" the upload command reads "<<FILEPATH>> /c/". far goes in unescaped, so it must hold no
// quote or backslash.
std::string CpRmSyntax(const std::string& far) {
  return "{\"UploadAppName\": \"" + testutil::FindOnPath("cp") + "\", \"DownloadAppName\": \"" +
         testutil::FindOnPath("cp") + "\", \"RemoveAppName\": \"" + testutil::FindOnPath("rm") +
         "\", \"UploadCmd\": \"<<FILEPATH>> " + far + "/\", \"DownloadCmd\": \"" + far +
         "/<<FILENAME>> <<DIRPATH>>/<<FILENAME>>\", \"RemoveCmd\": \"-f " + far + "/<<FILENAME>>\"}";
}

std::string StraceUnusable() {
  const std::string strace = testutil::FindOnPath("strace");
  if (strace.empty()) return "strace is not installed";
  // Being installed is not enough, since a system may forbid ptrace: a trivial program is traced
  // to find out.
  testutil::Ended probe = testutil::RunBounded({strace, "-o", "/dev/null", "/bin/true"});
  if (probe.exitStatus != 0) return "strace cannot trace here: " + probe.err;
  return "";
}

std::vector<std::string> UnderStrace(const std::string& calls, const std::vector<std::string>& injections,
                                     const std::vector<std::string>& program, const std::string& path,
                                     Traced traced) {
  // An empty path must become an empty list, not a list of one empty name: without -P, strace acts
  // on the calls whatever they touch.
  return UnderStrace(calls, injections, program, path.empty() ? std::vector<std::string>{} : std::vector{path},
                     traced);
}

std::vector<std::string> HarbourEntry(const std::string& path) {
  // "/h/.f" gives "/h/.f" and ".f". Without a slash, rfind's npos plus 1 wraps to 0 and both names
  // are the whole path.
  return {path, path.substr(path.rfind('/') + 1)};
}

std::vector<std::string> UnderStrace(const std::string& calls, const std::vector<std::string>& injections,
                                     const std::vector<std::string>& program, const std::vector<std::string>& paths,
                                     Traced traced, const std::string& log) {
  // A sanitizer build's leak check cannot work under ptrace, and would end
  // the run with status 1: it is switched off there.
  std::vector<std::string> argv{testutil::FindOnPath("strace"), "-o", log, "-qq", "-E",
                                "ASAN_OPTIONS=detect_leaks=0"};
  if (traced == Traced::WithClients) argv.push_back("-f");
  for (const std::string& path : paths) {
    argv.push_back("-P");
    argv.push_back(path);
  }
  argv.push_back("-e");
  argv.push_back("trace=" + calls);
  for (const std::string& injection : injections) {
    argv.push_back("-e");
    argv.push_back(injection);
  }
  // The program comes last, because strace takes the first argument that is no option as the
  // command and the rest as its arguments.
  argv.insert(argv.end(), program.begin(), program.end());
  return argv;
}

Bindfs::Bindfs(const std::string& backing, const std::string& path, const std::vector<std::string>& options)
    : path_(path) {
  const std::string bindfs = testutil::FindOnPath("bindfs");
  if (bindfs.empty()) {
    failure_ = "bindfs is not installed";
    return;
  }
  if (::access("/dev/fuse", R_OK | W_OK) != 0) {
    failure_ = "no /dev/fuse to mount bindfs on";
    return;
  }
  struct stat below;
  // The backing directory's device number is kept to recognise the mount by, further down.
  if (::stat(backing.c_str(), &below) != 0) {
    failure_ = "no directory " + backing;
    return;
  }
  std::vector<std::string> argv{bindfs, "--no-allow-other"};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back(backing);
  argv.push_back(path);
  testutil::Ended ran = testutil::RunBounded(argv);
  if (ran.exitStatus != 0) {
    failure_ = "bindfs cannot mount here: " + ran.err;
    return;
  }
  // Set before the wait, so that a mount that does not come up in time is still unmounted by the
  // destructor, although failure_ is then set too.
  mounted_ = true;
  // Up to 100 looks, 100 ms apart, so about ten seconds. The mount counts as up once path shows
  // another device than the backing directory.
  for (int wait = 0; wait < 100; ++wait) {
    struct stat mount;
    if (::stat(path.c_str(), &mount) == 0 && mount.st_dev != below.st_dev) return;
    ::usleep(100 * 1000);
  }
  failure_ = "the bindfs mount on " + path + " did not come up";
}

Bindfs::~Bindfs() {
  if (!mounted_) return;
  const std::string fusermount = testutil::FindOnPath("fusermount");
  // fusermount works without root but fails while the mount is busy; the lazy umount is the
  // fallback. Its result is dropped, as a destructor has nobody to report to.
  if (fusermount.empty() || testutil::RunBounded({fusermount, "-u", path_}).exitStatus != 0) {
    (void)testutil::RunBounded({"/bin/umount", "-l", path_});
  }
}

}  // namespace faultutil
