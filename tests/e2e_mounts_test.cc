// The built binary and its mounted directory: the harbour itself or a view
// of it (a link, a bind mount, bindfs, an rclone mount), a far copy that is
// a link, the same-file guard when its stat fails, a mount that is down, and
// a harbour without create rights. A fault this machine cannot make is
// skipped with its reason.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "e2e_harbour.h"
#include "faultutil.h"
#include "testutil.h"

namespace {

using namespace e2eharbour;

// Unmounts a FUSE file system when it goes.
class FuseMount {
 public:
  explicit FuseMount(std::string path) : path_(std::move(path)) {}
  ~FuseMount() {
    const std::string fusermount = testutil::FindOnPath("fusermount");
    if (fusermount.empty() || testutil::RunBounded({fusermount, "-u", path_}).exitStatus != 0) {
      (void)testutil::RunBounded({"/bin/umount", "-l", path_});
    }
  }
  FuseMount(const FuseMount&) = delete;
  FuseMount& operator=(const FuseMount&) = delete;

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
    ::usleep(100 * 1000);
  }
  return false;
}

// The mounted directory is the harbour, by its own path, through a link or
// through a bind mount: the run stops before any action, and nothing
// changes (each action used to be refused in turn, once a probe file had
// been made in the harbour). Given the real mounted directory, a rerun
// completes.
TEST(MountIsHarbour, TheRunStopsBeforeAnyActionAndNothingChanges) {
  enum class Way { SamePath, Link, Bind };
  for (Way way : {Way::SamePath, Way::Link, Way::Bind}) {
    static const char* const kWays[] = {"the same path", "a link", "a bind mount"};
    SCOPED_TRACE(kWays[static_cast<int>(way)]);
    Harbour scene;
    scene.Pending("w", kAnnihilate, {.near = "w near"});
    scene.Pending("x", kUncloud, {.near = "x near"});
    scene.Pending("y", kPush, {.near = "y near"});
    scene.Pending("z", kPull, {.near = "z near"});
    const Tree before = scene.State();
    std::string view = scene.Work();
    std::optional<faultutil::BindMount> bound;
    if (way == Way::Link) {
      view = scene.Path("link");
      ASSERT_EQ(::symlink(scene.Work().c_str(), view.c_str()), 0);
    } else if (way == Way::Bind) {
      view = scene.Path("bound");
      testutil::MakeDir(view);
      bound.emplace(scene.Work(), view);
      if (!bound->Failure().empty()) GTEST_SKIP() << bound->Failure();
    }

    Ended same = RunProgram({view, scene.Work(), "--on-error-skip"});

    EXPECT_EQ(same.out, scene.Expand("Push 1. Pull 1. Uncloud 1. Annihilate 1.\n"
                                     "Error: mounted dir " + view + " shows harbour dir $W: same directory\n"
                                     "Brisko sank!\n"));
    EXPECT_EQ(same.exitStatus, 1);
    EXPECT_EQ(scene.State(), before);
    bound.reset();

    WriteFile(scene.Mounted("w"), "w far");
    WriteFile(scene.Mounted("x"), "x far");
    WriteFile(scene.Mounted("z"), "z far");
    Ended again = scene.Run(true);

    EXPECT_EQ(again.exitStatus, 0);
    EXPECT_EQ(scene.State(), (Tree{{"work/w", "w near"},
                                    {"work/x", "x near"},
                                    {"work/.x", Done(kUncloud)},
                                    {"work/y", "y near"},
                                    {"work/.y", Done(kPush)},
                                    {"work/z", "z far"},
                                    {"work/.z", Done(kPull)},
                                    {"mount/y", "y near"},
                                    {"mount/z", "z far"}}));
  }
}

