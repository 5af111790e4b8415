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

#include "e2e_faults.h"
#include "e2e_harbour.h"
#include "faultutil.h"
#include "testutil.h"

namespace {

using namespace e2efaults;

// A record whose write-back is killed or fails keeps its old 100 bytes
// (once, the write-back left an empty record); the action's transfer is
// done, and a rerun completes the action. A client-mode uncloud is left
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
        // The mounted directory is a mount of its own, as the cloud's is: a
        // far copy found gone by the rerun is one removed, not a mount that
        // is down.
        std::optional<faultutil::Tmpfs> cloud;
        if (mounted) {
          cloud.emplace(scene.Mount(), 1024);
          if (!cloud->Failure().empty()) GTEST_SKIP() << cloud->Failure();
        }
        scene.WriteClientSyntax();
        const std::string before = SampleImage(true, true, action);
        WriteFile(scene.Cryptomen("f"), before);
        WriteFile(scene.Near("f"), "near bytes");
        WriteFile(scene.Far(mounted, "f"), "far bytes");
        WriteFile(scene.Far(mounted, "g"), "another far copy");

        Ended hit = RunUnderStrace(faultutil::HarbourEntry(scene.Cryptomen("f")), "write,pwrite64", inject,
                                   scene.Args(mounted));

        if (std::strcmp(inject, "signal=KILL") == 0) {
          EXPECT_EQ(hit.signal, SIGKILL) << hit.out;
        } else {
          EXPECT_EQ(hit.exitStatus, 0);
          const std::string tail = "Error: cannot write cryptomen\n";
          EXPECT_EQ(hit.out.substr(hit.out.size() - std::min(hit.out.size(), tail.size())), tail) << hit.out;
        }
        EXPECT_EQ(ReadFile(scene.Cryptomen("f")), before);
        const std::string wantNear = action == kPull ? "far bytes" : "near bytes";
        const std::string wantFar = action == kPush ? "near bytes" : action == kPull ? "far bytes" : "<missing>";
        EXPECT_EQ(ReadFile(scene.Near("f")), wantNear);
        EXPECT_EQ(ReadFile(scene.Far(mounted, "f")), wantFar);

        Ended again = RunProgram(scene.Args(mounted));

        EXPECT_EQ(again.exitStatus, 0) << again.out;
        EXPECT_EQ(ReadFile(scene.Cryptomen("f")), Done(action));
        EXPECT_EQ(ReadFile(scene.Near("f")), wantNear);
        EXPECT_EQ(ReadFile(scene.Far(mounted, "f")), wantFar);
        EXPECT_FALSE(Exists(scene.Near("f.pull-aside")));
      }
    }
  }
}

