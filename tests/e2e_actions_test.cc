// The built binary carrying out pending actions: one file's road in
// client-command mode, and a mixed harbour in mounted-directory mode under
// each error policy. Every run is followed by a second one, which must find
// nothing left to change.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "e2e_harbour.h"
#include "scene.h"
#include "testutil.h"

namespace {

using testscene::kNone;
using testscene::kPush;
using testscene::kPull;
using testscene::kUncloud;
using testscene::kAnnihilate;
using testscene::Files;
using testscene::kAfterPull;
using testscene::kAfterPush;
using testscene::kAfterUncloud;
using e2eharbour::Harbour;
using testscene::Snapshot;
using testutil::Ended;
using testutil::RunProgram;
using testutil::WriteFile;

// A code that the program has no action for. Records holding it are expected to be reported as
// unknown and left as they are, so the value has to stay different from the codes that the program
// carries out.
constexpr uint8_t kUnknown = 7;

using testscene::SampleImage;

// Builds the totals line expected after a completed action. Each pair is done, then planned:
// Progress(1, 1, 0, 2, 0, 1, 0, 1) gives "Pushed 1 / 1. Pulled 0 / 2. Unclouded 0 / 1. Annihilated
// 0 / 1."
std::string Progress(int pushed, int pushNum, int pulled, int pullNum, int unclouded, int uncloudNum,
                     int annihilated, int annihilateNum) {
  // With one-digit counts the line is 64 characters long, newline included; snprintf would cut a
  // line of 128 or more instead of writing past the buffer.
  char line[128];
  std::snprintf(line, sizeof line, "Pushed %d / %d. Pulled %d / %d. Unclouded %d / %d. Annihilated %d / %d.\n",
                pushed, pushNum, pulled, pullNum, unclouded, uncloudNum, annihilated, annihilateNum);
  return line;
}

TEST(ActionsRun, OneFilePushedThroughTheClientAndThenLeftAlone) {
  Harbour scene;
  const std::string name = "holiday photo.jpg";
  scene.Pending(name, kPush, {.near = "new bytes", .far = "old bytes, longer", .mounted = false});
  const std::string syntaxPath = scene.WriteSyntaxFile(scene.App("cloud-client"));

  Ended got = RunProgram({syntaxPath, scene.Work()});

  EXPECT_EQ(got.out, scene.Expand("Push 1. Pull 0. Uncloud 0. Annihilate 0.\n"
                                  "\n\"holiday photo.jpg\": pushing...\n"
                                  "Removing old (if any)...\n"
                                  "> $B/cloud-client rm holiday photo.jpg\n"
                                  "Uploading new...\n"
                                  "> $B/cloud-client put $W/holiday photo.jpg\n"
                                  "Pushed 1 / 1. Pulled 0 / 0. Unclouded 0 / 0. Annihilated 0 / 0.\n"));
  EXPECT_EQ(got.err, "");
  EXPECT_EQ(got.exitStatus, 0);
  const std::string wantLog = scene.Expand(
      "cloud-client [rm] [holiday photo.jpg]\n"
      "cloud-client [put] [$W/holiday photo.jpg]\n");
  EXPECT_EQ(scene.Log(), wantLog);
  const Files wantCloud{{name, "new bytes"}};
  const Files wantHarbour{{name, "new bytes"}, {"." + name, kAfterPush}};
  EXPECT_EQ(Snapshot(scene.Cloud()), wantCloud);
  EXPECT_EQ(Snapshot(scene.Work()), wantHarbour);

  Ended again = RunProgram({syntaxPath, scene.Work()});

  EXPECT_EQ(again.out, "Push 0. Pull 0. Uncloud 0. Annihilate 0.\n");
  EXPECT_EQ(again.exitStatus, 0);
  EXPECT_EQ(scene.Log(), wantLog);
  EXPECT_EQ(Snapshot(scene.Cloud()), wantCloud);
  EXPECT_EQ(Snapshot(scene.Work()), wantHarbour);
}

// The client named in the syntax file and the harbour path given on the
// command line, as the echo lines and the clients see them: a name with a
// blank is one program, never split; the harbour argument loses its one
// trailing "/". The old far copy is there, so that only a client that really
// ran can remove it.
TEST(ActionsRun, ClientNameAndHarbourPathReachTheEchoLinesAsTheProgramHasThem) {
  struct Case {
    const char* what;
    const char* client;   // in the scene's bin/
    const char* harbour;  // relative to the scene's root, where the run starts
    const char* wantEcho;  // the two echo lines, $B client directory
    const char* wantLog;
  };
  const Case cases[] = {
      {"client name with a blank", "my client", "work",
       "> $B/my client rm f\nUploading new...\n> $B/my client put work/f\n",
       "my client [rm] [f]\nmy client [put] [work/f]\n"},
      {"harbour with a trailing slash", "cloud-client", "work/",
       "> $B/cloud-client rm f\nUploading new...\n> $B/cloud-client put work/f\n",
       "cloud-client [rm] [f]\ncloud-client [put] [work/f]\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Harbour scene;
    scene.AddClient(c.client);
    scene.Pending("f", kPush, {.near = "new", .far = "old", .mounted = false});
    const std::string syntaxPath = scene.WriteSyntaxFile(scene.App(c.client));

    Ended got = RunProgram({syntaxPath, c.harbour}, scene.Root());

    EXPECT_EQ(got.out, scene.Expand(std::string("Push 1. Pull 0. Uncloud 0. Annihilate 0.\n"
                                                "\n\"f\": pushing...\n"
                                                "Removing old (if any)...\n") +
                                    c.wantEcho +
                                    "Pushed 1 / 1. Pulled 0 / 0. Unclouded 0 / 0. Annihilated 0 / 0.\n"));
    EXPECT_EQ(got.err, "");
    EXPECT_EQ(got.exitStatus, 0);
    EXPECT_EQ(scene.Log(), c.wantLog);
    EXPECT_EQ(Snapshot(scene.Cloud()), (Files{{"f", "new"}}));
    EXPECT_EQ(Snapshot(scene.Work()), (Files{{"f", "new"}, {".f", kAfterPush}}));
  }
}

// A harbour with one file per kind of record, in this order: a push over a
// longer far copy, optionally a pull whose far copy is missing, a pull over
// a longer near copy, an unknown code, nothing pending, an uncloud and an
// annihilate.
void MakeMixedHarbour(const Harbour& scene, bool withFailingPull) {
  scene.Pending("a push.txt", kPush, {.near = "pushed bytes", .far = "old far bytes, longer"});
  if (withFailingPull) scene.Pending("b-pull-gone", kPull, {.isNear = false});
  scene.Pending("c-pull", kPull, {.near = "stale near bytes, longer", .far = "pulled bytes"});
  scene.Pending("d-odd", kUnknown, {.near = "odd", .isFar = false});
  scene.Pending("e-idle", kNone, {.near = "idle"});
  scene.Pending("f-uncloud", kUncloud, {.near = "f near", .far = "f far"});
  scene.Pending("g-annihilate", kAnnihilate, {.near = "g near", .far = "g far"});
  WriteFile(scene.Mounted("unrelated"), "not ours");
}

// Expected twice in a run that reaches the end: once before the totals heading, and once at the
// record's own place among the actions. A run halted at "b-pull-gone" prints only the first.
const char kUnknownLine[] = "\"d-odd\": unknown action!\n";
const char kPushLines[] = "\n\"a push.txt\": pushing...\nCopying \"a push.txt\" to mounted dir...\nDone.\n";
const char kFailingPullLines[] =
    "\n\"b-pull-gone\": pulling...\nCopying \"b-pull-gone\" from mounted dir...\n"
    "Error: open $M/b-pull-gone: No such file or directory\n";
const char kHaltLines[] = "Error: halted on failed action for \"b-pull-gone\"\nBrisko sank!\n";
const char kPullLines[] = "\n\"c-pull\": pulling...\nCopying \"c-pull\" from mounted dir...\nDone.\n";
const char kUncloudLines[] = "\n\"f-uncloud\": unclouding...\nRemoving \"f-uncloud\" from mounted dir...\nDone.\n";
const char kAnnihilateLines[] =
    "\n\"g-annihilate\": annihilating...\nRemoving \"g-annihilate\" from mounted dir...\nDone.\n";

// The mixed harbour once every action that can succeed has: the near copies
// stay, the failing pull's record still waits.
Files HarbourAllDone(bool withFailingPull) {
  // Snapshots are compared whole, so a missing entry is a check too: ".g-annihilate" is not listed
  // because annihilating removes the record as well, while the near copy remains.
  Files files{{"a push.txt", "pushed bytes"},
              {".a push.txt", kAfterPush},
              {"c-pull", "pulled bytes"},
              {".c-pull", kAfterPull},
              {"d-odd", "odd"},
              {".d-odd", SampleImage(true, false, kUnknown)},
              {"e-idle", "idle"},
              {".e-idle", SampleImage(true, true, kNone)},
              {"f-uncloud", "f near"},
              {".f-uncloud", kAfterUncloud},
              {"g-annihilate", "g near"}};
  // Only the record is added. A "b-pull-gone" entry is left out on purpose: a failed pull must not
  // leave an empty or partial near file.
  if (withFailingPull) files[".b-pull-gone"] = SampleImage(false, true, kPull);
  return files;
}
const Files kMountAllDone{{"a push.txt", "pushed bytes"}, {"c-pull", "pulled bytes"}, {"unrelated", "not ours"}};

TEST(ActionsRun, MixedHarbourUnderEachErrorPolicy) {
  struct Case {
    const char* option;
    bool withFailingPull;
    std::string wantOut;
    int wantExit;
    Files wantHarbour;
    Files wantMount;
    std::string wantOutAgain;
    int wantExitAgain;
  };
  // Five of the seven records count in the heading, as the unknown and the idle one are left out.
  // The failed pull stays in the planned number but gets no progress line, so the pulls end at 1 /
  // 2.
  const std::string skipOut = std::string(kUnknownLine) + "Push 1. Pull 2. Uncloud 1. Annihilate 1.\n" +
                              kPushLines + Progress(1, 1, 0, 2, 0, 1, 0, 1) + kFailingPullLines + kPullLines +
                              Progress(1, 1, 1, 2, 0, 1, 0, 1) + kUnknownLine + kUncloudLines +
                              Progress(1, 1, 1, 2, 1, 1, 0, 1) + kAnnihilateLines + Progress(1, 1, 1, 2, 1, 1, 1, 1);
  // Only the failed pull is still pending, so it is tried and fails again; with no action
  // completed there is no progress line.
  const std::string skipAgain = std::string(kUnknownLine) + "Push 0. Pull 1. Uncloud 0. Annihilate 0.\n" +
                                kFailingPullLines + kUnknownLine;
  const std::string haltOut = std::string(kUnknownLine) + "Push 1. Pull 2. Uncloud 1. Annihilate 1.\n" +
                              kPushLines + Progress(1, 1, 0, 2, 0, 1, 0, 1) + kFailingPullLines + kHaltLines;
  // The push was finished before the halt and is not repeated, but both pulls, the uncloud and the
  // annihilate are still counted, and the run stops at the same record again.
  const std::string haltAgain = std::string(kUnknownLine) + "Push 0. Pull 2. Uncloud 1. Annihilate 1.\n" +
                                kFailingPullLines + kHaltLines;
  const std::string retryOut = std::string(kUnknownLine) + "Push 1. Pull 1. Uncloud 1. Annihilate 1.\n" +
                               kPushLines + Progress(1, 1, 0, 1, 0, 1, 0, 1) + kPullLines +
                               Progress(1, 1, 1, 1, 0, 1, 0, 1) + kUnknownLine + kUncloudLines +
                               Progress(1, 1, 1, 1, 1, 1, 0, 1) + kAnnihilateLines + Progress(1, 1, 1, 1, 1, 1, 1, 1);
  // The unknown record is never changed, so both of its lines return on every run, even when all
  // totals are zero.
  const std::string retryAgain =
      std::string(kUnknownLine) + "Push 0. Pull 0. Uncloud 0. Annihilate 0.\n" + kUnknownLine;
  // Halted at the failing pull: only the push before it is done.
  const Files haltHarbour{{"a push.txt", "pushed bytes"},
                          {".a push.txt", kAfterPush},
                          {".b-pull-gone", SampleImage(false, true, kPull)},
                          {"c-pull", "stale near bytes, longer"},
                          {".c-pull", SampleImage(true, true, kPull)},
                          {"d-odd", "odd"},
                          {".d-odd", SampleImage(true, false, kUnknown)},
                          {"e-idle", "idle"},
                          {".e-idle", SampleImage(true, true, kNone)},
                          {"f-uncloud", "f near"},
                          {".f-uncloud", SampleImage(true, true, kUncloud)},
                          {"g-annihilate", "g near"},
                          {".g-annihilate", SampleImage(true, true, kAnnihilate)}};
  // The push has reached the mount, while the far copies of the later uncloud and annihilate are
  // still there.
  const Files haltMount{{"a push.txt", "pushed bytes"},
                        {"c-pull", "pulled bytes"},
                        {"f-uncloud", "f far"},
                        {"g-annihilate", "g far"},
                        {"unrelated", "not ours"}};

  // Skipping ends with status 0 although one pull failed; only the halt turns the failure into
  // status 1.
  const Case cases[] = {
      {"--on-error-skip", true, skipOut, 0, HarbourAllDone(true), kMountAllDone, skipAgain, 0},
      {"--on-error-halt", true, haltOut, 1, haltHarbour, haltMount, haltAgain, 1},
      // Retry would go on for ever on a failure that lasts: no failing file here.
      {"--on-error-retry", false, retryOut, 0, HarbourAllDone(false), kMountAllDone, retryAgain, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option);
    Harbour scene;
    MakeMixedHarbour(scene, c.withFailingPull);

    Ended got = RunProgram({scene.Mount(), scene.Work(), c.option});

    EXPECT_EQ(got.out, scene.Expand(c.wantOut));
    EXPECT_EQ(got.err, "");
    EXPECT_EQ(got.exitStatus, c.wantExit);
    EXPECT_EQ(Snapshot(scene.Work()), c.wantHarbour);
    EXPECT_EQ(Snapshot(scene.Mount()), c.wantMount);

    Ended again = RunProgram({scene.Mount(), scene.Work(), c.option});

    EXPECT_EQ(again.out, scene.Expand(c.wantOutAgain));
    EXPECT_EQ(again.exitStatus, c.wantExitAgain);
    // The second run is held to the same snapshots as the first, so retrying the failed pull, or
    // halting at it again, may not alter any copy or record.
    EXPECT_EQ(Snapshot(scene.Work()), c.wantHarbour);
    EXPECT_EQ(Snapshot(scene.Mount()), c.wantMount);
  }
}

}  // namespace