// The same-file guard refuses when it cannot look: the harbour as the
// mounted directory, or a far copy that is a link to the near copy, with
// every stat of the far copy failing (EIO). Once, push emptied its own
// source and uncloud removed the near copy.
TEST(SameFileGuard, RefusesWhenItsStatFails) {
  if (std::string why = faultutil::StraceUnusable(); !why.empty()) GTEST_SKIP() << why;
  for (bool linked : {false, true}) {
    for (uint8_t action : {kPush, kPull, kUncloud, kAnnihilate}) {
      SCOPED_TRACE(std::string(linked ? "far copy a link to the near copy, " : "harbour as mounted dir, ") +
                   ActionName(action));
      Harbour scene;
      scene.Pending("f", action, {.near = "the only copy"});
      const std::string mount = linked ? scene.Mount() : scene.Work();
      if (linked) {
        ASSERT_EQ(::symlink(scene.Near("f").c_str(), scene.Mounted("f").c_str()), 0);
      }
      const Tree before = scene.State();

      Ended hit = RunUnderStrace({mount + "/f"}, "newfstatat,statx,stat,lstat", "error=EIO",
                                 {mount, scene.Work(), "--on-error-skip"});

      // The harbour as the mounted directory stops the run.
      EXPECT_EQ(hit.exitStatus, linked ? 0 : 1);
      EXPECT_NE(hit.out.find("Error: "), std::string::npos) << hit.out;
      EXPECT_EQ(scene.State(), before) << hit.out;
    }
  }
}

// A FUSE view of the harbour (bindfs) as the mounted directory: device
// numbers differ, so only what it shows can tell. The run stops before any
// action and nothing changes (once, all four reported success, and push and
// pull left the near copy empty).
TEST(SameFileGuard, AFuseViewOfTheHarbourIsRefused) {
  const std::string bindfs = testutil::FindOnPath("bindfs");
  if (bindfs.empty()) GTEST_SKIP() << "bindfs is not installed";
  if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "/dev/fuse cannot be opened";
  Harbour scene;
  Ended mounted = testutil::RunBounded({bindfs, "--no-allow-other", scene.Work(), scene.Mount()});
  if (mounted.exitStatus != 0) GTEST_SKIP() << "bindfs cannot mount here: " << mounted.err;
  FuseMount unmount(scene.Mount());
  const char* const names[] = {"", "p", "l", "u", "a"};
  for (uint8_t action : {kPush, kPull, kUncloud, kAnnihilate}) {
    scene.Pending(names[action], action, {.near = std::string("the only copy of ") + names[action]});
  }
  const Tree before = faultutil::TreeOf(scene.Work());
  ASSERT_EQ(ReadFile(scene.Mounted("p")), "the only copy of p");

  Ended ended = scene.Run(true);

  EXPECT_EQ(ended.exitStatus, 1);
  EXPECT_EQ(ended.out, scene.Expand("Push 1. Pull 1. Uncloud 1. Annihilate 1.\n"
                                    "Error: mounted dir $M shows harbour dir $W: same directory\n"
                                    "Brisko sank!\n"));
  EXPECT_EQ(faultutil::Differences(faultutil::TreeOf(scene.Work()), before), "");
}

// A far copy that is a link, looping, dangling or leading to the near copy,
// is itself what uncloud and annihilate remove, and the near copy stays
// (once, the looping link failed every run with "Too many levels of
// symbolic links", and the link to the near copy was refused as the near
// copy itself).
TEST(SameFileGuard, AFarCopyThatIsALinkIsRemovedItself) {
  struct Case {
    const char* what;
    std::string (*target)(const Harbour& scene);
  };
  const Case cases[] = {
      {"a looping link", [](const Harbour& scene) { return scene.Mounted("f"); }},
      {"a dangling link", [](const Harbour& scene) { return scene.Path("nowhere"); }},
      {"a link to the near copy", [](const Harbour& scene) { return scene.Near("f"); }},
  };
  for (const Case& c : cases) {
    for (uint8_t action : {kUncloud, kAnnihilate}) {
      SCOPED_TRACE(std::string(c.what) + ", " + ActionName(action));
      Harbour scene;
      scene.Pending("f", action, {.near = "near bytes"});
      ASSERT_EQ(::symlink(c.target(scene).c_str(), scene.Mounted("f").c_str()), 0);

      Ended ended = scene.Run(true);

      EXPECT_EQ(ended.exitStatus, 0);
      EXPECT_EQ(ended.out, scene.Expand(TotalsOne(action) + HeadingF(action) +
                                        "Removing \"f\" from mounted dir...\nDone.\n" + ProgressOne(action)));
      const Tree want = action == kUncloud ? Tree{{"work/f", "near bytes"}, {"work/.f", Done(kUncloud)}}
                                           : Tree{{"work/f", "near bytes"}};
      EXPECT_EQ(faultutil::Differences(scene.State(), want), "");
    }
  }
}

