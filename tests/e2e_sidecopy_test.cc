// A client-mode pull and the side copy of its old near copy: a file already
// at the side name, a sibling harbour file, a stray, long names, a file
// system without RENAME_NOREPLACE or links, retries, a put-back that never
// replaces, the flush of the download, and a harbour its user may not change.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "e2e_harbour.h"
#include "faultutil.h"
#include "testutil.h"

namespace {

using namespace e2eharbour;

// The run as user nobody (tests run as root, whom no permission stops).
std::vector<std::string> AsNobody(const std::vector<std::string>& program) {
  std::vector<std::string> argv{testutil::FindOnPath("setpriv"), "--reuid=65534", "--regid=65534", "--clear-groups",
                                "--"};
  argv.insert(argv.end(), program.begin(), program.end());
  return argv;
}

// A client-mode pull of "f" with an unrelated file at the side name it
// would like: the unrelated file is neither removed after a good download
// nor put in the near copy's place after a failed one (once, it was both).
TEST(SideCopy, AnUnrelatedFileAtTheSideNameIsNeverTouched) {
  for (bool downloadFails : {false, true}) {
    SCOPED_TRACE(downloadFails ? "download fails" : "download succeeds");
    Harbour scene;
    scene.WriteClientSyntax();
    WriteClient(scene, downloadFails ? "[ \"$1\" = get ] && exit 3\n" : "");
    scene.Pending("f", kPull, {.near = "near bytes", .far = "far bytes", .mounted = false});
    WriteFile(scene.Near("f.pull-aside"), "someone else's");

    Ended ended = scene.Run(false);

    EXPECT_EQ(ended.exitStatus, 0);
    EXPECT_EQ(ended.out, scene.Expand(ClientPullLines(true) +
                                      (downloadFails ? "Error: run $B/cloud-client: exit status 3\n"
                                                     : ProgressOne(kPull))));
    EXPECT_EQ(ReadFile(scene.Near("f.pull-aside")), "someone else's");
    EXPECT_EQ(ReadFile(scene.Near("f")), downloadFails ? "near bytes" : "far bytes");
    EXPECT_EQ(ReadFile(scene.Cryptomen("f")), downloadFails ? SampleImage(true, true, kPull) : Done(kPull));
    EXPECT_FALSE(Exists(scene.Near("f.pull-aside.1")));
  }
}

// A sibling harbour file "f.pull-aside", with its record, never blocks the
// pull of "f" (once, every attempt failed, for ever under the default
// policy), and after the sibling is annihilated its kept near copy stays.
TEST(SideCopy, ASiblingHarbourFileNeverBlocksThePull) {
  Harbour scene;
  scene.WriteClientSyntax();
  WriteClient(scene, "");
  scene.Pending("f", kPull, {.near = "near bytes", .far = "far bytes", .mounted = false});
  scene.Pending("f.pull-aside", kAnnihilate, {.near = "the sibling", .isFar = false});

  // The default policy retries a failure at once and without end: the time
  // limit catches a pull that cannot succeed.
  Ended ended = RunProgram({scene.Path("syntax.json"), scene.Work()}, "", 10);

  EXPECT_FALSE(ended.timedOut);
  EXPECT_EQ(ended.exitStatus, 0);
  EXPECT_EQ(ended.out.find("Error:"), std::string::npos) << ended.out;
  EXPECT_EQ(ReadFile(scene.Near("f")), "far bytes");
  EXPECT_EQ(ReadFile(scene.Cryptomen("f")), Done(kPull));
  EXPECT_EQ(ReadFile(scene.Near("f.pull-aside")), "the sibling");
  EXPECT_FALSE(Exists(scene.Cryptomen("f.pull-aside")));

  scene.Pending("f", kPull);
  Ended again = scene.Run(false);
  EXPECT_EQ(again.exitStatus, 0);
  EXPECT_EQ(ReadFile(scene.Near("f.pull-aside")), "the sibling");
}

// A stray side copy, left when a run was stopped during a download, holds
// an old copy. A later pull whose download fails keeps the newer near copy
// (once, the stray was renamed over it) and leaves the stray as it is.
TEST(SideCopy, AStrayIsNeverRestoredOverANewerCopy) {
  Harbour scene;
  scene.WriteClientSyntax();
  WriteClient(scene, "[ \"$1\" = get ] && exit 3\n");
  scene.Pending("f", kPull, {.near = "the newer edit", .far = "far bytes", .mounted = false});
  WriteFile(scene.Near("f.pull-aside"), "stale");

  Ended ended = scene.Run(false);

  EXPECT_EQ(ended.out, scene.Expand(ClientPullLines(true) + "Error: run $B/cloud-client: exit status 3\n"));
  EXPECT_EQ(ReadFile(scene.Near("f")), "the newer edit");
  EXPECT_EQ(ReadFile(scene.Near("f.pull-aside")), "stale");
  EXPECT_EQ(ReadFile(scene.Cryptomen("f")), SampleImage(true, true, kPull));
}

// Names of 245 to 255 bytes get a side copy too (once, the rename failed
// silently and the run said "Old not found."), so a client that will not
// write over a file (wget -nc, rsync --ignore-existing) finds the near path
// clear and really downloads; a failed download that leaves a partial file
// there keeps the old copy under its side name.
TEST(SideCopy, LongNamesGetOneAndANoClobberClientStillDownloads) {
  for (bool downloadFails : {false, true}) {
    for (size_t length : {size_t{245}, size_t{255}}) {
      SCOPED_TRACE(std::to_string(length) + (downloadFails ? " bytes, download fails" : " bytes"));
      Harbour scene;
      scene.WriteClientSyntax();
      // Downloads only where nothing stands, and exits 0 either way.
      WriteClient(scene, downloadFails ? "[ \"$1\" = get ] && { printf partial > \"$3/$2\"; exit 3; }\n"
                                       : "[ \"$1\" = get ] && [ -e \"$3/$2\" ] && exit 0\n");
      const std::string name(length - 1, 'n');  // the record's name has the dot
      scene.Pending(name, kPull, {.near = "near bytes", .far = "far bytes", .mounted = false});

      Ended ended = scene.Run(false);

      EXPECT_EQ(ended.exitStatus, 0);
      EXPECT_EQ(ended.out.find("Old not found."), std::string::npos) << ended.out;
      // A failed download ends where it started: the old copy back over
      // the client's partial file, and no side copy.
      EXPECT_EQ(ReadFile(scene.Near(name)), downloadFails ? "near bytes" : "far bytes");
      EXPECT_EQ(ReadFile(scene.Near(std::string(243, 'n') + ".pull-aside")), "<missing>");
      EXPECT_EQ(faultutil::TreeOf(scene.Work()).size(), 2u);
    }
  }
}

// Where the file system refuses RENAME_NOREPLACE (strace makes renameat2
// fail with EINVAL), the old copy goes aside by a link and an unlink; where
// it takes no links either, the old copy is removed as it always was, and
// the lines say so: no "Old not found.", since something stood there. A
// download that fails then leaves no copy, as the removal always did, and
// its error says the old copy was removed.
TEST(SideCopy, WithoutRenameNoReplaceByLinkElseTheOldRemoval) {
  if (std::string why = faultutil::StraceUnusable(); !why.empty()) GTEST_SKIP() << why;
  const std::vector<std::string> byLink{"inject=renameat2:error=EINVAL"};
  const std::vector<std::string> noLinks{"inject=renameat2:error=EINVAL", "inject=link,linkat:error=EPERM"};
  struct Case {
    const char* what;
    std::vector<std::string> injections;
    bool downloadFails;
    std::string wantNear;
  };
  const Case cases[] = {
      {"by link, download succeeds", byLink, false, "far bytes"},
      {"by link, download fails", byLink, true, "near bytes"},
      {"no links either, download succeeds", noLinks, false, "far bytes"},
      {"no links either, download fails", noLinks, true, "<missing>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Harbour scene;
    scene.WriteClientSyntax();
    WriteClient(scene, c.downloadFails ? "[ \"$1\" = get ] && exit 3\n" : "");
    scene.Pending("f", kPull, {.near = "near bytes", .far = "far bytes", .mounted = false});
    const std::vector<std::string> program = Harbour::Program(scene.Args(false));

    Ended ended = testutil::RunBounded(faultutil::UnderStrace("renameat2,link,linkat", c.injections, program));

    EXPECT_EQ(ended.exitStatus, 0);
    const std::string removed = c.wantNear == "<missing>" ? "; the old copy was removed" : "";
    EXPECT_EQ(ended.out, scene.Expand(ClientPullLines(true) +
                                      (c.downloadFails ? "Error: run $B/cloud-client: exit status 3" + removed + "\n"
                                                       : ProgressOne(kPull))));
    EXPECT_EQ(ReadFile(scene.Near("f")), c.wantNear);
    EXPECT_EQ(faultutil::TreeOf(scene.Work()).size(), c.wantNear == "<missing>" ? 1u : 2u);
  }
}

// A failed download ends where it started: the old copy goes back over the
// regular file the client left, and no side copy stays (once, the partial
// file stayed at the near path and the old copy aside, one more each run).
// Both stay, the error saying where the old copy is, where something other
// than a regular file stands at the near path, or where the record changed
// meanwhile (Velkora saved a new version and marked it for a push: its
// version and its record are kept as it left them).
TEST(SideCopy, AFailedDownloadPutsTheOldCopyBackUnlessTheHarbourMovedOn) {
  const std::string pushRecord = SampleImage(true, true, kPush);
  struct Case {
    const char* what;
    std::string client;  // what the download does before it fails
    std::string wantError;
    Tree wantHarbour;
  };
  const Case cases[] = {
      {"a partial file", "printf partial > \"$3/$2\"",
       "",
       {{"work/f", "near bytes"}, {"work/.f", SampleImage(true, true, kPull)}}},
      {"a directory", "mkdir \"$3/$2\"",
       "; the old copy is kept as $W/f.pull-aside: something other than a file stands at $W/f",
       {{"work/f", "<dir>"}, {"work/f.pull-aside", "near bytes"}, {"work/.f", SampleImage(false, true, kPull)}}},
      {"a record changed meanwhile", "echo saved > \"$3/$2\"; cp velkora-record \"$3/.$2\"",
       "; the old copy is kept as $W/f.pull-aside: the record changed meanwhile",
       {{"work/f", "saved\n"}, {"work/f.pull-aside", "near bytes"}, {"work/.f", pushRecord}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Harbour scene;
    WriteFile(scene.Path("velkora-record"), pushRecord);
    (void)ClientPullScene(scene, "cd '" + scene.Root() + "'\n[ \"$1\" = get ] && { " + c.client + "; exit 3; }\n");

    Ended ended = scene.Run(false);

    EXPECT_EQ(ended.exitStatus, 0);
    EXPECT_EQ(ended.out, scene.Expand(ClientPullLines(true) + "Error: run $B/cloud-client: exit status 3" +
                                      c.wantError + "\n"));
    Tree want = c.wantHarbour;
    want["cloud/f"] = "far bytes";
    EXPECT_EQ(scene.State(), want);
  }
}

// A download that exits 0 counts only where it leaves a regular file at the
// near path (once, a directory, FIFO or link left there was taken for a good
// download: the old copy was removed and the record said pulled). Nothing
// left: the old copy goes back. Anything else: both stay, as the error says.
TEST(SideCopy, ADownloadCountsOnlyWhereItLeavesARegularFile) {
  const std::string kept = "; the old copy is kept as $W/f.pull-aside: something other than a file stands at $W/f";
  struct Case {
    const char* what;
    const char* client;
    std::string wantError;
    Tree wantHarbour;
  };
  const Case cases[] = {
      {"no file", "true", "the client left no file",
       {{"work/f", "near bytes"}, {"work/.f", SampleImage(true, true, kPull)}}},
      {"a directory", "mkdir \"$3/$2\"", "the client left a directory" + kept,
       {{"work/f", "<dir>"}, {"work/f.pull-aside", "near bytes"}, {"work/.f", SampleImage(false, true, kPull)}}},
      {"a FIFO", "mkfifo \"$3/$2\"", "the client left no regular file" + kept,
       {{"work/f", "<fifo>"}, {"work/f.pull-aside", "near bytes"}, {"work/.f", SampleImage(false, true, kPull)}}},
      {"a link", "ln -s elsewhere \"$3/$2\"", "the client left no regular file" + kept,
       {{"work/f", "<link> elsewhere"}, {"work/f.pull-aside", "near bytes"}, {"work/.f", SampleImage(false, true, kPull)}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Harbour scene;
    (void)ClientPullScene(scene, std::string("[ \"$1\" = get ] && { ") + c.client + "; exit 0; }\n");

    Ended ended = testutil::RunBounded(ClientProgram(scene));

    EXPECT_EQ(ended.exitStatus, 0);
    EXPECT_EQ(ended.out, scene.Expand(ClientPullLines(true) + "Error: download $W/f: " + c.wantError + "\n"));
    Tree want = c.wantHarbour;
    want["cloud/f"] = "far bytes";
    EXPECT_EQ(scene.State(), want);
  }
}

// Under the retry policy a client that fails twice, leaving a partial file
// each time, has each attempt start from the old copy: each moves it aside
// afresh, under the one side name, and puts it back; the good one ends with
// it gone (once, the later attempts removed what the near path held).
TEST(SideCopy, EachRetryStartsFromTheOldCopy) {
  Harbour scene;
  const std::string count = scene.Path("count"), seen = scene.Path("seen");
  (void)ClientPullScene(scene, "n=$(cat '" + count + "' 2>/dev/null || echo 0); n=$((n+1)); echo $n > '" + count +
                                   "'\nls -A \"$3\" | grep -v '^\\.f$' >> '" + seen +
                                   "'\n[ $n -le 2 ] && { echo partial $n > \"$3/$2\"; exit 3; }\n");

  Ended ended = testutil::RunBounded(ClientProgram(scene, false));

  EXPECT_EQ(ended.exitStatus, 0);
  const std::string failed = "Error: run $B/cloud-client: exit status 3\n";
  const std::string again = HeadingF(kPull) + "Removing old (if any)...\nDownloading new...\n> $B/cloud-client get f $W\n";
  EXPECT_EQ(ended.out, scene.Expand(ClientPullLines(true) + failed + again + failed + again + ProgressOne(kPull)));
  EXPECT_EQ(ReadFile(seen), "f.pull-aside\nf.pull-aside\nf.pull-aside\n");
  EXPECT_EQ(scene.State(), PulledState());
}

// A side name too long for the file system (ENAMETOOLONG, as eCryptfs
// gives past 143 bytes) at any step, the look for its record included, means
// no side copy: the old copy is removed and the pull goes on.
TEST(SideCopy, ANameTooLongAtAnyStepMeansTheOldRemoval) {
  if (std::string why = faultutil::StraceUnusable(); !why.empty()) GTEST_SKIP() << why;
  struct Case {
    const char* step;
    const char* calls;
    const char* path;  // in the harbour
  };
  const Case cases[] = {
      {"the look for the side name's record", "lstat,newfstatat", ".f.pull-aside"},
      {"the move aside", "renameat2", "f.pull-aside"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    Harbour scene;
    (void)ClientPullScene(scene);

    Ended ended = testutil::RunBounded(faultutil::UnderStrace(
        c.calls, {std::string("inject=") + c.calls + ":error=ENAMETOOLONG"}, ClientProgram(scene),
        faultutil::HarbourEntry(scene.Near(c.path))));

    EXPECT_EQ(ended.exitStatus, 0);
    EXPECT_EQ(ended.out, scene.Expand(ClientPullLines(true) + ProgressOne(kPull)));
    EXPECT_EQ(scene.State(), PulledState());
  }
}

// A client-mode pull, in the order of its system calls (strace -y names
// each descriptor's file): the record says there is no near copy, flushed,
// before the old copy moves aside; the new near copy, then the harbour
// directory that names it, reach stable storage after the download client
// has exited and before the side copy goes and the record says pulled.
TEST(ClientPullFlush, TheRecordSaysNoNearCopyUntilTheNewOneAndItsNameAreFlushed) {
  if (std::string why = faultutil::StraceUnusable(); !why.empty()) GTEST_SKIP() << why;
  Harbour scene;
  (void)ClientPullScene(scene);
  const std::string trace = scene.Path("trace");
  std::vector<std::string> argv{testutil::FindOnPath("strace"), "-o", trace, "-qq", "-y", "-E",
                                "ASAN_OPTIONS=detect_leaks=0", "-e",
                                "trace=wait4,fdatasync,fsync,renameat2,unlink,unlinkat,write,pwrite64"};
  for (const std::string& arg : ClientProgram(scene)) argv.push_back(arg);

  Ended ended = testutil::RunBounded(argv);

  ASSERT_EQ(ended.exitStatus, 0) << ended.out;
  EXPECT_EQ(scene.State(), PulledState());
  std::vector<std::string> lines;
  {
    std::string text = ReadFile(trace);
    for (size_t start = 0, end; start < text.size(); start = end + 1) {
      end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      lines.push_back(text.substr(start, end - start));
    }
  }
  // The first (or last) successful call of a kind that names holding.
  auto callLine = [&](const std::string& call, const std::string& holding, bool last = false) {
    int found = -1;
    for (size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].rfind(call + "(", 0) == 0 && lines[i].find(holding) != std::string::npos &&
          lines[i].find("= -1") == std::string::npos) {
        found = static_cast<int>(i);
        if (!last) break;
      }
    }
    return found;
  };
  // Harbour entries are named relative to the harbour's descriptor, and the
  // record is written through the descriptor its read left open.
  const std::string near = "<" + scene.Near("f") + ">", record = "<" + scene.Cryptomen("f") + ">";
  const std::string sideName = scene.Work() + ">, \"f.pull-aside\"";
  const int steps[] = {
      callLine("pwrite64", record),           // the record: no near copy
      callLine("fdatasync", record),          // ... flushed
      callLine("renameat2", sideName),        // the old copy aside
      callLine("wait4", ""),                  // the download client ends
      callLine("fdatasync", near),            // the new copy flushed
      callLine("fsync", "<" + scene.Work() + ">"),  // and its name
      callLine("unlinkat", sideName),         // the side copy goes
      callLine("pwrite64", record, true),     // the record: pulled
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE("step " + std::to_string(i));
    EXPECT_GE(steps[i], 0) << ReadFile(trace);
    if (i > 0) {
      EXPECT_GT(steps[i], steps[i - 1]) << ReadFile(trace);
    }
  }
}

// A flush that fails (strace makes fdatasync fail with EIO) fails the pull
// and leaves the harbour as it was: of the new near copy, after the
// download, which gives way to the old copy, back at the near path, and the
// record as read; of the record that says there is no near copy, before
// anything has moved, which the record as read replaces again.
TEST(ClientPullFlush, AFailedFlushFailsThePullAndLeavesTheHarbourAsItWas) {
  if (std::string why = faultutil::StraceUnusable(); !why.empty()) GTEST_SKIP() << why;
  struct Case {
    const char* entry;
    const char* wantLines;
  };
  const Case cases[] = {
      {"f", "Downloading new...\n> $B/cloud-client get f $W\nError: flush $W/f: Input/output error\n"},
      {".f", "Error: flush $W/.f: Input/output error\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    Harbour scene;
    const Tree before = ClientPullScene(scene);

    Ended ended = testutil::RunBounded(faultutil::UnderStrace("fdatasync", {"inject=fdatasync:error=EIO:when=1"},
                                                              ClientProgram(scene),
                                                              faultutil::HarbourEntry(scene.Near(c.entry))));

    EXPECT_EQ(ended.exitStatus, 0);
    EXPECT_EQ(ended.out, scene.Expand(TotalsOne(kPull) + HeadingF(kPull) + "Removing old (if any)...\n" + c.wantLines));
    EXPECT_EQ(faultutil::Differences(scene.State(), before), "");
  }
}

// A harbour directory that its user may not change (its files and records
// theirs to write) leaves a client-mode pull neither a side copy nor the
// removal: the download goes over the old copy, and a near copy that the
// client left as it was fails the pull (once, every such pull failed at the
// side copy).
TEST(NoRights, AClientPullDownloadsOverTheOldCopyAndChecksItWasReplaced) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make the scene and drop to nobody";
  if (testutil::FindOnPath("setpriv").empty()) GTEST_SKIP() << "no setpriv";
  struct Case {
    const char* what;
    const char* clientLines;
    std::string wantError;  // "" for a good pull
    std::string wantNear;
  };
  const Case cases[] = {
      {"the client writes over it", "", "", "far bytes"},
      {"the client leaves it as it was", "[ \"$1\" = get ] && exit 0\n",
       "download $W/f: the client left the old near copy in place", "near bytes"},
      {"the client fails", "[ \"$1\" = get ] && exit 3\n", "run $B/cloud-client: exit status 3", "near bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Harbour scene;
    (void)ClientPullScene(scene, c.clientLines);
    ASSERT_EQ(::chmod(scene.Root().c_str(), 0755), 0);
    for (const std::string& mine : {scene.Near("f"), scene.Cryptomen("f")}) {
      ASSERT_EQ(::chown(mine.c_str(), 65534, 65534), 0);
    }
    ASSERT_EQ(::chmod(scene.Work().c_str(), 0755), 0);

    Ended ended = testutil::RunBounded(AsNobody(ClientProgram(scene)));

    EXPECT_EQ(ended.exitStatus, 0) << ended.err;
    EXPECT_EQ(ended.out, scene.Expand(ClientPullLines(true) + (c.wantError.empty() ? ProgressOne(kPull)
                                                                                   : "Error: " + c.wantError + "\n")));
    EXPECT_EQ(scene.State(), (Tree{{"work/f", c.wantNear},
                                    {"work/.f", c.wantError.empty() ? Done(kPull) : SampleImage(true, true, kPull)},
                                    {"cloud/f", "far bytes"}}));
  }
}

// Where the old copy went aside by a link and its old name then cannot be
// removed, the link is taken back, the error names the removal that failed
// (once, it named a rename), and the harbour stays as it was.
TEST(SideCopy, AnOldNameThatCannotGoAfterTheLinkFailsAsARemoval) {
  if (std::string why = faultutil::StraceUnusable(); !why.empty()) GTEST_SKIP() << why;
  Harbour scene;
  const Tree before = ClientPullScene(scene);

  Ended ended = testutil::RunBounded(
      faultutil::UnderStrace("renameat2,unlinkat", {"inject=renameat2:error=EINVAL", "inject=unlinkat:error=EACCES"},
                             ClientProgram(scene), faultutil::HarbourEntry(scene.Near("f"))));

  EXPECT_EQ(ended.exitStatus, 0) << ended.err;
  EXPECT_EQ(ended.out, scene.Expand(TotalsOne(kPull) + HeadingF(kPull) + "Removing old (if any)...\n" +
                                    "Error: remove $W/f: Permission denied\n"));
  EXPECT_EQ(scene.State(), before);
}

}  // namespace