// An uncloud or annihilate killed after the far copy is gone and before
// the record is written or removed completes on the next run, which finds
// the far copy already gone (mounted-directory mode) in a mounted directory
// that is a mount of its own (a tmpfs).
TEST(WriteBack, KilledBetweenTheFarRemovalAndTheRecordCompletesOnTheNextRun) {
  if (std::string why = faultutil::StraceUnusable(); !why.empty()) GTEST_SKIP() << why;
  struct Case {
    uint8_t action;
    const char* calls;   // the record's system call to kill at: the write-back's write, or the removal
    const char* inject;
  };
  const Case cases[] = {{kUncloud, "write,pwrite64", "signal=KILL"},
                        {kAnnihilate, "unlink,unlinkat", "signal=KILL"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(ActionName(c.action));
    Harbour scene;
    faultutil::Tmpfs cloud(scene.Mount(), 1024);
    if (!cloud.Failure().empty()) GTEST_SKIP() << cloud.Failure();
    const std::string before = SampleImage(true, true, c.action);
    WriteFile(scene.Cryptomen("f"), before);
    WriteFile(scene.Near("f"), "near bytes");
    WriteFile(scene.Mounted("f"), "far bytes");
    WriteFile(scene.Mounted("g"), "another far copy");

    Ended hit = RunUnderStrace(faultutil::HarbourEntry(scene.Cryptomen("f")), c.calls, c.inject, scene.Args(true));

    EXPECT_EQ(hit.signal, SIGKILL) << hit.out;
    EXPECT_FALSE(Exists(scene.Mounted("f")));
    EXPECT_EQ(ReadFile(scene.Cryptomen("f")), before);

    Ended again = RunProgram(scene.Args(true));

    EXPECT_EQ(again.out, scene.Expand(TotalsOne(c.action) + HeadingF(c.action) +
                                      "Removing \"f\" from mounted dir...\nDone.\n" + ProgressOne(c.action)));
    EXPECT_EQ(again.exitStatus, 0);
    Tree wantHarbour = c.action == kUncloud ? Tree{{"work/f", "near bytes"}, {"work/.f", Done(kUncloud)}}
                                            : Tree{{"work/f", "near bytes"}};
    wantHarbour["mount/g"] = "another far copy";
    EXPECT_EQ(scene.State(), wantHarbour);
  }
}

// In client-command mode an uncloud killed between the remove command and
// the write-back completes on the next run when the remove command, like
// "rm -f" or "aws s3 rm", succeeds on an object that is already gone. (With
// a client that fails there, every later run fails the same way: the
// program judges a client by its exit status alone.)
TEST(WriteBack, ClientUncloudKilledBeforeTheWriteBackCompletesWithAForgivingRemove) {
  if (std::string why = faultutil::StraceUnusable(); !why.empty()) GTEST_SKIP() << why;
  Harbour scene;
  scene.WriteClientSyntax();
  WriteClient(scene, "[ \"$1\" = rm ] && exec rm -f '" + scene.Cloud() + "'/\"$2\"\n");
  WriteFile(scene.Cryptomen("f"), SampleImage(true, true, kUncloud));
  WriteFile(scene.Near("f"), "near bytes");
  WriteFile(scene.Clouded("f"), "far bytes");

  Ended hit = RunUnderStrace(faultutil::HarbourEntry(scene.Cryptomen("f")), "write,pwrite64", "signal=KILL",
                             scene.Args(false));
  ASSERT_EQ(hit.signal, SIGKILL) << hit.out;
  ASSERT_FALSE(Exists(scene.Clouded("f")));
  EXPECT_EQ(ReadFile(scene.Cryptomen("f")), SampleImage(true, true, kUncloud));
  Ended again = RunProgram(scene.Args(false));

  EXPECT_EQ(again.exitStatus, 0) << again.out;
  EXPECT_EQ(scene.State(), (Tree{{"work/f", "near bytes"}, {"work/.f", Done(kUncloud)}}));
}

// Velkora writes a new record while an action is under way, by renaming it
// over the old one (the user changed the file again): the action's
// write-back goes to the record it read, and Velkora's new record stands
// for the next run (once, the write-back replaced it, and the new pending
// action was lost); one that Velkora removes stays removed. The client
// does the renaming and the removal.
TEST(WriteBack, ARecordReplacedDuringTheActionKeepsTheNewRecord) {
  for (uint8_t action : {kPush, kUncloud}) {
    SCOPED_TRACE(ActionName(action));
    Harbour scene;
    scene.WriteClientSyntax();
    const std::string newer = SampleImage(true, false, kPush);
    WriteFile(scene.Path("newer"), newer);
    WriteClient(scene, "cp '" + scene.Path("newer") + "' '" + scene.Work() + "/.f.new' && mv '" + scene.Work() +
                           "/.f.new' '" + scene.Cryptomen("f") + "'\n");
    WriteFile(scene.Cryptomen("f"), SampleImage(true, true, action));
    WriteFile(scene.Near("f"), "near bytes");
    WriteFile(scene.Clouded("f"), "far bytes");

    Ended ended = RunProgram(scene.Args(false));

    EXPECT_EQ(ended.exitStatus, 0) << ended.out;
    EXPECT_EQ(ReadFile(scene.Cryptomen("f")), newer);
    EXPECT_EQ(faultutil::TreeOf(scene.Work()).size(), 2u);
  }

  // A record that Velkora removes meanwhile is not made again.
  Harbour scene;
  scene.WriteClientSyntax();
  WriteClient(scene, "rm '" + scene.Cryptomen("f") + "'\n");
  WriteFile(scene.Cryptomen("f"), SampleImage(true, true, kPush));
  WriteFile(scene.Near("f"), "near bytes");

  Ended ended = RunProgram(scene.Args(false));

  EXPECT_EQ(ended.exitStatus, 0) << ended.out;
  EXPECT_EQ(faultutil::TreeOf(scene.Work()), (Tree{{"f", "near bytes"}}));
}

// An annihilate whose record is already gone when it comes to remove it
// (Velkora, or a second run, took it) is done, not an error repeated for
// ever under the default policy. The remove client takes the record away.
TEST(Annihilate, ARecordAlreadyGoneCountsAsRemoved) {
  Harbour scene;
  scene.WriteClientSyntax();
  WriteClient(scene, "rm -f '" + scene.Cryptomen("f") + "'\n");
  WriteFile(scene.Cryptomen("f"), SampleImage(true, true, kAnnihilate));
  WriteFile(scene.Near("f"), "near bytes");
  WriteFile(scene.Clouded("f"), "far bytes");

  Ended ended = RunProgram({scene.Path("syntax.json"), scene.Work()}, "", 10);

  EXPECT_FALSE(ended.timedOut);
  EXPECT_EQ(ended.exitStatus, 0);
  EXPECT_EQ(ended.out, scene.Expand(TotalsOne(kAnnihilate) + HeadingF(kAnnihilate) + "> $B/cloud-client rm f\n" +
                                    ProgressOne(kAnnihilate)));
  EXPECT_EQ(faultutil::TreeOf(scene.Work()), (Tree{{"f", "near bytes"}}));
}

}  // namespace