// A far copy missing at its removal proves nothing: the cloud's mount may
// be down, leaving its bare mount point, or not yet up. Mounts are real (a
// tmpfs, a bind mount) in a mount namespace of the test's own. Where the
// record says IsFar, the uncloud and the annihilate fail with the file
// system's error, the record stays as read, and the file is not attempted
// again this run (the retry policy would try it for ever); once, a mount
// point that lay on a tmpfs of its own (/run/user/UID/cloud with the cloud
// mount down) counted the far copy as removed, and the far copies stayed
// in the cloud. Where the record is the one a removal under way leaves (no
// far copy claimed, the far side not cleared: a run killed between the
// removal and its write-back), the far copy missing is the removal done,
// and the action finishes, wherever the mounted directory lies.
TEST(MountDown, AFarCopyMissingFailsUnlessItsRemovalWasUnderWay) {
  enum class MountDir {
    EmptyMount,
    BareMountPointOnATmpfs,
    DownWithADotFile,
    BindMountOnTheHarboursFileSystem,
    OnTheHarboursOwnMount,
  };
  struct Case {
    MountDir mountDir;
    const char* what;
  };
  const Case cases[] = {
      {MountDir::EmptyMount, "an empty mount"},
      {MountDir::BareMountPointOnATmpfs, "a mount gone down, its bare mount point on a tmpfs"},
      {MountDir::DownWithADotFile, "a mount gone down, a dot file in its directory"},
      {MountDir::BindMountOnTheHarboursFileSystem, "a bind mount on the harbour's file system"},
      {MountDir::OnTheHarboursOwnMount, "a directory on the harbour's own mount"},
  };
  for (bool underWay : {false, true}) {
    for (uint8_t action : {kUncloud, kAnnihilate}) {
      for (const Case& c : cases) {
        SCOPED_TRACE(std::string(underWay ? "removal under way, " : "") + ActionName(action) + ", " + c.what);
        Harbour scene;
        std::string mountDir = scene.Mount();
        std::optional<faultutil::Tmpfs> run;
        std::optional<faultutil::Tmpfs> cloud;
        std::optional<faultutil::BindMount> bound;
        switch (c.mountDir) {
          case MountDir::EmptyMount: cloud.emplace(scene.Mount(), 64); break;
          case MountDir::BareMountPointOnATmpfs:
            // As /run/user/UID is: a tmpfs of its own, neither the
            // harbour's mount nor the root's, with the mount point on it.
            testutil::MakeDir(scene.Path("run"));
            run.emplace(scene.Path("run"), 64);
            if (!run->Failure().empty()) GTEST_SKIP() << run->Failure();
            mountDir = scene.Path("run/cloud");
            testutil::MakeDir(mountDir);
            cloud.emplace(mountDir, 64);
            break;
          case MountDir::DownWithADotFile: cloud.emplace(scene.Mount(), 64); break;
          case MountDir::BindMountOnTheHarboursFileSystem:
            testutil::MakeDir(scene.Path("source"));
            bound.emplace(scene.Path("source"), scene.Mount());
            if (!bound->Failure().empty()) GTEST_SKIP() << bound->Failure();
            break;
          case MountDir::OnTheHarboursOwnMount: break;
        }
        if (cloud && !cloud->Failure().empty()) GTEST_SKIP() << cloud->Failure();
        if (underWay) {
          WriteFile(scene.Cryptomen("f"), testscene::WithoutFarClaim(true, action));
          WriteFile(scene.Near("f"), "near bytes");
        } else {
          scene.Pending("f", action, {.near = "near bytes"});
        }
        if (c.mountDir == MountDir::BareMountPointOnATmpfs || c.mountDir == MountDir::DownWithADotFile) {
          WriteFile(mountDir + "/f", "far bytes, in the cloud");
          cloud.reset();
          ASSERT_FALSE(Exists(mountDir + "/f"));
          if (c.mountDir == MountDir::DownWithADotFile) WriteFile(mountDir + "/.directory", "[Desktop Entry]\n");
        }
        const Tree before = scene.State();

        Ended ended = RunProgram({mountDir, scene.Work(), "--on-error-retry"}, "", 20);
        ASSERT_FALSE(ended.timedOut);

        EXPECT_EQ(ended.exitStatus, 0);
        Tree want = before;
        std::string lines = "Removing \"f\" from mounted dir...\n";
        if (underWay) {
          lines += "Done.\n" + ProgressOne(action);
          if (action == kUncloud) {
            want["work/.f"] = Done(kUncloud);
          } else {
            want.erase("work/.f");
          }
        } else {
          // Once, and no more: the attempts end there.
          lines += "Error: remove " + mountDir + "/f: No such file or directory\n";
        }
        EXPECT_EQ(ended.out, scene.Expand(TotalsOne(action) + HeadingF(action) + lines));
        EXPECT_EQ(faultutil::Differences(scene.State(), want), "");
      }
    }
  }
}

