#include "copyfile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "testutil.h"

namespace {

using testutil::Exists;
using testutil::ReadFile;
using testutil::TempDir;
using testutil::WriteFile;

// Bytes from a linear congruential generator: no period that lines up with
// any buffer or block size, so a dropped, repeated or reordered chunk shows.
std::string Pattern(size_t size) {
  std::string bytes(size, '\0');
  uint32_t state = 12345;
  for (char& byte : bytes) {
    state = state * 1103515245u + 12345u;
    byte = static_cast<char>(state >> 23);
  }
  return bytes;
}

// The text with every "<T>" replaced by the directory.
std::string ExpandDir(const std::string& text, const std::string& dir) {
  return testutil::ReplaceAll(text, "<T>", dir);
}

TEST(CopyFile, LeavesExactlyTheSourceBytes) {
  struct Case {
    const char* name;
    std::string source;
    const char* oldDestination;  // nullptr: no destination yet
  };
  const Case cases[] = {
      {"onto a longer file", "short", "a much longer old destination whose tail must go"},
      {"empty source over a file", "", "old"},
      {"empty source, new file", "", nullptr},
      {"several megabytes", Pattern(5 * 1024 * 1024 + 123), nullptr},
      {"several megabytes over a file", Pattern(3 * 1024 * 1024 + 7), "old"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriteFile(dir / "src", c.source);
    if (c.oldDestination != nullptr) WriteFile(dir / "dst", c.oldDestination);

    Copied res = CopyFile(Place(dir / "dst"), Place(dir / "src"));

    EXPECT_EQ(res.err.Text(), "");
    EXPECT_EQ(res.written, static_cast<int64_t>(c.source.size()));
    EXPECT_TRUE(ReadFile(dir / "dst") == c.source);  // no megabyte dump on failure
    EXPECT_TRUE(ReadFile(dir / "src") == c.source);
  }
}

// Each refusal must leave the destination as it was: the one case where a
// truncation would be a loss is exactly the one that must be refused.
TEST(CopyFile, RefusalsLeaveTheDestinationAlone) {
  struct Case {
    const char* src;
    const char* dst;
    const char* wantErr;  // "<T>" stands for the test's directory
    const char* wantDst;
  };
  const char* photo = "near copy of the photo";
  const Case cases[] = {
      {"missing", "new", "open <T>/missing: No such file or directory", "<missing>"},
      {"missing", "other", "open <T>/missing: No such file or directory", "other bytes"},
      {"dir", "other", "read <T>/dir: Is a directory", "other bytes"},
      {"harbour/photo.jpg", "nodir/photo.jpg", "open <T>/nodir/photo.jpg: No such file or directory",
       "<missing>"},
      {"harbour/photo.jpg", "harbour/photo.jpg",
       "copy <T>/harbour/photo.jpg to <T>/harbour/photo.jpg: same file", photo},
      // The mounted directory given is the harbour directory itself.
      {"harbour/photo.jpg", "mount/photo.jpg", "copy <T>/harbour/photo.jpg to <T>/mount/photo.jpg: same file",
       photo},
      {"mount/photo.jpg", "harbour/photo.jpg", "copy <T>/mount/photo.jpg to <T>/harbour/photo.jpg: same file",
       photo},
      {"harbour/photo.jpg", "symlink.jpg", "copy <T>/harbour/photo.jpg to <T>/symlink.jpg: same file", photo},
      {"hardlink.jpg", "harbour/photo.jpg", "copy <T>/hardlink.jpg to <T>/harbour/photo.jpg: same file",
       photo},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.src) + " -> " + c.dst);
    TempDir dir;
    testutil::MakeDir(dir / "harbour");
    testutil::MakeDir(dir / "dir");
    WriteFile(dir / "harbour/photo.jpg", photo);
    WriteFile(dir / "other", "other bytes");
    ASSERT_EQ(::symlink((dir / "harbour").c_str(), (dir / "mount").c_str()), 0);
    ASSERT_EQ(::symlink((dir / "harbour/photo.jpg").c_str(), (dir / "symlink.jpg").c_str()), 0);
    ASSERT_EQ(::link((dir / "harbour/photo.jpg").c_str(), (dir / "hardlink.jpg").c_str()), 0);

    Copied res = CopyFile(Place(dir / c.dst), Place(dir / c.src));

    EXPECT_EQ(res.err.Text(), ExpandDir(c.wantErr, dir.Path()));
    EXPECT_EQ(res.written, 0);
    EXPECT_EQ(ReadFile(dir / c.dst), c.wantDst);
    EXPECT_EQ(ReadFile(dir / "harbour/photo.jpg"), photo);
  }
}

