// The built binary killed or failed in the record's write-back, and killed
// between a far removal and the write-back (strace), a record replaced
// during its action, and an annihilate whose record is already gone:
// nothing is lost, and a rerun completes.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "e2e_harbour.h"
#include "faultutil.h"
#include "testutil.h"

namespace {

using namespace e2eharbour;

// A record whose write-back is killed or fails keeps its old 100 bytes
// (once, the write-back left an empty record); the action's transfer is
// done, and a rerun completes the action. A client-mode pull writes its
// record once, after the new copy is in place. A client-mode push's and an
// uncloud's first write of the record is the one that says there is no far
// copy while it may be away: the fault hits the second, and the record
// still says so. A client-mode uncloud is left
// out: its rerun asks the client to remove an object that is already gone,
// which the stand-in client, like many, refuses.
TEST(WriteBack, KilledOrFailingLeavesTheOldRecordAndARerunCompletes) {
  if (std::string why = faultutil::StraceUnusable(); !why.empty()) GTEST_SKIP() << why;
  for (bool mounted : {true, false}) {
    for (uint8_t action : {kPush, kPull, kUncloud}) {
      if (!mounted && action == kUncloud) continue;
      for (const char* inject : {"signal=KILL", "error=ENOSPC"}) {
        SCOPED_TRACE(ModeName(mounted) + " " + ActionName(action) + ", " + inject);
        Harbour scene;
        // The mounted directory is a mount of its own, as the cloud's is.
        std::optional<faultutil::Tmpfs> cloud;
        if (mounted) {
          cloud.emplace(scene.Mount(), 1024);
          if (!cloud->Failure().empty()) GTEST_SKIP() << cloud->Failure();
        }
        scene.WriteClientSyntax();
        const std::string before = scene.Pending("f", action, {.near = "near bytes", .far = "far bytes", .mounted = mounted});
        WriteFile(scene.Far(mounted, "g"), "another far copy");

        // The record's first write claims less before a far copy may go:
        // the fault hits the write-back after it.
        const bool claimsFirst = (!mounted && action == kPush) || action == kUncloud;
        const std::string fault = std::string(inject) + (claimsFirst ? ":when=2+" : "");
        Ended hit = RunUnderStrace(faultutil::HarbourEntry(scene.Cryptomen("f")), "write,pwrite64", fault,
                                   scene.Args(mounted));

        if (std::strcmp(inject, "signal=KILL") == 0) {
          EXPECT_EQ(hit.signal, SIGKILL) << hit.out;
        } else {
          EXPECT_EQ(hit.exitStatus, 0);
          const std::string tail = "Error: cannot write cryptomen\n";
          EXPECT_EQ(hit.out.substr(hit.out.size() - std::min(hit.out.size(), tail.size())), tail) << hit.out;
        }
        const std::string claimed = claimsFirst ? testscene::WithoutFarClaim(true, action) : before;
        EXPECT_EQ(ReadFile(scene.Cryptomen("f")), claimed);
        const std::string wantNear = action == kPull ? "far bytes" : "near bytes";
        const std::string wantFar = action == kPush ? "near bytes" : action == kPull ? "far bytes" : "<missing>";
        EXPECT_EQ(ReadFile(scene.Near("f")), wantNear);
        EXPECT_EQ(ReadFile(scene.Far(mounted, "f")), wantFar);

        Ended again = scene.Run(mounted);

        EXPECT_EQ(again.exitStatus, 0) << again.out;
        EXPECT_EQ(ReadFile(scene.Cryptomen("f")), Done(action));
        EXPECT_EQ(ReadFile(scene.Near("f")), wantNear);
        EXPECT_EQ(ReadFile(scene.Far(mounted, "f")), wantFar);
        EXPECT_FALSE(Exists(scene.Near("Zurozoz-uvidur-download")));
      }
    }
  }
}

// An uncloud or annihilate killed after the far copy is gone and before
// the record is written or removed leaves a record that claims no far copy,
// its far side as read (before the removal the record said so, flushed),
// and completes on the next run, which finds the far copy gone and takes
// that for the removal it began (once, the record still said IsFar, and
// the far copy's absence was guessed at from the mount).
TEST(WriteBack, KilledBetweenTheFarRemovalAndTheRecordCompletesOnTheNextRun) {
  if (std::string why = faultutil::StraceUnusable(); !why.empty()) GTEST_SKIP() << why;
  struct Case {
    uint8_t action;
    const char* calls;   // the record's system call to kill at: the write-back's write, or the removal
    const char* inject;
  };
  const Case cases[] = {{kUncloud, "write,pwrite64", "signal=KILL:when=2"},
                        {kAnnihilate, "unlink,unlinkat", "signal=KILL"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(ActionName(c.action));
    Harbour scene;
    faultutil::Tmpfs cloud(scene.Mount(), 1024);
    if (!cloud.Failure().empty()) GTEST_SKIP() << cloud.Failure();
    const std::string before = scene.Pending("f", c.action, {.near = "near bytes", .far = "far bytes"});
    WriteFile(scene.Mounted("g"), "another far copy");

    Ended hit = RunUnderStrace(faultutil::HarbourEntry(scene.Cryptomen("f")), c.calls, c.inject, scene.Args(true));

    EXPECT_EQ(hit.signal, SIGKILL) << hit.out;
    EXPECT_FALSE(Exists(scene.Mounted("f")));
    EXPECT_NE(ReadFile(scene.Cryptomen("f")), before);
    EXPECT_EQ(ReadFile(scene.Cryptomen("f")), testscene::WithoutFarClaim(true, c.action));

    Ended again = scene.Run(true);

    EXPECT_EQ(again.out, scene.Expand(TotalsOne(c.action) + HeadingF(c.action) +
                                      "Removing \"f\" from mounted dir...\nDone.\n" + ProgressOne(c.action)));
    EXPECT_EQ(again.exitStatus, 0);
    Tree wantHarbour = c.action == kUncloud ? Tree{{"work/f", "near bytes"}, {"work/.f", Done(kUncloud)}}
                                            : Tree{{"work/f", "near bytes"}};
    wantHarbour["mount/g"] = "another far copy";
    EXPECT_EQ(scene.State(), wantHarbour);
  }
}

// In client-command mode an uncloud or annihilate killed between the
// remove command and the write-back leaves a record that claims no far
// copy, and the next run runs the remove command again. Where it succeeds
// on an object that is already gone (like "rm -f" or "aws s3 rm"), the
// action completes. Where it fails (the stand-in client, like many, fails
// on a missing object), the program cannot tell a far copy gone from a
// failure: the failure is the action's error, printed once, and the
// attempts on the file end for the run, under the retry policy too; the
// record still claims no far copy.
TEST(WriteBack, ClientRemovalKilledBeforeTheWriteBackIsMadeAgain) {
  if (std::string why = faultutil::StraceUnusable(); !why.empty()) GTEST_SKIP() << why;
  for (uint8_t action : {kUncloud, kAnnihilate}) {
    for (bool forgiving : {true, false}) {
      SCOPED_TRACE(std::string(ActionName(action)) + (forgiving ? ", a forgiving remove" : ", a strict remove"));
      Harbour scene;
      scene.WriteClientSyntax();
      WriteClient(scene, "[ \"$1\" = rm ] && exec rm -f '" + scene.Cloud() + "'/\"$2\"\n");
      scene.Pending("f", action, {.near = "near bytes", .far = "far bytes", .mounted = false});
      const std::string calls = action == kUncloud ? "write,pwrite64" : "unlink,unlinkat";
      const std::string kill = action == kUncloud ? "signal=KILL:when=2" : "signal=KILL";

      Ended hit = RunUnderStrace(faultutil::HarbourEntry(scene.Cryptomen("f")), calls, kill, scene.Args(false));
      ASSERT_EQ(hit.signal, SIGKILL) << hit.out;
      ASSERT_FALSE(Exists(scene.Clouded("f")));
      const std::string claimed = testscene::WithoutFarClaim(true, action);
      EXPECT_EQ(ReadFile(scene.Cryptomen("f")), claimed);
      if (!forgiving) WriteClient(scene, "");

      Ended again = RunProgram({scene.Path("syntax.json"), scene.Work(), "--on-error-retry"}, "", 10);

      EXPECT_FALSE(again.timedOut);
      EXPECT_EQ(again.exitStatus, 0) << again.out;
      const std::string lines = TotalsOne(action) + HeadingF(action) + "> $B/cloud-client rm f\n";
      if (forgiving) {
        EXPECT_EQ(again.out, scene.Expand(lines + ProgressOne(action)));
        const Tree done = action == kUncloud ? Tree{{"work/f", "near bytes"}, {"work/.f", Done(kUncloud)}}
                                             : Tree{{"work/f", "near bytes"}};
        EXPECT_EQ(scene.State(), done);
      } else {
        EXPECT_EQ(again.out, scene.Expand(lines + "Error: run $B/cloud-client: exit status 1\n"));
        EXPECT_EQ(scene.State(), (Tree{{"work/f", "near bytes"}, {"work/.f", claimed}}));
      }
    }
  }
}

// A record that Velkora changes while the action runs (here the client
// changes it, as Velkora would) keeps Velkora's words: the write-back or
// removal goes only over the bytes that were read, in the file that was
// read. Each way reports the action as not done, leaves the file to the
// next run, and under the default retry policy does not try it again
// (once, each was reported done: a rewrite in place was written over, a
// record renamed to another file's name took this file's result, a record
// removed was reported pushed, and annihilate removed a record that had
// replaced the one it read).
TEST(WriteBack, ARecordChangedDuringTheActionKeepsVelkorasWords) {
  const std::string newer = SampleImage(true, false, kPush);
  struct Case {
    const char* what;
    uint8_t action;
    std::string change;  // shell, in the harbour, while the client runs
    const char* wantError;
    Tree wantHarbour;    // besides the near copy "f"
  };
  const Case cases[] = {
      {"push, rewritten in place", kPush, "cp ../newer .f", "cannot write cryptomen", {{".f", newer}}},
      {"push, replaced by a rename", kPush, "cp ../newer .f.new && mv .f.new .f", "cannot write cryptomen",
       {{".f", newer}}},
      {"push, removed", kPush, "rm .f", "cannot write cryptomen", {}},
      // Renamed as the upload runs, with the claim the push made before
      // its remove command: no far copy.
      {"push, renamed to another file's name", kPush, "mv .f .g", "cannot write cryptomen",
       {{".g", testscene::WithoutFarClaim(true, kPush)}}},
      {"uncloud, replaced by a rename", kUncloud, "cp ../newer .f.new && mv .f.new .f", "cannot write cryptomen",
       {{".f", newer}}},
      {"annihilate, replaced by a rename", kAnnihilate, "cp ../newer .f.new && mv .f.new .f",
       "cannot remove cryptomen", {{".f", newer}}},
      {"annihilate, rewritten in place", kAnnihilate, "cp ../newer .f", "cannot remove cryptomen", {{".f", newer}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Harbour scene;
    scene.WriteClientSyntax();
    WriteFile(scene.Path("newer"), newer);
    const char* step = c.action == kPush ? "put" : "rm";
    WriteClient(scene, std::string("[ \"$1\" = ") + step + " ] && (cd '" + scene.Work() + "' && " + c.change +
                           ")\n");
    scene.Pending("f", c.action, {.near = "near bytes", .far = "far bytes", .mounted = false});

    Ended ended = testutil::RunBounded(Harbour::Program(scene.Args(false, "")));

    EXPECT_EQ(ended.exitStatus, 0) << ended.out;
    const std::string tail = std::string("Error: ") + c.wantError + "\n";
    ASSERT_GE(ended.out.size(), tail.size()) << ended.out;
    EXPECT_EQ(ended.out.substr(ended.out.size() - tail.size()), tail) << ended.out;
    EXPECT_EQ(ended.out.find("Pushed"), std::string::npos) << ended.out;
    Tree want = c.wantHarbour;
    want["f"] = "near bytes";
    EXPECT_EQ(faultutil::TreeOf(scene.Work()), want);
  }
}

// An annihilate whose record is already gone when it comes to remove it
// (Velkora, or a second run, took it) is done, not an error repeated for
// ever under the default policy. The remove client takes the record away.
TEST(AnnihilateRun, ARecordAlreadyGoneCountsAsRemoved) {
  Harbour scene;
  scene.WriteClientSyntax();
  WriteClient(scene, "rm -f '" + scene.Cryptomen("f") + "'\n");
  scene.Pending("f", kAnnihilate, {.near = "near bytes", .far = "far bytes", .mounted = false});

  Ended ended = RunProgram({scene.Path("syntax.json"), scene.Work()}, "", 10);

  EXPECT_FALSE(ended.timedOut);
  EXPECT_EQ(ended.exitStatus, 0);
  EXPECT_EQ(ended.out, scene.Expand(TotalsOne(kAnnihilate) + HeadingF(kAnnihilate) + "> $B/cloud-client rm f\n" +
                                    ProgressOne(kAnnihilate)));
  EXPECT_EQ(faultutil::TreeOf(scene.Work()), (Tree{{"f", "near bytes"}}));
}

}  // namespace
