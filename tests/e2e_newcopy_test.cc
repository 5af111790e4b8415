// The built binary's mounted copies, each written beside and put in place
// whole: a stop or a kill during a new copy, on the tests' own disk, on a
// tmpfs and on a FUSE mount; the old copy's ACL and extended attributes on
// the new one; a copy beside that finds no room; an append-only directory
// and file; a FUSE rename that fails with EIO. Each fault is made for real:
// signals and kills by strace at the copy's own calls, a small tmpfs in a
// mount namespace of the test's own, setfacl, setfattr and chattr, a bindfs
// mount, a FUSE file system of the test's own.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "e2e_harbour.h"
#include "faultutil.h"
#include "testutil.h"

namespace {

using namespace e2eharbour;

// Where a mounted push (the mounted directory) or pull (the harbour) writes
// its copy, and the copy's source.
std::string CopyDir(const Harbour& scene, uint8_t action) { return action == kPush ? scene.Mount() : scene.Work(); }
std::string Source(const Harbour& scene, uint8_t action) {
  return action == kPush ? scene.Near("f") : scene.Mounted("f");
}

// How many times the trace in log shows the call.
int CallsIn(const std::string& log, const std::string& call) {
  std::istringstream lines(ReadFile(log));
  int count = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(call + "(", 0) == 0) ++count;
  }
  return count;
}

// The entries of the copy's directory but the records, for a look at
// what a run left there.
Tree CopiesIn(const std::string& dir) {
  Tree copies;
  for (const auto& [path, bytes] : faultutil::TreeOf(dir)) {
    if (path[0] != '.') copies[path] = bytes;
  }
  return copies;
}

// SIGTERM and SIGINT during a new copy (none stood at its name), in both
// directions, on the tests' own disk (an unnamed new copy) and, for a push,
// on a FUSE mount (bindfs: a named one beside): strace sends the signal at
// the copy's third piece of 4 MiB (of 10). The stop ends the copy within that piece
// (no further piece is asked for), the program ends by the signal, nothing
// stands at the copy's name or beside it, the record still names the
// action, and a rerun completes. Once, the new copy was written under its
// own name, where a stop left it cut short for everyone syncing the folder
// to see.
TEST(NewCopy, AStopDuringANewCopyEndsItWithinAPieceAndLeavesNothing) {
  if (std::string why = faultutil::StraceUnusable(); !why.empty()) GTEST_SKIP() << why;
  const std::string newBytes = Bytes(40 * 1024 * 1024 + 5);
  for (bool onFuse : {false, true}) {
    for (uint8_t action : {kPush, kPull}) {
      if (onFuse && action == kPull) continue;
      for (const char* sig : {"TERM", "INT"}) {
        SCOPED_TRACE(std::string(ActionName(action)) + (onFuse ? " on FUSE" : "") + ", SIG" + sig);
        Harbour scene;
        std::optional<faultutil::Bindfs> fuse;
        if (onFuse) {
          testutil::MakeDir(scene.Path("backing"));
          fuse.emplace(scene.Path("backing"), scene.Mount());
          if (!fuse->Failure().empty()) {
            std::cout << "skipped on FUSE: " << fuse->Failure() << "\n";
            continue;
          }
        }
        const std::string record =
            scene.Pending("f", action, action == kPush ? Copies{.near = newBytes} : Copies{.far = newBytes});
        const std::string log = scene.Path("strace.log");
        // FUSE mounts may refuse the kernel copy; sendfile then carries it.
        const std::string calls = "copy_file_range,sendfile";

        Ended ended = testutil::RunBounded(faultutil::UnderStrace(
            calls, {"inject=" + calls + ":signal=" + sig + ":when=3"}, Harbour::Program(scene.Args(true)),
            std::vector<std::string>{}, faultutil::Traced::ProgramOnly, log));

        EXPECT_EQ(ended.signal, std::strcmp(sig, "TERM") == 0 ? SIGTERM : SIGINT) << ended.out;
        // strace counts each call apart: the stop came at the third of
        // whichever carried the copy, and no piece was asked for after it.
        EXPECT_LE(CallsIn(log, "copy_file_range"), 3) << ReadFile(log);
        EXPECT_LE(CallsIn(log, "sendfile"), 3) << ReadFile(log);
        EXPECT_EQ(ended.out.find("Done."), std::string::npos) << ended.out;
        EXPECT_EQ(CopiesIn(CopyDir(scene, action)), Tree{})
            << "nothing at the copy's name or beside it";
        EXPECT_EQ(ReadFile(scene.Cryptomen("f")), record);

        Ended again = scene.Run(true);

        EXPECT_EQ(again.exitStatus, 0) << again.out;
        EXPECT_TRUE(ReadFile(CopyDir(scene, action) + "/f") == newBytes);
        EXPECT_EQ(ReadFile(scene.Cryptomen("f")), Done(action));
        EXPECT_EQ(CopiesIn(CopyDir(scene, action)).size(), 1u);
      }
    }
  }
}

