// The mounted directory's descriptor, which the run holds for its flushes,
// when the mount dies under it or is mounted anew (an rclone mount killed
// and mounted again during the run), and a mounted directory that may be
// written but not read (-wx), which can never be flushed. A fault this
// machine cannot make is skipped with its reason.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "e2e_harbour.h"
#include "faultutil.h"
#include "testutil.h"

namespace {

using namespace e2eharbour;

// How many times the trace at log shows the directory at dir opened for
// reading, as a directory is opened to be flushed.
int OpensForReading(const std::string& log, const std::string& dir) {
  const std::string trace = ReadFile(log);
  const std::string call = "\"" + dir + "\", O_RDONLY|";
  int opens = 0;
  for (size_t at = trace.find(call); at != std::string::npos; at = trace.find(call, at + 1)) ++opens;
  return opens;
}

// The mounted directory's flush failing as a dead descriptor fails
// (ENOTCONN: a FUSE daemon gone; ESTALE: an NFS handle gone stale; ENODEV),
// strace making the held descriptor's flush fail: the directory is opened
// anew by its path, once, and flushed, and the action completes (once,
// every flush after a remount failed, and the retry policy copied one file
// some 2,000 times in 12 s). A second failure in a row fails the action,
// with no record written. EIO is the flush's error at once: Linux reports a
// failed writeback once, and a flush through a new descriptor could succeed
// over lost data.
TEST(DeadMountedDir, AFlushThatFindsItsDescriptorDeadReopensTheDirectoryOnce) {
  if (std::string why = faultutil::StraceUnusable(); !why.empty()) GTEST_SKIP() << why;
  struct Case {
    uint8_t action;
    const char* errnoName;
    const char* failures;  // which flushes of the directory fail: strace's when=
    const char* error;     // the action's error, "" where it completes
    int opens;             // how often the directory is opened for reading
  };
  const Case cases[] = {
      {kPush, "ENOTCONN", "1", "", 2},
      {kUncloud, "ESTALE", "1", "", 2},
      {kAnnihilate, "ENODEV", "1", "", 2},
      {kPush, "ENOTCONN", "1..2", "Error: flush $M: Transport endpoint is not connected\n", 2},
      {kUncloud, "ESTALE", "1..2", "Error: flush $M: Stale file handle\n", 2},
      {kPush, "EIO", "1", "Error: flush $M: Input/output error\n", 1},
      {kAnnihilate, "EIO", "1", "Error: flush $M: Input/output error\n", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(ActionName(c.action)) + ", " + c.errnoName + " at flush " + c.failures);
    Harbour scene;
    // A mount of its own, as a cloud is: there a far copy found gone
    // counts as removed.
    faultutil::Tmpfs cloud(scene.Mount(), 1024);
    if (!cloud.Failure().empty()) GTEST_SKIP() << cloud.Failure();
    const std::string before = scene.Pending("f", c.action, {.near = "near bytes", .far = "far bytes"});
    const std::string log = scene.Path("trace");

    Ended ended = testutil::RunBounded(faultutil::UnderStrace(
        "openat,fsync", {std::string("inject=fsync:error=") + c.errnoName + ":when=" + c.failures},
        Harbour::Program(scene.Args(true, "--on-error-skip")), std::vector<std::string>{scene.Mount()},
        faultutil::Traced::ProgramOnly, log));

    EXPECT_EQ(ended.exitStatus, 0) << ended.out;
    EXPECT_EQ(OpensForReading(log, scene.Mount()), c.opens) << ReadFile(log);
    if (*c.error == '\0') {
      EXPECT_EQ(ended.out.find("Error:"), std::string::npos) << ended.out;
      EXPECT_NE(ended.out.find("Done.\n" + ProgressOne(c.action)), std::string::npos) << ended.out;
      if (c.action == kAnnihilate) {
        EXPECT_FALSE(Exists(scene.Cryptomen("f")));
      } else {
        EXPECT_EQ(ReadFile(scene.Cryptomen("f")), Done(c.action));
      }
    } else {
      EXPECT_NE(ended.out.find(scene.Expand(c.error)), std::string::npos) << ended.out;
      EXPECT_EQ(ended.out.find("Done."), std::string::npos) << ended.out;
      // A push's record still says what it said; a removal's claims no far
      // copy, as it did from just before the removal.
      const std::string claimed = c.action == kPush ? before : testscene::WithoutFarClaim(true, c.action);
      EXPECT_EQ(ReadFile(scene.Cryptomen("f")), claimed) << "no record claims what the flush did not vouch for";
    }
  }
}

// Unmounts a FUSE file system when it goes, lazily: a descriptor the run
// still holds must not keep it.
class FuseMount {
 public:
  explicit FuseMount(std::string path) : path_(std::move(path)) {}
  ~FuseMount() { Unmount(); }
  FuseMount(const FuseMount&) = delete;
  FuseMount& operator=(const FuseMount&) = delete;