// A removal that fails for another reason than a missing far copy (a FUSE
// mount whose daemon is gone answers ENOTCONN; strace makes the removal
// fail so) fails the action with that error, and the record goes back to
// its bytes as read: also the one a removal under way left, since the far
// copy's state is as unknown as it was.
TEST(MountDown, AFailedRemovalPutsTheRecordBack) {
  if (std::string why = faultutil::StraceUnusable(); !why.empty()) GTEST_SKIP() << why;
  for (bool underWay : {false, true}) {
    for (uint8_t action : {kUncloud, kAnnihilate}) {
      SCOPED_TRACE(std::string(underWay ? "removal under way, " : "") + ActionName(action));
      Harbour scene;
      faultutil::Tmpfs tmpfs(scene.Mount(), 64);
      if (!tmpfs.Failure().empty()) GTEST_SKIP() << tmpfs.Failure();
      scene.Pending("f", action, {.near = "near bytes", .far = "far bytes"});
      if (underWay) WriteFile(scene.Cryptomen("f"), testscene::WithoutFarClaim(true, action));
      const Tree before = scene.State();

      Ended ended = RunUnderStrace({scene.Mounted("f")}, "unlink,unlinkat", "error=ENOTCONN", scene.Args(true));

      EXPECT_EQ(ended.exitStatus, 0);
      EXPECT_EQ(ended.out, scene.Expand(TotalsOne(action) + HeadingF(action) +
                                        "Removing \"f\" from mounted dir...\n"
                                        "Error: remove $M/f: Transport endpoint is not connected\n"));
      EXPECT_EQ(faultutil::Differences(scene.State(), before), "");
    }
  }
}

// An rclone mount of the harbour (a local path as its remote) with its
// default directory cache is a view of the harbour that does not show a
// file made a moment ago: the harbour files here are written after the
// cache has listed the harbour. The run stops before any action and nothing
// changes (once, a probe file made in the harbour was not seen through the
// cache, and the actions went on through the view of their own files).
TEST(ViewCheck, AnRcloneViewOfTheHarbourIsCaughtThroughItsCache) {
  const std::string rclone = testutil::FindOnPath("rclone");
  if (rclone.empty()) GTEST_SKIP() << "rclone is not installed";
  if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "/dev/fuse cannot be opened";
  Harbour scene;
  const char* const names[] = {"", "p", "l", "u", "a"};
  for (uint8_t action : {kPush, kPull, kUncloud, kAnnihilate}) {
    scene.Pending(names[action], action);
  }
  // In the foreground, as a child of the test's own: it ends with the test.
  testutil::Child rcloneMount({rclone, "mount", ":local:" + scene.Work(), scene.Mount(), "--config", "/dev/null"});
  FuseMount unmount(scene.Mount());
  if (!MountComesUp(scene.Mount(), scene.Root())) GTEST_SKIP() << "rclone cannot mount here: " << rcloneMount.Wait(5).err;
  // The cache lists the harbour now: its records, none of its files.
  ASSERT_EQ(faultutil::TreeOf(scene.Mount()).size(), 4u);
  for (uint8_t action : {kPush, kPull, kUncloud, kAnnihilate}) {
    WriteFile(scene.Near(names[action]), std::string("the only copy of ") + names[action]);
  }
  ASSERT_FALSE(Exists(scene.Mounted("p"))) << "the cache shows a file made after its listing";
  const Tree before = faultutil::TreeOf(scene.Work());

  Ended ended = scene.Run(true);

  EXPECT_EQ(ended.exitStatus, 1);
  EXPECT_EQ(ended.out, scene.Expand("Push 1. Pull 1. Uncloud 1. Annihilate 1.\n"
                                    "Error: mounted dir $M shows harbour dir $W: same directory\n"
                                    "Brisko sank!\n"));
  EXPECT_EQ(faultutil::Differences(faultutil::TreeOf(scene.Work()), before), "");
}

