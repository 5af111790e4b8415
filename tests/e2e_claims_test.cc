// The built binary and the record it holds while a step acts: a second
// writer that rewrites the record while an attempt fails, a stop or a kill
// while a client push's or an uncloud's remove command runs, and a record
// that is a link.
// The record claims less, never more, while a copy may be away; a record
// changed meanwhile keeps its writer's words; a record is never read
// through a link.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "e2e_harbour.h"
#include "faultutil.h"
#include "testutil.h"

namespace {

using namespace e2eharbour;

// A second writer (the client, as Velkora would) rewrites the record to a
// pull while the attempt fails: the file's attempts end there, under the
// retry policy, with the record as the writer left it, and nothing more is
// done (once, the next attempt removed the far copy from the stale record,
// and only the write-back refused). An uncloud's remove command that fails
// puts the bytes it read back only over its own claim: here the record is
// the writer's, and stays. A push's failed upload is followed by the check
// before the next attempt.
TEST(SecondWriter, ARecordRewrittenWhileAnAttemptFailsIsLeftToTheNextRun) {
  struct Case {
    uint8_t action;
    const char* failing;  // the client step that fails and rewrites the record
    std::string lines;    // after the heading
    std::string log;      // the client calls
    const char* far;      // the far copy left
  };
  const Case cases[] = {
      {kUncloud, "rm",
       "> $B/cloud-client rm f\n"
       "Error: run $B/cloud-client: exit status 1; cryptomen $W/.f changed meanwhile; left to the next run\n",
       "rm f\n", "far bytes"},
      {kPush, "put",
       "Removing old (if any)...\n> $B/cloud-client rm f\nUploading new...\n> $B/cloud-client put $W/f\n"
       "Error: run $B/cloud-client: exit status 1\n"
       "Error: cryptomen $W/.f changed meanwhile; left to the next run\n",
       "rm f\nput $W/f\n", "<missing>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(ActionName(c.action));
    Harbour scene;
    scene.WriteClientSyntax();
    const std::string pull = SampleImage(true, true, kPull);
    WriteFile(scene.Path("pull"), pull);
    // Logs each call; the failing step fails once, after the rewrite.
    WriteClient(scene, "echo \"$1 $2\" >> '" + scene.Path("calls") + "'\n" +
                           "if [ \"$1\" = " + c.failing + " ] && [ ! -f '" + scene.Path("done") + "' ]; then\n" +
                           "  : > '" + scene.Path("done") + "'; cp '" + scene.Path("pull") + "' '" +
                           scene.Cryptomen("f") + "'; exit 1\nfi\n");
    scene.Pending("f", c.action, {.near = "near bytes", .far = "far bytes", .mounted = false});

    Ended ended = RunProgram(scene.Args(false, "--on-error-retry"), "", 20);

    ASSERT_FALSE(ended.timedOut);
    EXPECT_EQ(ended.exitStatus, 0);
    EXPECT_EQ(ended.out, scene.Expand(TotalsOne(c.action) + HeadingF(c.action) + c.lines));
    EXPECT_EQ(ReadFile(scene.Path("calls")), scene.Expand(c.log));
    EXPECT_EQ(ReadFile(scene.Cryptomen("f")), pull);
    EXPECT_EQ(ReadFile(scene.Clouded("f")), c.far);
    EXPECT_EQ(ReadFile(scene.Near("f")), "near bytes");
  }
}

// A client push stopped or killed while its remove command runs: by
// SIGTERM, by its reader going away (a real "| head", which ends it by
// SIGPIPE at its next line), or by SIGKILL. The far copy may be gone by
// then, whatever the command's exit status: the record says there is none
// (IsFar 0, every other byte as read, the push still pending), flushed
// before the command started, and the next run completes the push (once,
// the record still claimed the far copy the command had removed).
TEST(StopSignal, DuringAPushsRemoveCommandTheRecordClaimsNoFarCopy) {
  enum class Stop { Term, Head, Kill };
  struct Case {
    Stop stop;
    const char* what;
    int wantSignal;  // the program's end; 0: it exits with 128 + SIGPIPE through bash
  };
  const Case cases[] = {
      {Stop::Term, "SIGTERM", SIGTERM},
      {Stop::Head, "| head", 0},
      {Stop::Kill, "SIGKILL", SIGKILL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Harbour scene;
    scene.WriteClientSyntax();
    // The remove command says it runs, waits a moment, then removes.
    WriteClient(scene, "if [ \"$1\" = rm ] && [ -f '" + scene.Path("slow") + "' ]; then echo $$ > '" +
                           scene.Path("client-pid") + "'; sleep 1; fi\n");
    WriteFile(scene.Path("slow"), "");
    scene.Pending("f", kPush, {.near = "near bytes", .far = "far bytes", .mounted = false});

    Ended ended;
    if (c.stop == Stop::Head) {
      // Five lines: the totals, the empty line, the heading, "Removing old
      // (if any)..." and the echo line; the next line finds no reader.
      std::vector<std::string> argv{"/bin/bash", "-c", "\"$@\" | head -n 5 >/dev/null; exit ${PIPESTATUS[0]}",
                                    "zu"};
      for (const std::string& arg : ClientProgram(scene)) argv.push_back(arg);
      ended = testutil::RunBounded(argv, 20);
      EXPECT_EQ(ended.exitStatus, 128 + SIGPIPE);
    } else {
      testutil::Child run(ClientProgram(scene));
      const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (ReadFile(scene.Path("client-pid")).find('\n') == std::string::npos &&
             std::chrono::steady_clock::now() < giveUp) {
        ::usleep(1000);
      }
      ASSERT_GT(std::atoi(ReadFile(scene.Path("client-pid")).c_str()), 0);
      run.Signal(c.stop == Stop::Term ? SIGTERM : SIGKILL);
      ended = run.Wait(10);
      EXPECT_EQ(ended.signal, c.wantSignal);
    }

    ASSERT_FALSE(ended.timedOut);
    EXPECT_EQ(ReadFile(scene.Cryptomen("f")), testscene::WithoutFarClaim(true, kPush));
    EXPECT_EQ(ReadFile(scene.Near("f")), "near bytes");

    ::unlink(scene.Path("slow").c_str());
    Ended again = scene.Run(false);

    EXPECT_EQ(again.exitStatus, 0) << again.out;
    EXPECT_EQ(scene.State(), (Tree{{"work/f", "near bytes"}, {"work/.f", Done(kPush)}, {"cloud/f", "near bytes"}}));
  }
}

// SIGTERM while an uncloud's or annihilate's remove command runs, to a
// client that finishes its removal all the same and exits with status 0:
// the removal has succeeded, so the action completes, its record written
// (or removed), and only then does the program end by the signal (once, it
// ended as the client did, leaving a record that claimed the far copy the
// client had removed).
TEST(StopSignal, AfterARemovalThatSucceededTheActionCompletes) {
  for (uint8_t action : {kUncloud, kAnnihilate}) {
    SCOPED_TRACE(ActionName(action));
    Harbour scene;
    scene.WriteClientSyntax();
    WriteClient(scene, "trap '' TERM\necho $$ > '" + scene.Path("client-pid") + "'\nsleep 1\n");
    scene.Pending("f", action, {.near = "near bytes", .far = "far bytes", .mounted = false});

    testutil::Child run(ClientProgram(scene));
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (ReadFile(scene.Path("client-pid")).find('\n') == std::string::npos &&
           std::chrono::steady_clock::now() < giveUp) {
      ::usleep(1000);
    }
    ASSERT_GT(std::atoi(ReadFile(scene.Path("client-pid")).c_str()), 0);
    run.Signal(SIGTERM);
    Ended ended = run.Wait(10);

    ASSERT_FALSE(ended.timedOut);
    EXPECT_EQ(ended.signal, SIGTERM);
    const Tree done = action == kUncloud ? Tree{{"work/f", "near bytes"}, {"work/.f", Done(kUncloud)}}
                                         : Tree{{"work/f", "near bytes"}};
    EXPECT_EQ(scene.State(), done);
  }
}

// A record that is a symbolic link, to a good record outside the harbour
// or to another harbour file's record, is never read through it, in
// either pass: the first pass stops the run before any action, the files
// before it in the listing included, and nothing changes (once, it was
// read through the link, and uncloud and annihilate removed the far copy
// before every write-back failed). A run acts again once the link is
// replaced by a record.
TEST(LinkedRecord, StopsTheRunBeforeAnyAction) {
  for (bool mounted : {true, false}) {
    for (uint8_t action : {kUncloud, kAnnihilate, kPush}) {
      SCOPED_TRACE(ModeName(mounted) + " " + ActionName(action));
      Harbour scene;
      scene.WriteClientSyntax();
      const std::string outside = SampleImage(true, true, action);
      WriteFile(scene.Path("outside-record"), outside);
      scene.Pending("f", action, {.near = "near bytes", .far = "far bytes", .mounted = mounted});
      ASSERT_EQ(::unlink(scene.Cryptomen("f").c_str()), 0);
      ASSERT_EQ(::symlink(scene.Path("outside-record").c_str(), scene.Cryptomen("f").c_str()), 0);
      // A file before it in the listing, whose push must not be made.
      scene.Pending("a", kPush, {.near = "a near", .isFar = false});
      const Tree before = scene.State();

      Ended ended = scene.Run(mounted);

      EXPECT_EQ(ended.out,
                "Error: cannot read data from file\nError: cannot get cryptomen data from \".f\"\nBrisko sank!\n");
      EXPECT_EQ(ended.exitStatus, 1);
      EXPECT_EQ(faultutil::Differences(scene.State(), before), "");
      EXPECT_EQ(ReadFile(scene.Path("outside-record")), outside);

      ASSERT_EQ(::unlink(scene.Cryptomen("f").c_str()), 0);
      WriteFile(scene.Cryptomen("f"), outside);
      Ended mended = scene.Run(mounted);

      EXPECT_EQ(mended.exitStatus, 0) << mended.out;
      EXPECT_EQ(ReadFile(scene.Cryptomen("a")), Done(kPush));
    }
  }
}


// A record whose claim cannot be written (strace fails every write to it
// with EIO, as a disk that cannot write gives): the step the claim was for
// is not taken, the error comes once, and under the retry policy the
// file's attempts end there, as after a write-back that fails; the far
// copy and the record stay as they were, and a later run completes (once,
// each attempt wrote the claim again and failed, for ever).
TEST(UnwritableClaim, EndsTheFilesAttemptsOnce) {
  if (std::string why = faultutil::StraceUnusable(); !why.empty()) GTEST_SKIP() << why;
  struct Case {
    bool mounted;
    uint8_t action;
  };
  const Case cases[] = {{false, kUncloud}, {false, kAnnihilate}, {false, kPush}, {true, kUncloud}, {true, kAnnihilate}};
  for (const Case& c : cases) {
    SCOPED_TRACE(ModeName(c.mounted) + " " + ActionName(c.action));
    Harbour scene;
    scene.WriteClientSyntax();
    scene.Pending("f", c.action, {.near = "near bytes", .far = "far bytes", .mounted = c.mounted});
    const Tree before = scene.State();

    Ended ended = testutil::RunBounded(faultutil::UnderStrace("pwrite64", {"inject=pwrite64:error=EIO"},
                                                              Harbour::Program(scene.Args(c.mounted, "--on-error-retry")),
                                                              faultutil::HarbourEntry(scene.Cryptomen("f"))),
                                       20);

    ASSERT_FALSE(ended.timedOut);
    EXPECT_EQ(ended.exitStatus, 0) << ended.out;
    EXPECT_EQ(ended.out, scene.Expand(TotalsOne(c.action) + HeadingF(c.action) +
                                      (c.mounted ? std::string("Removing \"f\" from mounted dir...\n")
                                                 : c.action == kPush ? std::string("Removing old (if any)...\n")
                                                                     : std::string()) +
                                      "Error: write $W/.f: Input/output error\n"));
    EXPECT_EQ(faultutil::Differences(scene.State(), before), "");

    Ended again = scene.Run(c.mounted);
    EXPECT_EQ(again.exitStatus, 0) << again.out;
    const std::string far = c.mounted ? "mount/f" : "cloud/f";
    const Tree done = c.action == kUncloud ? Tree{{"work/f", "near bytes"}, {"work/.f", Done(kUncloud)}}
                      : c.action == kPush
                          ? Tree{{"work/f", "near bytes"}, {"work/.f", Done(kPush)}, {far, "near bytes"}}
                          : Tree{{"work/f", "near bytes"}};
    EXPECT_EQ(scene.State(), done);
  }
}

}  // namespace