// Over an existing file, with names for a new copy: the new copy is made
// under the first name that is free, a file that stands at a name is
// passed over untouched, and the new file takes the old one's place by a
// rename, with its permission bits, nothing left beside. No names left:
// written in place, as without names. An error from the names stops the
// copy before anything is written. Once, every copy truncated the old file.
TEST(CopyFile, OverAFileWritesBesideUnderAFreeNameAndRenames) {
  struct Case {
    const char* what;
    std::vector<std::string> names;
    bool namesFail;
    bool renamed;
  };
  const Case cases[] = {
      {"the first name free", {"dst.new"}, false, true},
      {"the first name taken", {"taken", "dst.new"}, false, true},
      {"no name left", {"taken"}, false, false},
      {"the names fail", {}, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    WriteFile(dir / "src", "new bytes");
    WriteFile(dir / "dst", "old bytes, longer than the new");
    WriteFile(dir / "taken", "someone's file");
    ASSERT_EQ(::chmod((dir / "dst").c_str(), 0640), 0);
    struct stat before;
    ASSERT_EQ(::stat((dir / "dst").c_str(), &before), 0);
    size_t next = 0;
    NewCopyName names = [&]() -> Result<std::string> {
      if (c.namesFail) return Error("names failed");
      return next < c.names.size() ? c.names[next++] : "";
    };

    Copied res = CopyFile(Place(dir / "dst"), Place(dir / "src"), {}, names);

    EXPECT_EQ(res.err.Text(), c.namesFail ? "names failed" : "");
    EXPECT_EQ(ReadFile(dir / "dst"), c.namesFail ? "old bytes, longer than the new" : "new bytes");
    EXPECT_EQ(ReadFile(dir / "taken"), "someone's file");
    EXPECT_FALSE(Exists(dir / "dst.new"));
    struct stat after;
    ASSERT_EQ(::stat((dir / "dst").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino != before.st_ino, c.renamed);
    EXPECT_EQ(after.st_mode & 07777, 0640u);
  }
}

// Files under /proc report a size of 0 and live on another file system:
// the kernel copy gives up (EXDEV, or copies nothing on older kernels), and
// the contents must still arrive.
TEST(CopyFile, FallsBackWhenTheKernelCopyGivesUp) {
  const std::string procFile = "/proc/sys/kernel/ostype";
  std::string want = ReadFile(procFile);
  ASSERT_NE(want, "<missing>");
  ASSERT_FALSE(want.empty());
  TempDir dir;

  Copied res = CopyFile(Place(dir / "ostype"), Place(procFile));

  EXPECT_EQ(res.err.Text(), "");
  EXPECT_EQ(res.written, static_cast<int64_t>(want.size()));
  EXPECT_EQ(ReadFile(dir / "ostype"), want);
}

// From one file system to another (a tmpfs to the test's directory), where
// copy_file_range may refuse and sendfile carries the bytes.
TEST(CopyFile, CopiesAcrossFileSystems) {
  TempDir dir;
  struct stat shm;
  struct stat here;
  if (::stat("/dev/shm", &shm) != 0 || ::stat(dir.Path().c_str(), &here) != 0 || shm.st_dev == here.st_dev) {
    GTEST_SKIP() << "needs /dev/shm on a file system of its own";
  }
  const std::string src = "/dev/shm/zu-copyfile-" + std::to_string(::getpid());
  const std::string want = Pattern(3 * 1024 * 1024 + 17);
  WriteFile(src, want);

  Copied res = CopyFile(Place(dir / "dst"), Place(src));
  ::unlink(src.c_str());

  EXPECT_EQ(res.err.Text(), "");
  EXPECT_EQ(res.written, static_cast<int64_t>(want.size()));
  EXPECT_TRUE(ReadFile(dir / "dst") == want);
}

// Opening a FIFO to read waits for a writer, and a device may never end:
// neither may be copied, on either side, and the refusal comes at once.
TEST(CopyFile, RefusesWhatIsNotARegularFile) {
  TempDir dir;
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  WriteFile(dir / "file", "bytes");
  struct Case {
    std::string src, dst, wantErr;
  };
  const Case cases[] = {
      {fifo, dir / "dst", "open " + fifo + ": not a regular file"},
      {"/dev/zero", dir / "dst", "open /dev/zero: not a regular file"},
      {dir / "file", fifo, "open " + fifo + ": not a regular file"},
      {dir / "file", "/dev/null", "open /dev/null: not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.src + " -> " + c.dst);
    EXPECT_EQ(CopyFile(Place(c.dst), Place(c.src)).err.Text(), c.wantErr);
  }
  EXPECT_FALSE(Exists(dir / "dst"));
  EXPECT_EQ(ReadFile(dir / "file"), "bytes");
}

// A destination that opens but takes no more bytes (here: the process may
// not write a file beyond 4 bytes): the write names it with the system's
// reason, and the source stays as it was.
TEST(CopyFile, WriteBeyondTheFileSizeLimitFails) {
  TempDir dir;
  WriteFile(dir / "src", "bytes that find no room");
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    struct rlimit saved;
    if (::getrlimit(RLIMIT_FSIZE, &saved) != 0) ::_exit(2);
    struct rlimit limit = {4, saved.rlim_max};
    ::signal(SIGXFSZ, SIG_IGN);
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(2);
    Copied res = CopyFile(Place(dir / "dst"), Place(dir / "src"));
    if (::setrlimit(RLIMIT_FSIZE, &saved) != 0) ::_exit(2);
    WriteFile(dir / "err", res.err.Text() + " after " + std::to_string(res.written));
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(ReadFile(dir / "err"), "write " + (dir / "dst") + ": File too large after 4");
  EXPECT_EQ(ReadFile(dir / "dst"), "byte");
  EXPECT_EQ(ReadFile(dir / "src"), "bytes that find no room");
}

TEST(CopyFile, NewFileGetsDefaultModeLessUmask) {
  const mode_t masks[] = {022, 077, 0, 0222};
  for (mode_t mask : masks) {
    SCOPED_TRACE(mask);
    TempDir dir;
    WriteFile(dir / "src", "bytes");
    // The source's own mode must not be carried over.
    ASSERT_EQ(::chmod((dir / "src").c_str(), 0750), 0);

    mode_t savedMask = ::umask(mask);
    Copied res = CopyFile(Place(dir / "dst"), Place(dir / "src"));
    ::umask(savedMask);

    EXPECT_EQ(res.err.Text(), "");
    struct stat st;
    ASSERT_EQ(::stat((dir / "dst").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0666 & ~mask);
  }
}

// The caller's hooks come just before each step that may change what stands
// at the destination: beforeInPlace before an existing copy is truncated in
// place, beforePutInPlace before a new copy is linked or renamed into
// place. An error from either stops the copy: nothing is touched, or the new
// copy is taken away. A new file is written unnamed where the file system
// makes one (it needs no names), linked at its name, and never over a file
// that came meanwhile.
TEST(CopyFile, HooksComeJustBeforeEachStepThatChangesTheDestination) {
  enum class Old { None, Plain, HardLink };
  struct Case {
    const char* what;
    Old old;
    bool inPlaceFails;
    bool putInPlaceFails;
    bool otherComes;  // a file comes at the name just before the new copy is put there
    const char* wantErr;
    const char* wantDst;
    int wantInPlaceCalls;
    int wantPutCalls;
    bool wantChanged;
  };
  const Case cases[] = {
      {"a new file", Old::None, false, false, false, "", "new bytes", 0, 1, false},
      {"a new file, the check before it is put in place fails", Old::None, false, true, false, "changed",
       "<missing>", 0, 1, false},
      {"a new file, another file comes meanwhile", Old::None, false, false, true, "link <T>/dst: File exists",
       "someone else's", 0, 1, false},
      {"over a copy", Old::Plain, false, false, false, "", "new bytes", 0, 1, false},
      {"over a copy, the check before it is put in place fails", Old::Plain, false, true, false, "changed",
       "old bytes", 0, 1, false},
      {"in place over a linked copy", Old::HardLink, false, false, false, "", "new bytes", 1, 0, true},
      {"in place over a linked copy, the claim fails", Old::HardLink, true, false, false, "changed", "old bytes",
       1, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    WriteFile(dir / "src", "new bytes");
    if (c.old != Old::None) WriteFile(dir / "dst", "old bytes");
    if (c.old == Old::HardLink) {
      ASSERT_EQ(::link((dir / "dst").c_str(), (dir / "second").c_str()), 0);
    }
    int inPlaceCalls = 0;
    int putCalls = 0;
    int nameCalls = 0;
    CopyHooks hooks;
    hooks.beforeInPlace = [&]() -> Error {
      ++inPlaceCalls;
      EXPECT_EQ(ReadFile(dir / "dst"), "old bytes") << "untouched until the hook has said yes";
      return c.inPlaceFails ? Error("changed") : Error();
    };
    hooks.beforePutInPlace = [&]() -> Error {
      ++putCalls;
      EXPECT_EQ(ReadFile(dir / "dst"), c.old == Old::None ? "<missing>" : "old bytes");
      if (c.otherComes) WriteFile(dir / "dst", "someone else's");
      return c.putInPlaceFails ? Error("changed") : Error();
    };
    NewCopyName names = [&, n = 0]() mutable -> Result<std::string> {
      ++nameCalls;
      return n++ == 0 ? std::string("dst.new") : std::string();
    };

    Copied res = CopyFile(Place(dir / "dst"), Place(dir / "src"), {}, names, hooks);

    EXPECT_EQ(res.err.Text(), ExpandDir(c.wantErr, dir.Path()));
    EXPECT_EQ(ReadFile(dir / "dst"), c.wantDst);
    EXPECT_EQ(inPlaceCalls, c.wantInPlaceCalls);
    EXPECT_EQ(putCalls, c.wantPutCalls);
    EXPECT_EQ(res.changedInPlace, c.wantChanged);
    if (c.old == Old::None) {
      EXPECT_EQ(nameCalls, 0) << "an unnamed new file needs no name beside";
    }
    EXPECT_FALSE(Exists(dir / "dst.new"));
    EXPECT_EQ(ReadFile(dir / "src"), "new bytes");
  }
}

// A copy in place that fails part way (here: the process may not write a
// file beyond 4 bytes) says that it changed the destination; one over a
// copy beside does not, and leaves the old copy whole.
TEST(CopyFile, SaysWhetherAFailedCopyChangedTheDestinationInPlace) {
  for (bool linked : {true, false}) {
    SCOPED_TRACE(linked ? "in place over a linked copy" : "beside a copy");
    TempDir dir;
    WriteFile(dir / "src", "bytes that find no room");
    WriteFile(dir / "dst", "old");
    if (linked) {
      ASSERT_EQ(::link((dir / "dst").c_str(), (dir / "second").c_str()), 0);
    }
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      struct rlimit saved;
      if (::getrlimit(RLIMIT_FSIZE, &saved) != 0) ::_exit(2);
      struct rlimit limit = {4, saved.rlim_max};
      ::signal(SIGXFSZ, SIG_IGN);
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(2);
      NewCopyName names = [n = 0]() mutable -> Result<std::string> {
        return n++ == 0 ? std::string("dst.new") : std::string();
      };
      Copied res = CopyFile(Place(dir / "dst"), Place(dir / "src"), {}, names);
      if (::setrlimit(RLIMIT_FSIZE, &saved) != 0) ::_exit(2);
      WriteFile(dir / "err", res.err.Text() + (res.changedInPlace ? ", changed in place" : ""));
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(ReadFile(dir / "err"),
              "write " + (dir / "dst") + ": File too large" + (linked ? ", changed in place" : ""));
    EXPECT_EQ(ReadFile(dir / "dst"), linked ? "byte" : "old");
    EXPECT_FALSE(Exists(dir / "dst.new"));
  }
}

// The new copy gets every extended attribute of the old one, and loses one
// that the old one lacks; where the file system takes no user. attributes,
// there is nothing to show.
TEST(CopyFile, TheNewCopyGetsTheOldOnesExtendedAttributes) {
  TempDir dir;
  WriteFile(dir / "src", "new bytes");
  WriteFile(dir / "dst", "old bytes");
  if (::setxattr((dir / "dst").c_str(), "user.kept", "old value", 9, 0) != 0) {
    GTEST_SKIP() << "this file system takes no user. attributes: " << std::strerror(errno);
  }
  ASSERT_EQ(::setxattr((dir / "src").c_str(), "user.source", "x", 1, 0), 0);
  struct stat before;
  ASSERT_EQ(::stat((dir / "dst").c_str(), &before), 0);
  NewCopyName names = [n = 0]() mutable -> Result<std::string> {
    return n++ == 0 ? std::string("dst.new") : std::string();
  };

  Copied res = CopyFile(Place(dir / "dst"), Place(dir / "src"), {}, names);

  EXPECT_EQ(res.err.Text(), "");
  EXPECT_EQ(ReadFile(dir / "dst"), "new bytes");
  struct stat after;
  ASSERT_EQ(::stat((dir / "dst").c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino);
  char value[64] = {};
  EXPECT_EQ(::getxattr((dir / "dst").c_str(), "user.kept", value, sizeof value), 9);
  EXPECT_STREQ(value, "old value");
  EXPECT_LT(::getxattr((dir / "dst").c_str(), "user.source", value, sizeof value), 0)
      << "nothing of the source's attributes";
}

// A file capability (security.capability) is never carried to a new copy:
// a write drops it from the old copy too. Setting one needs root.
TEST(CopyFile, TheNewCopyGetsNoFileCapability) {
  if (::geteuid() != 0) GTEST_SKIP() << "setting a file capability needs root";
  TempDir dir;
  WriteFile(dir / "src", "new bytes");
  WriteFile(dir / "dst", "old bytes");
  // struct vfs_cap_data, revision 2, effective: CAP_NET_RAW (13) permitted.
  const uint32_t capability[5] = {0x02000001u, 1u << 13, 0, 0, 0};
  if (::setxattr((dir / "dst").c_str(), "security.capability", capability, sizeof capability, 0) != 0) {
    GTEST_SKIP() << "this file system takes no file capability: " << std::strerror(errno);
  }
  NewCopyName names = [n = 0]() mutable -> Result<std::string> {
    return n++ == 0 ? std::string("dst.new") : std::string();
  };

  Copied res = CopyFile(Place(dir / "dst"), Place(dir / "src"), {}, names);

  EXPECT_EQ(res.err.Text(), "");
  EXPECT_EQ(ReadFile(dir / "dst"), "new bytes");
  char value[64];
  EXPECT_LT(::getxattr((dir / "dst").c_str(), "security.capability", value, sizeof value), 0);
  EXPECT_EQ(errno, ENODATA);
}

}  // namespace