// An rclone mount of the harbour whose directory cache lags: it has listed
// the file "f" and its record ".f", and not the record ".a" made since,
// first in name order; then Velkora sets ".f" to uncloud, in place, so that
// ".a" is the record with the oldest change time. The look before the first
// action finds neither ".a" (the old first in name order) nor the oldest
// record through the view, and passes; the uncloud asks for its own record
// before its removal, finds it, and stops the run whatever the policy, with
// the near copy in place (once, the removal went through the view and took
// the only copy).
TEST(ViewCheck, ALaggingRcloneViewIsCaughtAtTheRemoval) {
  const std::string rclone = testutil::FindOnPath("rclone");
  if (rclone.empty()) GTEST_SKIP() << "rclone is not installed";
  if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "/dev/fuse cannot be opened";
  Harbour scene;
  scene.Pending("f", testscene::kNone, {.near = "the only copy of f"});
  // In the foreground, as a child of the test's own: it ends with the test.
  // The directory cache outlasts the test.
  testutil::Child rcloneMount({rclone, "mount", ":local:" + scene.Work(), scene.Mount(), "--config", "/dev/null",
                               "--dir-cache-time", "1h"});
  FuseMount unmount(scene.Mount());
  if (!MountComesUp(scene.Mount(), scene.Root())) GTEST_SKIP() << "rclone cannot mount here: " << rcloneMount.Wait(5).err;
  ASSERT_EQ(faultutil::TreeOf(scene.Mount()).size(), 2u);
  scene.Pending("a", testscene::kNone, {.isFar = false});
  // Change times are told apart at the kernel's clock tick at worst.
  ::usleep(50 * 1000);
  scene.Pending("f", kUncloud);
  ASSERT_FALSE(Exists(scene.Mounted(".a"))) << "the cache shows a record made after its listing";
  ASSERT_EQ(ReadFile(scene.Mounted(".f")), SampleImage(true, true, kUncloud));
  struct stat young, old;
  ASSERT_EQ(::stat(scene.Cryptomen("f").c_str(), &young), 0);
  ASSERT_EQ(::stat(scene.Cryptomen("a").c_str(), &old), 0);
  ASSERT_LT(std::pair(old.st_ctim.tv_sec, old.st_ctim.tv_nsec), std::pair(young.st_ctim.tv_sec, young.st_ctim.tv_nsec));
  const Tree before = faultutil::TreeOf(scene.Work());

  Ended ended = RunProgram(scene.Args(true, "--on-error-skip"));

  EXPECT_EQ(ended.exitStatus, 1);
  EXPECT_EQ(ended.out, scene.Expand(TotalsOne(kUncloud) + HeadingF(kUncloud) +
                                    "Error: mounted dir $M shows harbour dir $W: same directory\n"
                                    "Brisko sank!\n"));
  EXPECT_EQ(faultutil::Differences(faultutil::TreeOf(scene.Work()), before), "");
}

