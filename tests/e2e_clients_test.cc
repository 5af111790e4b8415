// The built binary and broken cloud clients: a client killed by a signal,
// one that cannot be started, a missing object, syntax files given as pipes
// and an upload template with a placeholder left unreplaced. The action or
// the run is refused, and nothing is lost; a client the program fails to
// wait for is ended before the action goes on.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "e2e_harbour.h"
#include "faultutil.h"
#include "testutil.h"

namespace {

using namespace e2eharbour;

// A client that dies by a signal, one that cannot be started, and a
// download whose object is missing (once, the pull lost the near copy):
// the action fails with the runner's line, the record and both copies stay,
// and with the client mended a rerun completes.
TEST(BrokenClients, TheActionFailsAndNothingIsLost) {
  struct Case {
    const char* label;
    uint8_t action;
    bool cloudCopy;        // whether the cloud holds the far copy
    std::string breakage;  // first lines of the client, or "not executable"
    std::string lines;
  };
  const Case cases[] = {
      {"killed by a signal", kPull, true, "kill -9 $$\n",
       "Removing old (if any)...\nDownloading new...\n> $B/cloud-client get f $W/Zurozoz-uvidur-download\n"
       "Error: run $B/cloud-client: killed by signal 9 (Killed)\n"},
      {"not executable", kPush, true, "not executable",
       "Removing old (if any)...\n> $B/cloud-client rm f\nOld not found.\nUploading new...\n"
       "> $B/cloud-client put $W/f\nError: start $B/cloud-client: Permission denied\n"},
      {"object missing", kPull, false, "",
       "Removing old (if any)...\nDownloading new...\n> $B/cloud-client get f $W/Zurozoz-uvidur-download\n"
       "Error: run $B/cloud-client: exit status 1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Harbour scene;
    scene.WriteClientSyntax();
    if (c.breakage == "not executable") {
      WriteClient(scene, "");
      ASSERT_EQ(::chmod(scene.App("cloud-client").c_str(), 0644), 0);
    } else {
      WriteClient(scene, c.breakage);
    }
    const std::string before = scene.Pending("f", c.action, {.near = "near bytes"});
    if (c.cloudCopy) WriteFile(scene.Clouded("f"), "far bytes");
    const Tree state = scene.State();

    Ended broken = scene.Run(false);

    EXPECT_EQ(broken.out, scene.Expand(TotalsOne(c.action) + HeadingF(c.action) + c.lines));
    EXPECT_EQ(broken.exitStatus, 0);
    EXPECT_EQ(scene.State(), state);

    WriteClient(scene, "");
    if (!c.cloudCopy) WriteFile(scene.Clouded("f"), "far bytes");
    Ended again = scene.Run(false);

    EXPECT_EQ(again.exitStatus, 0);
    const std::string moved = c.action == kPush ? "near bytes" : "far bytes";
    EXPECT_EQ(scene.State(),
              (Tree{{"work/f", moved}, {"work/.f", Done(c.action)}, {"cloud/f", moved}}));
  }
}

// A syntax file given as a pipe, or as a FIFO whose writer comes late, is
// read to its end; a value holding "\u0000" is refused with the
// two lines of a refusal.
TEST(SyntaxThroughPipes, ReadWholeOrRefused) {
  struct Case {
    const char* label;
    const char* script;  // $0 the binary, $1 the syntax file, $2 the FIFO, $3 the harbour
    bool nulInValue;
    std::string wantOut;
    int wantExit;
  };
  const std::string pushed = TotalsOne(kPush) + HeadingF(kPush) +
                             "Removing old (if any)...\n> $B/cloud-client rm f\nOld not found.\nUploading new...\n"
                             "> $B/cloud-client put $W/f\n" + ProgressOne(kPush);
  const Case cases[] = {
      {"pipe", "cat \"$1\" | \"$0\" /dev/stdin \"$3\"", false, pushed, 0},
      {"late FIFO writer", "(sleep 0.3; cat \"$1\" > \"$2\") & exec \"$0\" \"$2\" \"$3\"", false, pushed, 0},
      {"NUL in a value", "cat \"$1\" | \"$0\" /dev/stdin \"$3\"", true,
       "Error: cannot json-unmarshal file data\nCannot get cloud client syntax from \"/dev/stdin\"!\n", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Harbour scene;
    std::string syntax = ReadFile(scene.WriteSyntaxFile(scene.App("cloud-client")));
    if (c.nulInValue) syntax.replace(syntax.find("<<FILEPATH>>"), 0, "\\u0000");
    WriteFile(scene.Path("syntax.json"), syntax);
    ASSERT_EQ(::mkfifo(scene.Path("syntax.fifo").c_str(), 0644), 0);
    scene.Pending("f", kPush, {.near = "near bytes", .isFar = false});

    Ended ended = testutil::RunBounded({"/bin/sh", "-c", c.script, ZU_BINARY, scene.Path("syntax.json"),
                                         scene.Path("syntax.fifo"), scene.Work()},
                                        10);

    EXPECT_FALSE(ended.timedOut);
    EXPECT_EQ(ended.out, scene.Expand(c.wantOut));
    EXPECT_EQ(ended.exitStatus, c.wantExit);
    EXPECT_EQ(ReadFile(scene.Clouded("f")), c.wantExit == 0 ? "near bytes" : "<missing>");
  }
}

// An upload template written as rclone and aws users write a destination,
// "remote:bucket/<<FILENAME>>", would put every file into one object named
// "<<FILENAME>>" (once, every push said done and all but the last file were
// lost in the cloud): the file is refused before anything runs.
TEST(ClientTemplates, AnUnreplacedPlaceholderIsRefusedBeforeAnythingRuns) {
  Harbour scene;
  WriteFile(scene.Path("syntax.json"), "{\"AppName\": \"" + scene.App("cloud-client") +
                                           "\", \"UploadCmd\": \"copyto <<FILEPATH>> remote:bucket/<<FILENAME>>\", "
                                           "\"DownloadCmd\": \"get <<FILENAME>> <<DIRPATH>>\", "
                                           "\"RemoveCmd\": \"rm <<FILENAME>>\"}");
  scene.Pending("f", kPush, {.near = "near bytes"});
  const Tree before = scene.State();

  Ended ended = scene.Run(false);

  EXPECT_EQ(ended.exitStatus, 1);
  EXPECT_EQ(ended.out, "Error: placeholder <<FILENAME>> is not replaced in upload command-line!\n"
                       "Cannot get cloud client syntax from \"" + scene.Path("syntax.json") + "\"!\n");
  EXPECT_EQ(scene.State(), before);
  EXPECT_EQ(scene.Log(), "");
}

}  // namespace

namespace {

using namespace e2eharbour;

// A client that the program fails to wait for (strace makes the first
// wait4 fail) must not go on working after the program has moved on: a
// remove command still running would delete the far copy that the upload
// after it made, under a record that says pushed (once it did). It is
// ended before the push goes on.
TEST(BrokenClients, AClientThatCannotBeWaitedForIsEndedBeforeTheActionGoesOn) {
  if (std::string why = faultutil::StraceUnusable(); !why.empty()) GTEST_SKIP() << why;
  Harbour scene;
  (void)scene.WriteClientSyntax();
  WriteClient(scene, "[ \"$1\" = rm ] && sleep 0.5\n");
  scene.Pending("f", kPush, {.near = "near bytes", .far = "far bytes", .mounted = false});

  // Not RunBounded: its end kills the run's process group, and with it a
  // client left running, which is what this test looks for.
  testutil::Child run(faultutil::UnderStrace("wait4", {"inject=wait4:error=EIO:when=1"}, ClientProgram(scene)));
  Ended ended = run.Wait(20);
  ::usleep(1000 * 1000);  // longer than the remove command would have slept

  EXPECT_EQ(ended.exitStatus, 0) << ended.out;
  EXPECT_NE(ended.out.find("Old not found.\nUploading new...\n"), std::string::npos) << ended.out;
  EXPECT_EQ(ReadFile(scene.Cryptomen("f")), Done(kPush));
  EXPECT_EQ(ReadFile(scene.Clouded("f")), "near bytes");
}

}  // namespace