// SIGKILL during a copy, by strace at its second piece, new and over an old
// copy, in both directions: on the tests' own disk and on a tmpfs (in a
// mount namespace of the test's own), which make unnamed files, nothing is
// left beside (the old copy whole, or nothing at a new copy's name); on a
// FUSE mount (bindfs), which makes none, the named new copy stays beside,
// under the name the manual page lists, and the old copy is whole. Once, a
// kill left "f.push-new" or "f.pull-new" on every file system, and a new
// copy cut short under its own name.
TEST(NewCopy, AKillLeavesNoStrayWhereTheFileSystemMakesAnUnnamedFile) {
  if (std::string why = faultutil::StraceUnusable(); !why.empty()) GTEST_SKIP() << why;
  enum class Where { Disk, Tmpfs, Fuse };
  const std::string newBytes = Bytes(12 * 1024 * 1024 + 3);
  for (Where where : {Where::Disk, Where::Tmpfs, Where::Fuse}) {
    for (uint8_t action : {kPush, kPull}) {
      if (where == Where::Fuse && action == kPull) continue;
      for (bool over : {false, true}) {
        const char* const names[] = {"the tests' disk", "tmpfs", "FUSE"};
        SCOPED_TRACE(std::string(ActionName(action)) + (over ? " over an old copy" : " of a new copy") + " on " +
                     names[static_cast<int>(where)]);
        Harbour scene;
        std::optional<faultutil::Tmpfs> tmpfs;
        std::optional<faultutil::Bindfs> fuse;
        if (where == Where::Tmpfs) {
          tmpfs.emplace(CopyDir(scene, action), 64 * 1024);
          if (!tmpfs->Failure().empty()) GTEST_SKIP() << tmpfs->Failure();
        }
        if (where == Where::Fuse) {
          testutil::MakeDir(scene.Path("backing"));
          fuse.emplace(scene.Path("backing"), scene.Mount());
          if (!fuse->Failure().empty()) {
            std::cout << "skipped on FUSE: " << fuse->Failure() << "\n";
            continue;
          }
        }
        const std::string record = scene.Pending("f", action);
        WriteFile(Source(scene, action), newBytes);
        const std::string copy = CopyDir(scene, action) + "/f";
        if (over) WriteFile(copy, "the old copy, whole");
        const std::string calls = "copy_file_range,sendfile";

        Ended killed = testutil::RunBounded(faultutil::UnderStrace(
            calls, {"inject=" + calls + ":signal=KILL:when=2"}, Harbour::Program(scene.Args(true))));

        EXPECT_EQ(killed.signal, SIGKILL) << killed.out;
        Tree want;
        if (over) want["f"] = "the old copy, whole";
        Tree got = CopiesIn(CopyDir(scene, action));
        if (where == Where::Fuse) {
          const std::string stray = "f.push-new";
          ASSERT_EQ(got.count(stray), 1u) << faultutil::Differences(got, want);
          EXPECT_EQ(newBytes.rfind(got[stray], 0), 0u) << "the stray holds the start of the new copy";
          got.erase(stray);
        }
        EXPECT_EQ(faultutil::Differences(got, want), "");
        EXPECT_EQ(ReadFile(scene.Cryptomen("f")), record);

        Ended again = scene.Run(true);

        EXPECT_EQ(again.exitStatus, 0) << again.out;
        EXPECT_TRUE(ReadFile(copy) == newBytes);
        EXPECT_EQ(ReadFile(scene.Cryptomen("f")), Done(action));
      }
    }
  }
}

// The text a tool prints for path, "" when it fails.
std::string ToolSays(const std::vector<std::string>& argv) {
  Ended ran = testutil::RunBounded(argv);
  return ran.exitStatus == 0 ? ran.out : "";
}

