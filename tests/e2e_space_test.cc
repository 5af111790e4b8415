// The built binary short of room: a full mounted directory or harbour, the
// file size limit, and a copy whose source ends early or fails to close.
// The action fails with the system's reason, nothing is lost, and once there
// is room a rerun completes. A fault this machine cannot make is skipped
// with its reason.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "e2e_harbour.h"
#include "faultutil.h"
#include "testutil.h"

namespace {

using namespace e2eharbour;

// The binary run with bash's "ulimit -f" (1024-byte blocks), SIGXFSZ at
// its default as a shell leaves it: the program must ignore it itself for a
// write past the limit to fail with EFBIG. Its standard output goes through
// a pipe, which the limit leaves alone.
Ended RunWithFileLimit(int blocks, const std::vector<std::string>& args) {
  std::vector<std::string> argv{
      "/bin/bash", "-c",
      "set -o pipefail; (ulimit -f " + std::to_string(blocks) + "; exec \"$0\" \"$@\") | cat",
      ZU_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  return testutil::RunBounded(argv);
}

// A copy that runs out of space on the mounted side fails with the
// system's reason; the record and the near copy stay, and once there is
// room a rerun completes.
TEST(NoSpace, PushToAFullMountedDirectory) {
  Harbour scene;
  faultutil::Tmpfs tmpfs(scene.Mount(), 64);
  if (!tmpfs.Failure().empty()) GTEST_SKIP() << tmpfs.Failure();
  const std::string big = Bytes(200 * 1024);
  const std::string before = scene.Pending("f", kPush, {.near = big, .isFar = false});

  Ended full = scene.Run(true);

  EXPECT_EQ(full.out, scene.Expand(TotalsOne(kPush) + HeadingF(kPush) +
                                   "Copying \"f\" to mounted dir...\n"
                                   "Error: write $M/f: No space left on device\n"));
  EXPECT_EQ(full.exitStatus, 0);
  EXPECT_EQ(ReadFile(scene.Cryptomen("f")), before);
  EXPECT_EQ(ReadFile(scene.Near("f")), big);

  tmpfs.Resize(1024);
  Ended again = scene.Run(true);

  EXPECT_EQ(again.exitStatus, 0);
  EXPECT_EQ(scene.State(), (Tree{{"work/f", big}, {"work/.f", Done(kPush)}, {"mount/f", big}}));
}

// A harbour with room for the new copy (the record's FarSize) but not for
// it beside the old one: the old copy is removed first, as a pull always
// did, the download goes into the harbour itself, and the pull completes
// (once, every such pull failed with ENOSPC and left a side copy).
TEST(NoSpace, AClientPullWithRoomForOneCopyRemovesTheOldOneFirst) {
  Harbour scene;
  faultutil::Tmpfs tmpfs(scene.Work(), 256);
  if (!tmpfs.Failure().empty()) GTEST_SKIP() << tmpfs.Failure();
  (void)ClientPullScene(scene);
  const std::string old = Bytes(150 * 1024), fresh = std::string(150 * 1024, 'n');
  WriteFile(scene.Near("f"), old);
  WriteFile(scene.Clouded("f"), fresh);
  // The sample record with the incoming copy's size as its FarSize.
  std::string record = SampleImage(true, true, kPull);
  const std::string farSize = testutil::RecordImage().Int64At(91, 150 * 1024).Bytes().substr(91, 8);
  record.replace(91, 8, farSize);
  WriteFile(scene.Cryptomen("f"), record);

  Ended ended = scene.Run(false);

  EXPECT_EQ(ended.exitStatus, 0);
  EXPECT_EQ(ended.out, scene.Expand(TotalsOne(kPull) + HeadingF(kPull) +
                                    "Removing old (if any)...\nDownloading new...\n> $B/cloud-client get f $W\n" +
                                    ProgressOne(kPull)));
  EXPECT_EQ(ReadFile(scene.Near("f")), fresh);
  EXPECT_EQ(faultutil::TreeOf(scene.Work()).size(), 2u);
}

// A pull that runs out of space in the harbour fails; the far copy and the
// pending action stay, and once there is room a rerun completes. (A
// mounted-mode pull with no room beside writes over the old near copy in
// place, so what it leaves there is part of the new one, and the record
// claims no near copy.) A client-mode pull ends where it started: the
// client's partial file goes with the pull's directory, and the old near
// copy stays.
TEST(NoSpace, PullIntoAFullHarbour) {
  for (bool mounted : {true, false}) {
    SCOPED_TRACE(ModeName(mounted));
    Harbour scene;
    scene.WriteClientSyntax();
    faultutil::Tmpfs tmpfs(scene.Work(), 64);
    if (!tmpfs.Failure().empty()) GTEST_SKIP() << tmpfs.Failure();
    const std::string big = Bytes(200 * 1024);
    const std::string before = scene.Pending("f", kPull, {.near = "old near bytes", .far = big, .mounted = mounted});

    Ended full = scene.Run(mounted);

    const std::string lines = mounted ? "Copying \"f\" from mounted dir...\n"
                                        "Error: write $W/f: No space left on device\n"
                                      : "Removing old (if any)...\nDownloading new...\n"
                                        "> $B/cloud-client get f $W/Zurozoz-uvidur-download\n"
                                        "Error: run $B/cloud-client: exit status 1\n";
    EXPECT_EQ(full.out, scene.Expand(TotalsOne(kPull) + HeadingF(kPull) + lines));
    EXPECT_EQ(full.exitStatus, 0);
    // The mounted pull found no room for a new copy beside the old one, and
    // wrote in place under a record that claims no near copy: cut short,
    // the near copy is gone, and the record keeps saying so.
    std::string claimed = before;
    claimed[1] = '\0';
    EXPECT_EQ(ReadFile(scene.Cryptomen("f")), mounted ? claimed : before);
    EXPECT_EQ(ReadFile(scene.Far(mounted, "f")), big);
    if (!mounted) {
      EXPECT_EQ(ReadFile(scene.Near("f")), "old near bytes");
    }
    EXPECT_FALSE(Exists(scene.Near("Zurozoz-uvidur-download")));

    tmpfs.Resize(1024);
    Ended again = scene.Run(mounted);

    EXPECT_EQ(again.exitStatus, 0);
    EXPECT_EQ(ReadFile(scene.Near("f")), big);
    EXPECT_EQ(ReadFile(scene.Cryptomen("f")), Done(kPull));
    EXPECT_EQ(ReadFile(scene.Far(mounted, "f")), big);
    EXPECT_FALSE(Exists(scene.Near("Zurozoz-uvidur-download")));
  }
}

// Writes past the file size limit fail with EFBIG: a copy on either side,
// a download by the client, and with no room at all the record's
// write-back. Nothing is lost and a rerun without the limit completes.
TEST(FileTooLarge, EachWritePastTheLimitFailsAndARerunCompletes) {
  struct Case {
    const char* label;
    bool mounted;
    uint8_t action;
    int blocks;
    std::string lines;  // after the heading
    bool nearKept;      // else part of the far copy is written over it
  };
  const std::string big = Bytes(100 * 1024);
  const Case cases[] = {
      {"push", true, kPush, 8, "Copying \"f\" to mounted dir...\nError: write $M/f: File too large\n", true},
      {"pull", true, kPull, 8, "Copying \"f\" from mounted dir...\nError: write $W/f: File too large\n", false},
      // The client's partial file goes with the pull's directory. The client's
      // cp gets SIGXFSZ at its default, as from a shell, and its shell
      // reports 128 + 25.
      {"client pull", false, kPull, 8,
       "Removing old (if any)...\nDownloading new...\n> $B/cloud-client get f $W/Zurozoz-uvidur-download\n"
       "Error: run $B/cloud-client: exit status 153\n",
       true},
      // The record cannot even claim less: the far copy stays (once, it
      // went, and the write-back failed).
      {"uncloud with no room for the record", true, kUncloud, 0,
       "Removing \"f\" from mounted dir...\nError: write $W/.f: File too large\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Harbour scene;
    // The mounted directory is a mount of its own, as the cloud's is.
    std::optional<faultutil::Tmpfs> cloud;
    if (c.mounted) {
      cloud.emplace(scene.Mount(), 1024);
      if (!cloud->Failure().empty()) GTEST_SKIP() << cloud->Failure();
    }
    scene.WriteClientSyntax();
    const std::string before = scene.Pending("f", c.action);
    // Both copies are too large; the client-mode pull's old near copy is
    // whole, and is kept.
    WriteFile(scene.Near("f"), big);
    WriteFile(scene.Far(c.mounted, "f"), c.action == kPull ? Bytes(120 * 1024) : big);
    WriteFile(scene.Far(c.mounted, "g"), "another far copy");

    Ended limited = RunWithFileLimit(c.blocks, scene.Args(c.mounted));

    EXPECT_EQ(limited.out, scene.Expand(TotalsOne(c.action) + HeadingF(c.action) + c.lines));
    EXPECT_EQ(limited.exitStatus, 0);
    EXPECT_EQ(ReadFile(scene.Cryptomen("f")), before);
    if (c.nearKept) {
      EXPECT_EQ(ReadFile(scene.Near("f")), big);
    } else {
      EXPECT_EQ(Bytes(120 * 1024).rfind(ReadFile(scene.Near("f")), 0), 0u) << "not the start of the new copy";
    }
    // The far copy a pull reads stays whole, as does the one an uncloud
    // could not remove under a record that claims less; the one a push
    // writes is written over.
    if (c.action == kPull) {
      EXPECT_EQ(ReadFile(scene.Far(c.mounted, "f")), Bytes(120 * 1024));
    } else if (c.action == kUncloud) {
      EXPECT_EQ(ReadFile(scene.Far(c.mounted, "f")), big);
    }
    EXPECT_FALSE(Exists(scene.Near("Zurozoz-uvidur-download")));

    Ended again = scene.Run(c.mounted);

    EXPECT_EQ(again.exitStatus, 0) << again.out;
    EXPECT_EQ(ReadFile(scene.Cryptomen("f")), Done(c.action));
    EXPECT_FALSE(Exists(scene.Near("Zurozoz-uvidur-download")));
    const std::string moved = c.action == kPull ? Bytes(120 * 1024) : big;
    EXPECT_EQ(ReadFile(scene.Near("f")), moved);
    if (c.action == kUncloud) {
      EXPECT_FALSE(Exists(scene.Far(c.mounted, "f")));
    } else {
      EXPECT_EQ(ReadFile(scene.Far(c.mounted, "f")), moved);
    }
  }
}

// Under a real file size limit, from a shell that leaves SIGXFSZ at its
// default, a push over the limit is that file's error and the run goes on
// by its policy to the next file (once, the signal ended the run at the
// first write past the limit, with no Error line, and the next file was
// never visited).
TEST(FileTooLarge, AFileOverTheLimitFailsAloneAndTheRunGoesOn) {
  Harbour scene;
  const std::string big = Bytes(100 * 1024);
  scene.Pending("a", kPush, {.near = big, .isFar = false});
  scene.Pending("b", kPush, {.near = "small", .isFar = false});

  Ended limited = RunWithFileLimit(8, scene.Args(true, "--on-error-skip"));

  EXPECT_EQ(limited.exitStatus, 0) << limited.out;
  EXPECT_EQ(limited.out, scene.Expand("Push 2. Pull 0. Uncloud 0. Annihilate 0.\n"
                                      "\n\"a\": pushing...\nCopying \"a\" to mounted dir...\n"
                                      "Error: write $M/a: File too large\n"
                                      "\n\"b\": pushing...\nCopying \"b\" to mounted dir...\nDone.\n"
                                      "Pushed 1 / 2. Pulled 0 / 0. Unclouded 0 / 0. Annihilated 0 / 0.\n"));
  EXPECT_EQ(ReadFile(scene.Cryptomen("a")), SampleImage(true, false, kPush));
  EXPECT_EQ(ReadFile(scene.Mounted("b")), "small");
  EXPECT_EQ(ReadFile(scene.Cryptomen("b")), Done(kPush));
}

// A copy whose source ends early (sshfs reports a lost connection as the
// end of the file) or whose source fails to close (where sshfs reports the
// error) fails, writes no record, and a rerun completes. Made with strace:
// the kernel copies give up, and the third read of the far copy says its
// end has come; or the far copy's close fails.
TEST(ShortCopy, AnEarlyEndOrAFailingSourceCloseFailsThePull) {
  if (std::string why = faultutil::StraceUnusable(); !why.empty()) GTEST_SKIP() << why;
  const std::string size = std::to_string(1 << 20);
  struct Case {
    const char* what;
    std::vector<std::string> injections;
    std::string error;
  };
  const Case cases[] = {
      // Two reads of 128 KiB come through first.
      {"early end",
       {"inject=copy_file_range,sendfile:retval=0", "inject=read:retval=0:when=3+"},
       "read $M/f: ended after 262144 of " + size + " bytes"},
      {"source close fails", {"inject=close:error=EIO"}, "close $M/f: Input/output error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Harbour scene;
    const std::string far = Bytes(1 << 20);
    scene.Pending("f", kPull, {.near = "near bytes", .far = far});
    const std::vector<std::string> program = Harbour::Program(scene.Args(true));

    Ended hit = testutil::RunBounded(
        faultutil::UnderStrace("copy_file_range,sendfile,read,close", c.injections, program, scene.Mounted("f")));

    EXPECT_EQ(hit.out, scene.Expand(TotalsOne(kPull) + HeadingF(kPull) + "Copying \"f\" from mounted dir...\n" +
                                    "Error: " + c.error + "\n"));
    EXPECT_EQ(ReadFile(scene.Cryptomen("f")), SampleImage(true, true, kPull));

    Ended again = scene.Run(true);
    EXPECT_EQ(again.exitStatus, 0);
    EXPECT_EQ(ReadFile(scene.Near("f")), far);
    EXPECT_EQ(ReadFile(scene.Cryptomen("f")), Done(kPull));
  }
}

}  // namespace