// A harbour directory without write permission, its files and records
// writable, as a shared or managed directory may be: a user who cannot
// create a file in it (nobody, by setpriv) runs a mounted push, pull and
// uncloud to their end, and the run makes nothing in the harbour (once,
// each action failed at "create ...: Permission denied").
TEST(ViewCheck, AHarbourWithoutCreateRightsRunsMountedActions) {
  const std::string setpriv = testutil::FindOnPath("setpriv");
  if (setpriv.empty()) GTEST_SKIP() << "setpriv is not installed";
  if (::geteuid() != 0) GTEST_SKIP() << "only root can hand the files to another user";
  const passwd* nobody = ::getpwnam("nobody");
  if (nobody == nullptr) GTEST_SKIP() << "there is no user nobody";
  Harbour scene;
  scene.Pending("p", kPush, {.near = "p near"});
  scene.Pending("l", kPull, {.near = "l near", .far = "l far"});
  scene.Pending("u", kUncloud, {.near = "u near", .far = "u far"});
  // The binary where nobody can run it; the harbour stays root's, 0755.
  const std::string binary = scene.Path("Zurozoz-uvidur");
  ASSERT_TRUE(std::filesystem::copy_file(ZU_BINARY, binary));
  ASSERT_EQ(::chmod(binary.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(scene.Root().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(scene.Work().c_str(), 0755), 0);
  for (const std::string& path : {scene.Mount(), scene.Cryptomen("p"), scene.Near("p"), scene.Cryptomen("l"),
                                  scene.Near("l"), scene.Mounted("l"), scene.Cryptomen("u"), scene.Near("u"),
                                  scene.Mounted("u")}) {
    ASSERT_EQ(::chown(path.c_str(), nobody->pw_uid, nobody->pw_gid), 0) << path;
  }
  const Ended cannotCreate = testutil::RunBounded(
      {setpriv, "--reuid=" + std::to_string(nobody->pw_uid), "--regid=" + std::to_string(nobody->pw_gid),
       "--clear-groups", "/usr/bin/touch", scene.Near("new")});
  ASSERT_NE(cannotCreate.exitStatus, 0) << "nobody can create files in the harbour";

  Ended ended = testutil::RunBounded({setpriv, "--reuid=" + std::to_string(nobody->pw_uid),
                                      "--regid=" + std::to_string(nobody->pw_gid), "--clear-groups", binary,
                                      scene.Mount(), scene.Work(), "--on-error-halt"});

  EXPECT_EQ(ended.exitStatus, 0) << ended.out << ended.err;
  EXPECT_EQ(ended.out.find("Error:"), std::string::npos) << ended.out;
  EXPECT_EQ(faultutil::Differences(scene.State(), Tree{{"work/p", "p near"},
                                                        {"work/.p", Done(kPush)},
                                                        {"work/l", "l far"},
                                                        {"work/.l", Done(kPull)},
                                                        {"work/u", "u near"},
                                                        {"work/.u", Done(kUncloud)},
                                                        {"mount/p", "p near"},
                                                        {"mount/l", "l far"}}),
            "");
}

// A harbour on an rclone mount, which cannot rename without replacing
// (EINVAL) nor link (EIO): a client-mode pull into its own directory there
// completes, renamed over the old copy, or, where none stood, put in place
// after one more look (once, every pull failed before its download, in
// every run).
TEST(HarbourOnFuse, AClientPullWhereTheMountCannotRenameWithoutReplacing) {
  const std::string rclone = testutil::FindOnPath("rclone");
  if (rclone.empty()) GTEST_SKIP() << "rclone is not installed";
  if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "/dev/fuse cannot be opened";
  for (bool oldCopy : {true, false}) {
    SCOPED_TRACE(oldCopy ? "an old copy" : "no old copy");
    Harbour scene;
    const std::string backing = scene.Path("backing");
    testutil::MakeDir(backing);
    testutil::Child rcloneMount({rclone, "mount", ":local:" + backing, scene.Work(), "--config", "/dev/null",
                                 "--vfs-cache-mode", "writes"});
    FuseMount unmount(scene.Work());
    if (!MountComesUp(scene.Work(), scene.Root())) {
      GTEST_SKIP() << "rclone cannot mount here: " << rcloneMount.Wait(5).err;
    }
    (void)ClientPullScene(scene);
    if (!oldCopy) {
      ASSERT_EQ(::unlink(scene.Near("f").c_str()), 0);
    }

    Ended ended = testutil::RunBounded(ClientProgram(scene));

    EXPECT_EQ(ended.exitStatus, 0);
    EXPECT_EQ(ended.out, scene.Expand(ClientPullLines(oldCopy) + ProgressOne(kPull)));
    EXPECT_EQ(scene.State(), PulledState());
  }
}

// A mounted push over a far copy, and a mounted pull over a near copy:
// a plain old copy is replaced by a new file renamed over it, which keeps
// the old copy's permission bits, and nothing stays beside it. Where a
// rename would change more than the bytes, or the mount cannot make it,
// the old copy is written in place, and keeps its inode, owner and links:
// a symbolic link (it stays one, and its target gets the bytes), a file
// with a second hard link (the other name sees the new bytes), a file of
// another owner, a bindfs mount that refuses a mode change or a rename, and
// a file bound over the old copy's name (a rename there is EBUSY).
// Once, every copy was made in place, so the plain case fails; a rename in
// every case would fail the others.
TEST(ReplaceByRename, InPlaceWhereARenameWouldChangeMoreOrCannotBeMade) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand a copy to another owner";
  enum class Old { Plain, Symlink, HardLink, OtherOwner, ChmodDenied, RenameDenied, BoundOver };
  static const char* const kOlds[] = {"a plain file",
                                      "a symbolic link",
                                      "a file with a second hard link",
                                      "a file of another owner",
                                      "on a mount that refuses chmod",
                                      "on a mount that refuses rename",
                                      "a file bound over its name"};
  const std::string bindfs = testutil::FindOnPath("bindfs");
  const mode_t savedMask = ::umask(022);
  for (uint8_t action : {kPush, kPull}) {
    for (Old old : {Old::Plain, Old::Symlink, Old::HardLink, Old::OtherOwner, Old::ChmodDenied, Old::RenameDenied,
                    Old::BoundOver}) {
      SCOPED_TRACE(std::string(ActionName(action)) + " over " + kOlds[static_cast<int>(old)]);
      const bool onBindfs = old == Old::ChmodDenied || old == Old::RenameDenied;
      if (onBindfs && (bindfs.empty() || ::access("/dev/fuse", R_OK | W_OK) != 0)) {
        std::cout << "skipped: no bindfs or /dev/fuse\n";
        continue;
      }
      Harbour scene;
      // The side that receives the copy: its directory, and where its files
      // really lie (the directory behind a bindfs mount).
      const std::string dir = action == kPush ? scene.Mount() : scene.Work();
      const std::string backing = onBindfs ? scene.Path("backing") : dir;
      if (onBindfs) testutil::MakeDir(backing);
      const std::string source = action == kPush ? scene.Near("f") : scene.Mounted("f");
      scene.Pending("f", action);
      if (action == kPull && onBindfs) {
        WriteFile(backing + "/.f", SampleImage(true, true, action));
        ::unlink(scene.Cryptomen("f").c_str());
      }
      WriteFile(source, "new bytes");
      const bool elsewhere = old == Old::Symlink || old == Old::BoundOver;
      const std::string oldFile = elsewhere ? scene.Path("elsewhere") : backing + "/f";
      WriteFile(oldFile, "old bytes, longer than the new");
      ASSERT_EQ(::chmod(oldFile.c_str(), 0666), 0) << "a mode that the umask would not give a new file";
      if (old == Old::Symlink) {
        ASSERT_EQ(::symlink(oldFile.c_str(), (backing + "/f").c_str()), 0);
      }
      if (old == Old::HardLink) {
        ASSERT_EQ(::link(oldFile.c_str(), scene.Path("second name").c_str()), 0);
      }
      if (old == Old::OtherOwner) {
        ASSERT_EQ(::chown(oldFile.c_str(), 65534, 65534), 0);
      }
      std::optional<faultutil::BindMount> bound;
      if (old == Old::BoundOver) {
        WriteFile(backing + "/f", "");
        bound.emplace(oldFile, backing + "/f");
        if (!bound->Failure().empty()) GTEST_SKIP() << bound->Failure();
      }
      std::optional<FuseMount> unmount;
      if (onBindfs) {
        Ended mounted = testutil::RunBounded(
            {bindfs, "--no-allow-other", old == Old::ChmodDenied ? "--chmod-deny" : "--rename-deny", backing, dir});
        ASSERT_EQ(mounted.exitStatus, 0) << mounted.err;
        unmount.emplace(dir);
      }
      struct stat before;
      ASSERT_EQ(::stat(oldFile.c_str(), &before), 0);

      Ended ended = RunProgram(scene.Args(true, "--on-error-halt"));

      EXPECT_EQ(ended.exitStatus, 0) << ended.out;
      EXPECT_EQ(ended.out.find("Error:"), std::string::npos) << ended.out;
      EXPECT_EQ(ReadFile(backing + "/f"), "new bytes");
      EXPECT_EQ(ReadFile(onBindfs && action == kPull ? backing + "/.f" : scene.Cryptomen("f")), Done(action));
      struct stat after;
      ASSERT_EQ(::lstat((backing + "/f").c_str(), &after), 0);
      EXPECT_EQ(S_ISLNK(after.st_mode), old == Old::Symlink);
      ASSERT_EQ(::stat((backing + "/f").c_str(), &after), 0);
      EXPECT_EQ(after.st_mode & 07777, 0666u) << "the old copy's permission bits";
      EXPECT_EQ(after.st_uid, before.st_uid) << "the old copy's owner";
      if (old == Old::Plain) {
        EXPECT_NE(after.st_ino, before.st_ino) << "a new file took the old one's place";
      } else {
        EXPECT_EQ(after.st_ino, before.st_ino) << "written in place";
      }
      if (old == Old::HardLink) {
        EXPECT_EQ(ReadFile(scene.Path("second name")), "new bytes");
      }
      unmount.reset();
      for (const auto& [path, bytes] : faultutil::TreeOf(backing)) {
        EXPECT_EQ(path.find("-new"), std::string::npos) << "left beside: " << path;
      }
    }
  }
  ::umask(savedMask);
}

// The new copy's name is never one that a harbour record claims (it would
// be that file's near or far copy) nor one where a file stands: with a
// record for the first name and a file at the second, a push or pull over
// an old copy, killed by strace at its rename, leaves its new copy under
// the third, and the others untouched.
TEST(ReplaceByRename, ANameThatARecordClaimsOrAFileHoldsIsPassedOver) {
  if (std::string why = faultutil::StraceUnusable(); !why.empty()) GTEST_SKIP() << why;
  for (uint8_t action : {kPush, kPull}) {
    SCOPED_TRACE(ActionName(action));
    Harbour scene;
    const std::string suffix = action == kPush ? ".push-new" : ".pull-new";
    const std::string dir = action == kPush ? scene.Mount() : scene.Work();
    scene.Pending("f", action);
    WriteFile(action == kPush ? scene.Near("f") : scene.Mounted("f"), "new bytes");
    WriteFile(dir + "/f", "old bytes");
    const std::string claimed = scene.Pending("f" + suffix, testscene::kNone, {.isNear = false, .isFar = false});
    WriteFile(dir + "/f" + suffix + ".1", "someone's file");

    Ended killed = testutil::RunBounded(faultutil::UnderStrace(
        "rename,renameat,renameat2", {"inject=rename,renameat,renameat2:signal=KILL"},
        Harbour::Program(scene.Args(true))));

    EXPECT_EQ(killed.signal, SIGKILL) << killed.out;
    EXPECT_EQ(ReadFile(dir + "/f"), "old bytes");
    EXPECT_FALSE(Exists(dir + "/f" + suffix));
    EXPECT_EQ(ReadFile(dir + "/f" + suffix + ".1"), "someone's file");
    EXPECT_EQ(ReadFile(dir + "/f" + suffix + ".2"), "new bytes") << "the new copy, a stray of the kill";
    EXPECT_EQ(ReadFile(scene.Cryptomen("f" + suffix)), claimed);
  }
}

}  // namespace