// A push or pull over an old copy that has an ACL (setfacl: the group with
// no access, a named user who may read) and a user. attribute (setfattr)
// leaves a new copy (another inode) that getfacl and getfattr read back as
// they read the old one; and over an old copy without an ACL, in a
// directory whose default ACL a new file inherits, a new copy without one.
// On the tests' own disk and on a tmpfs (user. attributes from Linux 6.6).
// Once, the rename gave the group read access and took the named user's
// away.
TEST(NewCopy, TheNewCopyKeepsTheOldOnesACLAndAttributes) {
  const std::string setfacl = testutil::FindOnPath("setfacl");
  const std::string getfacl = testutil::FindOnPath("getfacl");
  const std::string setfattr = testutil::FindOnPath("setfattr");
  const std::string getfattr = testutil::FindOnPath("getfattr");
  if (setfacl.empty() || getfacl.empty() || setfattr.empty() || getfattr.empty()) {
    GTEST_SKIP() << "needs setfacl, getfacl, setfattr and getfattr (the acl and attr packages)";
  }
  const mode_t savedMask = ::umask(022);
  for (bool onTmpfs : {false, true}) {
    for (uint8_t action : {kPush, kPull}) {
      for (bool withAcl : {true, false}) {
        SCOPED_TRACE(std::string(ActionName(action)) + (onTmpfs ? " on tmpfs" : " on the tests' disk") +
                     (withAcl ? ", an old copy with an ACL" : ", a directory with a default ACL"));
        Harbour scene;
        std::optional<faultutil::Tmpfs> tmpfs;
        if (onTmpfs) {
          tmpfs.emplace(CopyDir(scene, action), 4096);
          if (!tmpfs->Failure().empty()) GTEST_SKIP() << tmpfs->Failure();
        }
        scene.Pending("f", action);
        WriteFile(Source(scene, action), "new bytes");
        const std::string copy = CopyDir(scene, action) + "/f";
        WriteFile(copy, "old bytes");
        ASSERT_EQ(::chmod(copy.c_str(), 0640), 0);
        if (withAcl) {
          if (testutil::RunBounded({setfacl, "-m", "u:nobody:r--,g::---", copy}).exitStatus != 0 ||
              testutil::RunBounded({setfattr, "-n", "user.origin", "-v", "velkora", copy}).exitStatus != 0) {
            GTEST_SKIP() << "this file system takes no ACL or user. attribute here";
          }
        } else if (testutil::RunBounded({setfacl, "-d", "-m", "u:nobody:rwx", CopyDir(scene, action)}).exitStatus !=
                   0) {
          GTEST_SKIP() << "this file system takes no default ACL here";
        }
        const std::string aclBefore = ToolSays({getfacl, "--omit-header", copy});
        const std::string attrsBefore = ToolSays({getfattr, "--absolute-names", "-d", "-m", "^user\\.", copy});
        ASSERT_NE(aclBefore, "");
        struct stat before;
        ASSERT_EQ(::stat(copy.c_str(), &before), 0);

        Ended ended = scene.Run(true, "--on-error-halt");

        EXPECT_EQ(ended.exitStatus, 0) << ended.out;
        EXPECT_EQ(ended.out.find("Error"), std::string::npos) << ended.out;
        EXPECT_EQ(ReadFile(copy), "new bytes");
        EXPECT_EQ(ReadFile(scene.Cryptomen("f")), Done(action));
        struct stat after;
        ASSERT_EQ(::stat(copy.c_str(), &after), 0);
        EXPECT_NE(after.st_ino, before.st_ino) << "a new copy took the old one's place";
        EXPECT_EQ(after.st_mode & 07777, before.st_mode & 07777);
        EXPECT_EQ(ToolSays({getfacl, "--omit-header", copy}), aclBefore);
        EXPECT_EQ(ToolSays({getfattr, "--absolute-names", "-d", "-m", "^user\\.", copy}), attrsBefore);
        EXPECT_EQ(CopiesIn(CopyDir(scene, action)).size(), 1u) << "nothing beside";
      }
    }
  }
  ::umask(savedMask);
}