  void Unmount() const {
    const std::string fusermount = testutil::FindOnPath("fusermount");
    if (fusermount.empty() || testutil::RunBounded({fusermount, "-uz", path_}).exitStatus != 0) {
      (void)testutil::RunBounded({"/bin/umount", "-l", path_});
    }
  }

 private:
  std::string path_;
};

// Whether a FUSE mount has come up on path within ten seconds: path then
// lies on another device than parent.
bool MountComesUp(const std::string& path, const std::string& parent) {
  struct stat below;
  if (::stat(parent.c_str(), &below) != 0) return false;
  for (int wait = 0; wait < 100; ++wait) {
    struct stat mount;
    if (::stat(path.c_str(), &mount) == 0 && mount.st_dev != below.st_dev) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// Waits at most ten seconds for what the run does to the far copy at path
// behind the mount: there with size bytes (a push), or gone (size -1).
bool FarCopyBecomes(const std::string& path, int64_t size) {
  for (int wait = 0; wait < 200; ++wait) {
    struct stat st;
    const bool there = ::stat(path.c_str(), &st) == 0;
    if (size < 0 ? !there : there && st.st_size == size) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// rclone, mounted, killed as a crash or an upgrade would end it, its dead
// mount unmounted and rclone mounted again with mountArgs: whether it came up.
bool MountAnew(std::optional<testutil::Child>& mounted, const FuseMount& unmount,
               const std::vector<std::string>& mountArgs, const Harbour& scene) {
  (void)mounted->KillGroup();
  unmount.Unmount();
  mounted.emplace(mountArgs);
  return MountComesUp(scene.Mount(), scene.Root());
}

// An rclone mount of a local directory, no cache, as the mounted directory;
// the run's flush of it held back (strace delays it) while the test kills
// rclone, as a crash or an upgrade would, unmounts the dead mount and
// mounts rclone again on that path, over the same directory or over
// another. The held descriptor's flush then fails (ENOTCONN); the run opens
// the path anew, finds another directory there, and vouches only for what
// that one shows: the pushed copy standing with its size, or the removed
// one gone; else the action fails and its record still names it (once,
// every flush after a remount failed, and the retry policy copied the file
// again and again).
TEST(Remount, AnRcloneMountMountedAnewBeforeTheFlush) {
  const std::string rclone = testutil::FindOnPath("rclone");
  if (rclone.empty()) GTEST_SKIP() << "rclone is not installed";
  if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "/dev/fuse cannot be opened";
  if (std::string why = faultutil::StraceUnusable(); !why.empty()) GTEST_SKIP() << why;
  struct Case {
    uint8_t action;
    bool sameDirectory;  // the new mount shows the directory the old one did
    const char* error;   // the action's error, "" where it completes
  };
  const Case cases[] = {
      {kPush, true, ""},
      {kPush, false, "Error: flush $M: mounted anew without \"f\" as copied\n"},
      {kUncloud, true, ""},
      {kUncloud, false, "Error: flush $M: mounted anew with \"f\" still there\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(ActionName(c.action)) + (c.sameDirectory ? ", the same directory" : ", another"));
    Harbour scene;
    const std::string near = Bytes(200 * 1024);
    const std::string before =
        scene.Pending("f", c.action, {.near = near, .far = c.action == kPush ? std::nullopt : std::optional("far"),
                                      .mounted = false});
    // Another directory, holding what a cloud that never saw the removal
    // would still hold.
    const std::string other = scene.Path("other");
    testutil::MakeDir(other);
    if (c.action != kPush) WriteFile(other + "/f", "far");
    const std::vector<std::string> mountArgs{rclone, "mount", ":local:" + scene.Cloud(), scene.Mount(),
                                             "--config", "/dev/null"};
    std::optional<testutil::Child> mounted;
    mounted.emplace(mountArgs);
    FuseMount unmount(scene.Mount());
    if (!MountComesUp(scene.Mount(), scene.Root())) GTEST_SKIP() << "rclone cannot mount here: " << mounted->Wait(5).err;

    testutil::Child run(faultutil::UnderStrace("fsync", {"inject=fsync:delay_enter=5000000:when=1"},
                                               Harbour::Program(scene.Args(true, "--on-error-skip")),
                                               std::vector<std::string>{scene.Mount()}));
    ASSERT_TRUE(FarCopyBecomes(scene.Clouded("f"), c.action == kPush ? static_cast<int64_t>(near.size()) : -1));
    // The copy is closed, or the removal made, and the flush is held back.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::vector<std::string> again = mountArgs;
    if (!c.sameDirectory) again[2] = ":local:" + other;
    ASSERT_TRUE(MountAnew(mounted, unmount, again, scene)) << "rclone did not mount again";
    Ended ended = run.Wait(30);

    EXPECT_EQ(ended.exitStatus, 0) << ended.out;
    if (*c.error == '\0') {
      EXPECT_EQ(ended.out.find("Error:"), std::string::npos) << ended.out;
      EXPECT_NE(ended.out.find("Done.\n" + ProgressOne(c.action)), std::string::npos) << ended.out;
      EXPECT_EQ(ReadFile(scene.Cryptomen("f")), Done(c.action));
    } else {
      EXPECT_NE(ended.out.find(scene.Expand(c.error)), std::string::npos) << ended.out;
      EXPECT_EQ(ended.out.find("Done."), std::string::npos) << ended.out;
      const std::string claimed = c.action == kPush ? before : testscene::WithoutFarClaim(true, c.action);
      EXPECT_EQ(ReadFile(scene.Cryptomen("f")), claimed);
    }
    EXPECT_EQ(ReadFile(scene.Near("f")), near);
  }
}

// The same remount between two pushes: the first file's flush held back
// once it has succeeded (strace delays its return) while rclone is killed
// and mounted again over the same directory. The second file is copied
// through the new mount, by its path; the flush of the descriptor held
// since the run began fails (ENOTCONN), the directory is opened anew and
// shows the copy, and both pushes complete with no error (once, the second
// and every later flush of the run failed).
TEST(Remount, AnRcloneMountMountedAnewBetweenTwoFiles) {
  const std::string rclone = testutil::FindOnPath("rclone");
  if (rclone.empty()) GTEST_SKIP() << "rclone is not installed";
  if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "/dev/fuse cannot be opened";
  if (std::string why = faultutil::StraceUnusable(); !why.empty()) GTEST_SKIP() << why;
  Harbour scene;
  scene.Pending("f", kPush, {.near = "f near"});
  scene.Pending("g", kPush, {.near = "g near"});
  const std::vector<std::string> mountArgs{rclone, "mount", ":local:" + scene.Cloud(), scene.Mount(),
                                           "--config", "/dev/null"};
  std::optional<testutil::Child> mounted;
  mounted.emplace(mountArgs);
  FuseMount unmount(scene.Mount());
  if (!MountComesUp(scene.Mount(), scene.Root())) GTEST_SKIP() << "rclone cannot mount here: " << mounted->Wait(5).err;

  testutil::Child run(faultutil::UnderStrace("fsync", {"inject=fsync:delay_exit=5000000:when=1"},
                                             Harbour::Program(scene.Args(true, "--on-error-halt")),
                                             std::vector<std::string>{scene.Mount()}));
  ASSERT_TRUE(FarCopyBecomes(scene.Clouded("f"), 6));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_TRUE(MountAnew(mounted, unmount, mountArgs, scene)) << "rclone did not mount again";
  Ended ended = run.Wait(30);

  EXPECT_EQ(ended.exitStatus, 0) << ended.out;
  EXPECT_EQ(ended.out.find("Error:"), std::string::npos) << ended.out;
  EXPECT_EQ(ReadFile(scene.Cryptomen("f")), Done(kPush));
  EXPECT_EQ(ReadFile(scene.Cryptomen("g")), Done(kPush));
  EXPECT_EQ(ReadFile(scene.Clouded("f")), "f near");
  EXPECT_EQ(ReadFile(scene.Clouded("g")), "g near");
}

// A mounted directory that its user may write and search but not read
// (-wx), as a drop box is: it cannot be opened for reading, so its entries
// can never be flushed. Where a push, an uncloud or an annihilate is
// pending, the run stops before the first action with that one error, under
// the retry policy too, and nothing changes (once, each copy failed at its
// flush and was made again: 3,500 to 7,900 copies in 3 s). A run with only
// a pull pending, which flushes the harbour and not the mounted directory,
// completes. Run by an unprivileged user (nobody, by setpriv): root reads
// any directory.
TEST(WriteOnlyMountedDir, StopsTheRunBeforeTheFirstActionThatWouldFlushIt) {
  const std::string setpriv = testutil::FindOnPath("setpriv");
  if (setpriv.empty()) GTEST_SKIP() << "setpriv is not installed";
  if (::geteuid() != 0) GTEST_SKIP() << "only root can hand the files to another user";
  const passwd* nobody = ::getpwnam("nobody");
  if (nobody == nullptr) GTEST_SKIP() << "there is no user nobody";
  for (uint8_t action : {kPush, kUncloud, kAnnihilate, kPull}) {
    SCOPED_TRACE(ActionName(action));
    Harbour scene;
    scene.Pending("f", action, {.near = "near bytes", .far = action == kPush ? std::nullopt : std::optional("far")});
    // The binary where nobody can run it.
    const std::string binary = scene.Path("Zurozoz-uvidur");
    ASSERT_TRUE(std::filesystem::copy_file(ZU_BINARY, binary));
    ASSERT_EQ(::chmod(binary.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(scene.Root().c_str(), 0755), 0);
    for (const std::string& path : {scene.Work(), scene.Mount(), scene.Cryptomen("f"), scene.Near("f")}) {
      ASSERT_EQ(::chown(path.c_str(), nobody->pw_uid, nobody->pw_gid), 0) << path;
    }
    if (action != kPush) {
      ASSERT_EQ(::chown(scene.Mounted("f").c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    }
    ASSERT_EQ(::chmod(scene.Mount().c_str(), 0333), 0);
    const Tree before = scene.State();

    Ended ended = testutil::RunBounded({setpriv, "--reuid=" + std::to_string(nobody->pw_uid),
                                        "--regid=" + std::to_string(nobody->pw_gid), "--clear-groups", binary,
                                        scene.Mount(), scene.Work()},
                                       10);

    ASSERT_FALSE(ended.timedOut) << "the run went on past its failures";
    if (action == kPull) {
      EXPECT_EQ(ended.exitStatus, 0) << ended.out;
      EXPECT_EQ(ended.out.find("Error:"), std::string::npos) << ended.out;
      EXPECT_EQ(ReadFile(scene.Cryptomen("f")), Done(kPull));
      EXPECT_EQ(ReadFile(scene.Near("f")), "far");
    } else {
      EXPECT_EQ(ended.exitStatus, 1);
      EXPECT_EQ(ended.out, scene.Expand(TotalsOne(action) + "Error: open $M: Permission denied\nBrisko sank!\n"));
      EXPECT_EQ(faultutil::Differences(scene.State(), before), "");
    }
    ASSERT_EQ(::chmod(scene.Mount().c_str(), 0755), 0);
  }
}


// The same drop box, where the first pass saw only a pull pending and
// Velkora set a push on another file between the passes (while strace
// holds the pull's open of its far copy): the push's flush is the first
// to open the mounted directory, and its refusal stops the run there with
// that one error, under the retry policy too, the record still naming the
// push (once, the push was copied again and again, each copy failing at
// its flush). A run once the directory may be read completes.
TEST(WriteOnlyMountedDir, AnActionSetBetweenThePassesStopsTheRunAtItsFlush) {
  if (std::string why = faultutil::StraceUnusable(); !why.empty()) GTEST_SKIP() << why;
  const std::string setpriv = testutil::FindOnPath("setpriv");
  if (setpriv.empty()) GTEST_SKIP() << "setpriv is not installed";
  if (::geteuid() != 0) GTEST_SKIP() << "only root can hand the files to another user";
  const passwd* nobody = ::getpwnam("nobody");
  if (nobody == nullptr) GTEST_SKIP() << "there is no user nobody";
  Harbour scene;
  scene.Pending("a", kPull, {.near = "a near", .far = "a far"});
  scene.Pending("b", kPush, {.near = "b near", .isFar = false});
  const std::string pushRecord = ReadFile(scene.Cryptomen("b"));
  WriteFile(scene.Cryptomen("b"), SampleImage(true, false, 0));
  const std::string binary = scene.Path("Zurozoz-uvidur");
  ASSERT_TRUE(std::filesystem::copy_file(ZU_BINARY, binary));
  ASSERT_EQ(::chmod(binary.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(scene.Root().c_str(), 0755), 0);
  for (const std::string& path : {scene.Work(), scene.Mount(), scene.Cryptomen("a"), scene.Near("a"),
                                  scene.Mounted("a"), scene.Cryptomen("b"), scene.Near("b")}) {
    ASSERT_EQ(::chown(path.c_str(), nobody->pw_uid, nobody->pw_gid), 0) << path;
  }
  ASSERT_EQ(::chmod(scene.Mount().c_str(), 0333), 0);

  testutil::Child run(faultutil::UnderStrace(
      "openat", {"inject=openat:delay_enter=3000000"},
      {setpriv, "--reuid=" + std::to_string(nobody->pw_uid), "--regid=" + std::to_string(nobody->pw_gid),
       "--clear-groups", binary, scene.Mount(), scene.Work()},
      scene.Mounted("a")));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  WriteFile(scene.Cryptomen("b"), pushRecord);
  Ended ended = run.Wait(15);

  ASSERT_FALSE(ended.timedOut) << "the run went on past its failures: " << ended.out.substr(0, 600);
  EXPECT_EQ(ended.exitStatus, 1);
  ASSERT_NE(ended.out.find("\"b\": pushing"), std::string::npos) << ended.out;
  EXPECT_EQ(ended.out.substr(ended.out.find("\"b\": pushing")),
            scene.Expand("\"b\": pushing...\nCopying \"b\" to mounted dir...\nError: open $M: Permission denied\n"
                         "Brisko sank!\n"));
  EXPECT_EQ(ReadFile(scene.Cryptomen("a")), Done(kPull));
  EXPECT_EQ(ReadFile(scene.Cryptomen("b")), pushRecord);

  ASSERT_EQ(::chmod(scene.Mount().c_str(), 0755), 0);
  Ended again = scene.Run(true);
  EXPECT_EQ(again.exitStatus, 0) << again.out;
  EXPECT_EQ(ReadFile(scene.Cryptomen("b")), Done(kPush));
  EXPECT_EQ(ReadFile(scene.Mounted("b")), "b near");
}

}  // namespace