// A push or pull over an old copy of 600 KiB on a 1 MiB tmpfs, where a new
// copy beside it finds no room: the copy is made in place, which fits, and
// succeeds, with nothing left beside. Once, it failed with ENOSPC on every
// run.
TEST(NewCopy, NoRoomBesideFallsBackToTheCopyInPlace) {
  const std::string oldBytes = std::string(600 * 1024, 'o');
  const std::string newBytes = Bytes(600 * 1024 - 1);
  for (uint8_t action : {kPush, kPull}) {
    SCOPED_TRACE(ActionName(action));
    Harbour scene;
    faultutil::Tmpfs tmpfs(CopyDir(scene, action), 1024);
    if (!tmpfs.Failure().empty()) GTEST_SKIP() << tmpfs.Failure();
    scene.Pending("f", action);
    WriteFile(Source(scene, action), newBytes);
    const std::string copy = CopyDir(scene, action) + "/f";
    WriteFile(copy, oldBytes);
    struct stat before;
    ASSERT_EQ(::stat(copy.c_str(), &before), 0);

    Ended ended = scene.Run(true);

    EXPECT_EQ(ended.exitStatus, 0) << ended.out;
    EXPECT_EQ(ended.out.find("Error"), std::string::npos) << ended.out;
    EXPECT_NE(ended.out.find(ProgressOne(action)), std::string::npos) << ended.out;
    EXPECT_TRUE(ReadFile(copy) == newBytes);
    EXPECT_EQ(ReadFile(scene.Cryptomen("f")), Done(action));
    struct stat after;
    ASSERT_EQ(::stat(copy.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "written in place";
    EXPECT_EQ(CopiesIn(CopyDir(scene, action)).size(), 1u) << "nothing beside";
  }
}

// chattr, which needs root (CAP_LINUX_IMMUTABLE, which no user namespace
// gives), on a tmpfs (from Linux 6.0): in an append-only mounted directory,
// where a name can be made but never removed or renamed over, three pushes
// over the far copy each copy in place and leave one file, and a new far
// copy is linked at its name; an append-only far copy is refused with the
// error an open for writing gives it, and nothing is made beside it. Once,
// each run left one more full copy beside.
TEST(NewCopy, AnAppendOnlyDirectoryGetsTheCopyInPlace) {
  if (::geteuid() != 0) GTEST_SKIP() << "chattr +a needs root";
  const std::string chattr = testutil::FindOnPath("chattr");
  if (chattr.empty()) GTEST_SKIP() << "chattr is not installed";
  Harbour scene;
  faultutil::Tmpfs tmpfs(scene.Mount(), 4096);
  if (!tmpfs.Failure().empty()) GTEST_SKIP() << tmpfs.Failure();
  WriteFile(scene.Mounted("f"), "the first far copy");
  WriteFile(scene.Mounted("a"), "an append-only far copy");
  if (testutil::RunBounded({chattr, "+a", scene.Mount()}).exitStatus != 0 ||
      testutil::RunBounded({chattr, "+a", scene.Mounted("a")}).exitStatus != 0) {
    GTEST_SKIP() << "this tmpfs takes no chattr +a (before Linux 6.0)";
  }
  struct Unflag {
    std::string chattr, dir, file;
    ~Unflag() {
      (void)testutil::RunBounded({chattr, "-a", file});
      (void)testutil::RunBounded({chattr, "-a", dir});
    }
  } unflag{chattr, scene.Mount(), scene.Mounted("a")};
  struct stat before;
  ASSERT_EQ(::stat(scene.Mounted("f").c_str(), &before), 0);

  for (int run = 1; run <= 3; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    const std::string bytes = "near bytes of run " + std::to_string(run);
    scene.Pending("f", kPush, {.near = bytes});

    Ended ended = scene.Run(true);

    EXPECT_EQ(ended.exitStatus, 0) << ended.out;
    EXPECT_EQ(ended.out.find("Error"), std::string::npos) << ended.out;
    EXPECT_EQ(ReadFile(scene.Mounted("f")), bytes);
    EXPECT_EQ(ReadFile(scene.Cryptomen("f")), Done(kPush));
    struct stat after;
    ASSERT_EQ(::stat(scene.Mounted("f").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "written in place";
  }
  scene.Pending("n", kPush, {.near = "a new far copy"});
  const std::string refused = scene.Pending("a", kPush, {.near = "near bytes of a"});

  Ended ended = scene.Run(true);

  EXPECT_EQ(ended.exitStatus, 0) << ended.out;
  EXPECT_NE(ended.out.find(scene.Expand("Error: open $M/a: Operation not permitted\n")), std::string::npos)
      << ended.out;
  EXPECT_EQ(ReadFile(scene.Mounted("n")), "a new far copy");
  EXPECT_EQ(ReadFile(scene.Cryptomen("n")), Done(kPush));
  EXPECT_EQ(ReadFile(scene.Mounted("a")), "an append-only far copy");
  EXPECT_EQ(ReadFile(scene.Cryptomen("a")), refused);
  EXPECT_EQ(faultutil::TreeOf(scene.Mount()),
            (Tree{{"a", "an append-only far copy"}, {"f", "near bytes of run 3"}, {"n", "a new far copy"}}))
      << "nothing beside";
}

// A copy in place over a copy with a second hard link (which a rename
// would part from it), in both directions: the record claims no copy on
// that side (IsFar for a push, IsNear for a pull, every other byte as it
// was) before the old copy is opened to be truncated, as a kill there
// shows (strace, at that open); where the open then fails (strace makes it
// fail with EACCES), nothing has changed, and the record as it was goes
// back. Once, the record went on claiming the copy while it was cut short.
TEST(NewCopy, ACopyInPlaceClaimsLessWhileItIsMadeAndTakesTheClaimBack) {
  if (std::string why = faultutil::StraceUnusable(); !why.empty()) GTEST_SKIP() << why;
  for (uint8_t action : {kPush, kPull}) {
    for (bool killed : {true, false}) {
      SCOPED_TRACE(std::string(ActionName(action)) + (killed ? ", killed at the open" : ", the open fails"));
      Harbour scene;
      const std::string record = scene.Pending("f", action);
      WriteFile(Source(scene, action), "new bytes");
      const std::string copy = CopyDir(scene, action) + "/f";
      WriteFile(copy, "old bytes");
      ASSERT_EQ(::link(copy.c_str(), scene.Path("second name").c_str()), 0);
      const std::vector<std::string> paths =
          action == kPush ? std::vector<std::string>{copy} : faultutil::HarbourEntry(copy);

      Ended ended = testutil::RunBounded(faultutil::UnderStrace(
          "openat", {std::string("inject=openat:") + (killed ? "signal=KILL" : "error=EACCES") + ":when=1"},
          Harbour::Program(scene.Args(true)), paths));

      std::string claimed = record;
      claimed[action == kPush ? 50 : 1] = '\0';  // IsFar at offset 50, IsNear at 1
      EXPECT_EQ(ReadFile(copy), "old bytes");
      if (killed) {
        EXPECT_EQ(ended.signal, SIGKILL) << ended.out;
        EXPECT_EQ(ReadFile(scene.Cryptomen("f")), claimed);
      } else {
        EXPECT_EQ(ended.exitStatus, 0) << ended.out;
        EXPECT_NE(ended.out.find("Error: open " + copy + ": Permission denied\n"), std::string::npos) << ended.out;
        EXPECT_EQ(ReadFile(scene.Cryptomen("f")), record);
      }

      Ended again = scene.Run(true);

      EXPECT_EQ(again.exitStatus, 0) << again.out;
      EXPECT_EQ(ReadFile(copy), "new bytes");
      EXPECT_EQ(ReadFile(scene.Path("second name")), "new bytes") << "written in place";
      EXPECT_EQ(ReadFile(scene.Cryptomen("f")), Done(action));
    }
  }
}

// A FUSE file system in Python (fusepy, on libfuse 2) that shows the
// directory given first at the mount point given second, as bindfs would,
// but fails every rename with EIO, as davfs2 does for a file it has listed
// but not opened. It makes no unnamed files and keeps no attributes.
constexpr char kEioRenameFs[] = R"(import errno, os, sys
import fusepy

class EioRename(fusepy.Operations):
    def __init__(self, root):
        self.root = root
    def _p(self, path):
        return self.root + path
    def getattr(self, path, fh=None):
        st = os.lstat(self._p(path))
        return {k: getattr(st, k) for k in ('st_mode', 'st_nlink', 'st_uid', 'st_gid', 'st_size', 'st_ino',
                                             'st_atime', 'st_mtime', 'st_ctime')}
    def readdir(self, path, fh):
        return ['.', '..'] + os.listdir(self._p(path))
    def statfs(self, path):
        st = os.statvfs(self._p(path))
        return {k: getattr(st, k) for k in ('f_bsize', 'f_frsize', 'f_blocks', 'f_bfree', 'f_bavail', 'f_files',
                                             'f_ffree', 'f_favail', 'f_flag', 'f_namemax')}
    def open(self, path, flags):
        return os.open(self._p(path), flags)
    def create(self, path, mode, fi=None):
        return os.open(self._p(path), os.O_WRONLY | os.O_CREAT | os.O_EXCL, mode)
    def read(self, path, size, offset, fh):
        return os.pread(fh, size, offset)
    def write(self, path, data, offset, fh):
        return os.pwrite(fh, data, offset)
    def truncate(self, path, length, fh=None):
        with open(self._p(path), 'r+b') as f:
            f.truncate(length)
    def flush(self, path, fh):
        return 0
    def release(self, path, fh):
        os.close(fh)
    def fsync(self, path, datasync, fh):
        os.fsync(fh)
    def fsyncdir(self, path, datasync, fh):
        return 0
    def unlink(self, path):
        os.unlink(self._p(path))
    def chmod(self, path, mode):
        os.chmod(self._p(path), mode)
    def chown(self, path, uid, gid):
        os.chown(self._p(path), uid, gid)
    def utimens(self, path, times=None):
        os.utime(self._p(path), times)
    def rename(self, old, new):
        raise fusepy.FuseOSError(errno.EIO)

fusepy.FUSE(EioRename(sys.argv[1]), sys.argv[2], foreground=True, nothreads=True)
)";

// A push and a pull over an old copy on a FUSE mount whose rename fails
// with EIO: the new copy written beside is taken away and the copy is made
// in place at once, and succeeds, with nothing left beside. Once, the
// action failed with the rename's error, and only the next attempt, in
// place, went through. (On any other file system EIO stays the error.)
TEST(NewCopy, AnEIORenameOnFUSECopiesInPlace) {
  const std::string python = "/usr/bin/python3";
  if (::access(python.c_str(), X_OK) != 0 || testutil::RunBounded({python, "-c", "import fusepy"}).exitStatus != 0) {
    GTEST_SKIP() << "needs Debian's python3-fusepy for a FUSE file system that fails renames with EIO";
  }
  if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse";
  for (uint8_t action : {kPush, kPull}) {
    SCOPED_TRACE(ActionName(action));
    Harbour scene;
    const std::string fs = scene.Path("eio-rename-fs.py");
    WriteFile(fs, kEioRenameFs);
    // The side that receives the copy is the FUSE mount; its files lie in
    // backing.
    const std::string dir = CopyDir(scene, action);
    const std::string backing = scene.Path("backing");
    testutil::MakeDir(backing);
    scene.Pending("f", action);
    if (action == kPull) {
      ::rename(scene.Cryptomen("f").c_str(), (backing + "/.f").c_str());
    }
    WriteFile(Source(scene, action), "new bytes");
    WriteFile(backing + "/f", "old bytes, longer than the new");
    struct stat before;
    ASSERT_EQ(::stat((backing + "/f").c_str(), &before), 0);
    testutil::Child daemon({python, fs, backing, dir});
    bool up = false;
    struct stat below;
    ASSERT_EQ(::stat(backing.c_str(), &below), 0);
    for (int wait = 0; wait < 100 && !up; ++wait) {
      struct stat mount;
      up = ::stat(dir.c_str(), &mount) == 0 && mount.st_dev != below.st_dev;
      if (!up) ::usleep(100 * 1000);
    }
    ASSERT_TRUE(up) << "the FUSE file system did not come up";
    struct Unmount {
      std::string dir;
      ~Unmount() {
        const std::string fusermount = testutil::FindOnPath("fusermount");
        if (fusermount.empty() || testutil::RunBounded({fusermount, "-u", dir}).exitStatus != 0) {
          (void)testutil::RunBounded({"/bin/umount", "-l", dir});
        }
      }
    } unmount{dir};

    Ended ended = scene.Run(true, "--on-error-halt");

    EXPECT_EQ(ended.exitStatus, 0) << ended.out;
    EXPECT_EQ(ended.out.find("Error"), std::string::npos) << ended.out;
    EXPECT_NE(ended.out.find("Done."), std::string::npos) << ended.out;
    EXPECT_EQ(ReadFile(backing + "/f"), "new bytes");
    EXPECT_EQ(ReadFile(action == kPull ? backing + "/.f" : scene.Cryptomen("f")), Done(action));
    struct stat after;
    ASSERT_EQ(::stat((backing + "/f").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "written in place";
    EXPECT_EQ(CopiesIn(backing).size(), 1u) << "nothing beside";
  }
}

}  // namespace
