// A client-mode pull into a directory of its own: a download that fails
// part way, a client that brings more than the file, a record rewritten
// meanwhile, a failing record close, a stop, what the client leaves beside
// the file (links included), the one look that decides "Old not found.",
// retries, taken names, a file system without RENAME_NOREPLACE, the flushes
// and their order, the old pull where no directory can be had, and a
// harbour whose rename may not replace the near copy.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "e2e_harbour.h"
#include "faultutil.h"
#include "testutil.h"

namespace {

using namespace e2eharbour;
using testscene::kDownloadDir;
using testscene::kNone;

// The run as user nobody (tests run as root, whom no permission stops).
std::vector<std::string> AsNobody(const std::vector<std::string>& program) {
  std::vector<std::string> argv{testutil::FindOnPath("setpriv"), "--reuid=65534", "--regid=65534", "--clear-groups",
                                "--"};
  argv.insert(argv.end(), program.begin(), program.end());
  return argv;
}

// The lines of the one pull of "f" up to the download's echo line, for a
// download into the harbour itself (the old pull), which names the harbour.
std::string IntoHarbourLines(bool oldFound) {
  return TotalsOne(kPull) + HeadingF(kPull) + "Removing old (if any)...\n" + (oldFound ? "" : "Old not found.\n") +
         "Downloading new...\n> $B/cloud-client get f $W\n";
}

// A download that writes part of the file and fails leaves the harbour as
// it was, with or without an old copy: no partial file at the near path
// (once, it stayed there where no old copy stood), the record as read, and
// no directory of the pull's.
TEST(DownloadDir, APartialDownloadThatFailsLeavesTheHarbourAsItWas) {
  for (bool oldCopy : {true, false}) {
    SCOPED_TRACE(oldCopy ? "an old copy" : "no old copy");
    Harbour scene;
    scene.WriteClientSyntax();
    WriteClient(scene, "[ \"$1\" = get ] && { printf partial > \"$3/$2\"; exit 3; }\n");
    Copies copies{.far = "far bytes", .mounted = false, .isNear = oldCopy};
    if (oldCopy) copies.near = "near bytes";
    scene.Pending("f", kPull, copies);
    const Tree before = scene.State();

    Ended ended = scene.Run(false);

    EXPECT_EQ(ended.exitStatus, 0);
    EXPECT_EQ(ended.out, scene.Expand(ClientPullLines(oldCopy) + "Error: run $B/cloud-client: exit status 3\n"));
    EXPECT_EQ(faultutil::Differences(scene.State(), before), "");
  }
}

// A client that brings more than the file, as scp's and rsync's servers do
// when they expand a wildcard ("star*.txt"), brings it into the pull's own
// directory: another harbour file of that name, whose push is pending,
// stays as Velkora left it and is pushed as it is (once, the download wrote
// the cloud's older copy over it).
TEST(DownloadDir, AClientThatBringsAnotherFileNeverTouchesThatHarbourFile) {
  Harbour scene;
  scene.WriteClientSyntax();
  WriteClient(scene, "[ \"$1\" = get ] && { cp '" + scene.Cloud() + "'/star* \"$3\"/; exit $?; }\n");
  scene.Pending("starA.txt", kPull, {.near = "old A", .far = "new A", .mounted = false});
  scene.Pending("starX.txt", kPush, {.near = "edited here", .far = "the cloud's older X", .mounted = false});

  Ended ended = scene.Run(false);

  EXPECT_EQ(ended.exitStatus, 0) << ended.out;
  EXPECT_NE(ended.out.find("Pushed 1 / 1. Pulled 1 / 1."), std::string::npos) << ended.out;
  EXPECT_EQ(scene.State(), (Tree{{"work/starA.txt", "new A"},
                                 {"work/.starA.txt", Done(kPull)},
                                 {"work/starX.txt", "edited here"},
                                 {"work/.starX.txt", Done(kPush)},
                                 {"cloud/starA.txt", "new A"},
                                 {"cloud/starX.txt", "edited here"}}));
}

// A record that Velkora rewrites while a download runs that then succeeds
// (a new version saved and marked for a push) keeps Velkora's version and
// its record: the new copy never takes the near copy's place (once, it was
// put in place and the old copy kept aside), and the file is left to the
// next run.
TEST(DownloadDir, ARecordRewrittenDuringADownloadKeepsTheNearCopy) {
  Harbour scene;
  const std::string pushRecord = SampleImage(true, true, kPush);
  WriteFile(scene.Path("velkora-record"), pushRecord);
  (void)ClientPullScene(scene, "[ \"$1\" = get ] && { echo saved > '" + scene.Near("f") + "'; cp '" +
                                   scene.Path("velkora-record") + "' '" + scene.Cryptomen("f") + "'; }\n");

  Ended ended = scene.Run(false);

  EXPECT_EQ(ended.exitStatus, 0);
  EXPECT_EQ(ended.out, scene.Expand(ClientPullLines(true) + "Error: cryptomen $W/.f changed meanwhile; left to the "
                                                            "next run\n"));
  EXPECT_EQ(scene.State(), (Tree{{"work/f", "saved\n"}, {"work/.f", pushRecord}, {"cloud/f", "far bytes"}}));
}

// A record whose close fails (strace makes close fail with EIO, as a
// network file system reports a lost write there) fails the pull after the
// new copy is in place: the error, and no progress line. A rerun completes.
TEST(DownloadDir, EioAtTheRecordsCloseFailsThePullWithNoProgressLine) {
  if (std::string why = faultutil::StraceUnusable(); !why.empty()) GTEST_SKIP() << why;
  Harbour scene;
  (void)ClientPullScene(scene);

  Ended ended = testutil::RunBounded(faultutil::UnderStrace("close", {"inject=close:error=EIO"}, ClientProgram(scene),
                                                            faultutil::HarbourEntry(scene.Cryptomen("f"))));

  EXPECT_EQ(ended.exitStatus, 0);
  EXPECT_EQ(ended.out, scene.Expand(ClientPullLines(true) + "Error: cannot write cryptomen\n"));
  EXPECT_EQ(ReadFile(scene.Near("f")), "far bytes");
  EXPECT_FALSE(Exists(scene.Near("Zurozoz-uvidur-download")));

  Ended again = scene.Run(false);
  EXPECT_EQ(again.exitStatus, 0);
  EXPECT_EQ(scene.State(), PulledState());
}

// SIGTERM from a real timeout while the client is part way through its
// download ends the program by that signal (timeout says 124) and takes the
// pull's directory away with the client's partial file: with or without an
// old copy the harbour is as it was (once, a partial file stood at the near
// path where none had).
TEST(DownloadDir, AStopDuringTheDownloadRemovesTheDirectory) {
  for (bool oldCopy : {true, false}) {
    SCOPED_TRACE(oldCopy ? "an old copy" : "no old copy");
    Harbour scene;
    scene.WriteClientSyntax();
    WriteClient(scene, "[ \"$1\" = get ] && { printf partial > \"$3/$2\"; exec sleep 30; }\n");
    Copies copies{.far = "far bytes", .mounted = false, .isNear = oldCopy};
    if (oldCopy) copies.near = "near bytes";
    scene.Pending("f", kPull, copies);
    const Tree before = scene.State();
    std::vector<std::string> argv{testutil::FindOnPath("timeout"), "1"};
    for (const std::string& arg : ClientProgram(scene)) argv.push_back(arg);

    Ended ended = testutil::RunBounded(argv, 20);

    EXPECT_EQ(ended.exitStatus, 124);
    EXPECT_EQ(faultutil::Differences(scene.State(), before), "");
  }
}

// What the client leaves beside the file is removed with the directory,
// links as links: a link to a file outside the harbour, and one in a
// directory of its own to another harbour file, go, and what they lead to
// stays (once, all of it was left in the harbour).
TEST(DownloadDir, WhatTheClientLeavesBesideIsRemovedAndLinksNeverFollowed) {
  Harbour scene;
  WriteFile(scene.Path("outside"), "not the program's");
  WriteFile(scene.Near("g"), "another harbour file");
  (void)ClientPullScene(scene, "[ \"$1\" = get ] && { ln -s '" + scene.Path("outside") +
                                   "' \"$3/escape\"; mkdir -p \"$3/sub/deeper\"; ln -s '" + scene.Near("g") +
                                   "' \"$3/sub/deeper/g\"; echo log > \"$3/sub/log\"; }\n");

  Ended ended = scene.Run(false);

  EXPECT_EQ(ended.exitStatus, 0);
  EXPECT_EQ(ended.out, scene.Expand(ClientPullLines(true) + ProgressOne(kPull)));
  Tree want = PulledState();
  want["work/g"] = "another harbour file";
  EXPECT_EQ(scene.State(), want);
  EXPECT_EQ(ReadFile(scene.Path("outside")), "not the program's");
}

// A download that exits 0 counts only where it leaves a regular file in the
// pull's directory (once, a directory, FIFO or link left at the near path
// was taken for a good download). Otherwise the error says what it left,
// and the harbour is as it was, the directory gone.
TEST(DownloadDir, ADownloadCountsOnlyWhereItLeavesARegularFile) {
  struct Case {
    const char* what;
    const char* client;
    const char* wantError;
  };
  const Case cases[] = {
      {"no file", "true", "the client left no file"},
      {"a directory", "mkdir \"$3/$2\"", "the client left a directory"},
      {"a FIFO", "mkfifo \"$3/$2\"", "the client left no regular file"},
      {"a link", "ln -s elsewhere \"$3/$2\"", "the client left no regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Harbour scene;
    const Tree before = ClientPullScene(scene, std::string("[ \"$1\" = get ] && { ") + c.client + "; exit 0; }\n");

    Ended ended = testutil::RunBounded(ClientProgram(scene));

    EXPECT_EQ(ended.exitStatus, 0);
    EXPECT_EQ(ended.out, scene.Expand(ClientPullLines(true) + "Error: download $W/f: " + c.wantError + "\n"));
    EXPECT_EQ(faultutil::Differences(scene.State(), before), "");
  }
}

// Nothing is removed before the download, so one look at the near path
// decides "Old not found.": printed where the old removal would have
// failed, nothing there or a directory (whose place the new copy then
// cannot take: the pull fails and the directory stays), not printed for a
// file, a link or a FIFO, which the new copy replaces.
TEST(DownloadDir, OneLookAtTheNearPathDecidesOldNotFound) {
  struct Case {
    const char* what;
    const char* make;  // a shell line that makes what stands at $1
    bool oldFound;
    std::string wantEnd;
    std::string wantNear;
  };
  const Case cases[] = {
      {"nothing", "true", false, ProgressOne(kPull), "far bytes"},
      {"a file", "echo old > \"$1\"", true, ProgressOne(kPull), "far bytes"},
      {"a link", "ln -s elsewhere \"$1\"", true, ProgressOne(kPull), "far bytes"},
      {"a FIFO", "mkfifo \"$1\"", true, ProgressOne(kPull), "far bytes"},
      {"a directory", "mkdir \"$1\"", false,
       "Error: rename " + std::string(kDownloadDir) + "/f: Is a directory\n", "<dir>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Harbour scene;
    (void)ClientPullScene(scene);
    ASSERT_EQ(::unlink(scene.Near("f").c_str()), 0);
    ASSERT_EQ(testutil::RunBounded({"/bin/sh", "-c", c.make, "sh", scene.Near("f")}).exitStatus, 0);

    Ended ended = scene.Run(false);

    EXPECT_EQ(ended.exitStatus, 0);
    EXPECT_EQ(ended.out, scene.Expand(ClientPullLines(c.oldFound) + c.wantEnd));
    const Tree harbour = faultutil::TreeOf(scene.Work());
    EXPECT_EQ(harbour.at("f"), c.wantNear);
    EXPECT_EQ(harbour.size(), 2u) << "the pull's directory stays";
  }
}

// Under the retry policy a client that fails twice, leaving a partial file
// each time, finds an empty directory of the pull's own each time, and the
// old copy at its place throughout; the third attempt completes.
TEST(DownloadDir, EachRetryStartsFromAnEmptyDirectoryAndTheOldCopy) {
  Harbour scene;
  const std::string count = scene.Path("count"), seen = scene.Path("seen");
  (void)ClientPullScene(scene, "n=$(cat '" + count + "' 2>/dev/null || echo 0); n=$((n+1)); echo $n > '" + count +
                                   "'\n{ ls -A \"$3\"; cat \"$3/../f\"; echo; } >> '" + seen +
                                   "'\n[ $n -le 2 ] && { echo partial $n > \"$3/$2\"; exit 3; }\n");

  Ended ended = testutil::RunBounded(ClientProgram(scene, false));

  EXPECT_EQ(ended.exitStatus, 0);
  const std::string failed = "Error: run $B/cloud-client: exit status 3\n";
  const std::string again = HeadingF(kPull) + "Removing old (if any)...\nDownloading new...\n> $B/cloud-client get f " +
                            kDownloadDir + "\n";
  EXPECT_EQ(ended.out, scene.Expand(ClientPullLines(true) + failed + again + failed + again + ProgressOne(kPull)));
  EXPECT_EQ(ReadFile(seen), "near bytes\nnear bytes\nnear bytes\n");
  EXPECT_EQ(scene.State(), PulledState());
}

// A name the pull would like for its directory that is taken, by a harbour
// file with its record or by a directory a killed run left, is passed over
// and never touched, whether the download succeeds or fails: the next name
// serves, and goes with the attempt.
TEST(DownloadDir, ATakenNameIsPassedOverAndNeverTouched) {
  struct Case {
    const char* what;
    Tree others;  // in the harbour besides f and its record, before and after
    bool downloadFails;
  };
  const std::string sibling = SampleImage(true, true, kNone);
  const Case cases[] = {
      {"a harbour file", {{"work/Zurozoz-uvidur-download", "a file"}, {"work/.Zurozoz-uvidur-download", sibling}},
       false},
      {"a record alone", {{"work/.Zurozoz-uvidur-download", sibling}}, true},
      {"a killed run's directory",
       {{"work/Zurozoz-uvidur-download", "<dir>"}, {"work/Zurozoz-uvidur-download/f", "stale"}}, false},
      {"a killed run's directory, download fails",
       {{"work/Zurozoz-uvidur-download", "<dir>"}, {"work/Zurozoz-uvidur-download/f", "stale"}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Harbour scene;
    (void)ClientPullScene(scene, c.downloadFails ? "[ \"$1\" = get ] && exit 3\n" : "");
    for (const auto& [path, bytes] : c.others) {
      if (bytes == "<dir>") {
        testutil::MakeDir(scene.Path(path));
      } else {
        WriteFile(scene.Path(path), bytes);
      }
    }

    Ended ended = scene.Run(false);

    EXPECT_EQ(ended.exitStatus, 0);
    const std::string lines = TotalsOne(kPull) + HeadingF(kPull) +
                              "Removing old (if any)...\nDownloading new...\n> $B/cloud-client get f " +
                              kDownloadDir + ".1\n";
    EXPECT_EQ(ended.out,
              scene.Expand(lines + (c.downloadFails ? "Error: run $B/cloud-client: exit status 3\n" : ProgressOne(kPull))));
    Tree want = c.downloadFails ? Tree{{"work/f", "near bytes"}, {"work/.f", SampleImage(true, true, kPull)},
                                       {"cloud/f", "far bytes"}}
                                : PulledState();
    for (const auto& [path, bytes] : c.others) want[path] = bytes;
    EXPECT_EQ(scene.State(), want);
  }
}

// Names of 254 bytes, the longest a record's name leaves, pull into the
// directory too, and a client that will not write over a file (wget -nc,
// rsync --ignore-existing) finds the directory empty and really downloads.
TEST(DownloadDir, LongNamesAndANoClobberClientStillDownload) {
  Harbour scene;
  scene.WriteClientSyntax();
  WriteClient(scene, "[ \"$1\" = get ] && [ -e \"$3/$2\" ] && exit 0\n");
  const std::string name(254, 'n');
  scene.Pending(name, kPull, {.near = "near bytes", .far = "far bytes", .mounted = false});

  Ended ended = scene.Run(false);

  EXPECT_EQ(ended.exitStatus, 0);
  EXPECT_NE(ended.out.find(ProgressOne(kPull)), std::string::npos) << ended.out;
  EXPECT_EQ(ReadFile(scene.Near(name)), "far bytes");
  EXPECT_EQ(faultutil::TreeOf(scene.Work()).size(), 2u);
}

// Where nothing stood at the near path and the file system refuses
// RENAME_NOREPLACE (strace makes renameat2 fail with EINVAL), the new copy
// is moved by a link and an unlink; where it takes no links either, by one
// more look and a rename. A link whose old name then cannot go is taken
// back, and the error names the removal that failed.
TEST(DownloadDir, WithoutRenameNoReplaceByLinkElseByALookAndARename) {
  if (std::string why = faultutil::StraceUnusable(); !why.empty()) GTEST_SKIP() << why;
  struct Case {
    const char* what;
    std::vector<std::string> injections;
    std::string wantEnd;
  };
  const Case cases[] = {
      {"by link", {"inject=renameat2:error=EINVAL"}, ProgressOne(kPull)},
      {"no links either", {"inject=renameat2:error=EINVAL", "inject=link,linkat:error=EPERM"}, ProgressOne(kPull)},
      {"the old name cannot go", {"inject=renameat2:error=EINVAL", "inject=unlink,unlinkat:error=EACCES:when=1"},
       "Error: remove " + std::string(kDownloadDir) + "/f: Permission denied\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Harbour scene;
    scene.WriteClientSyntax();
    WriteClient(scene, "");
    scene.Pending("f", kPull, {.far = "far bytes", .mounted = false, .isNear = false});

    Ended ended = testutil::RunBounded(faultutil::UnderStrace("renameat2,link,linkat,unlink,unlinkat", c.injections,
                                                              ClientProgram(scene),
                                                              faultutil::HarbourEntry(scene.Near("f"))));

    EXPECT_EQ(ended.exitStatus, 0);
    EXPECT_EQ(ended.out, scene.Expand(ClientPullLines(false) + c.wantEnd));
    const bool pulled = c.wantEnd == ProgressOne(kPull);
    EXPECT_EQ(ReadFile(scene.Near("f")), pulled ? "far bytes" : "<missing>");
    EXPECT_EQ(faultutil::TreeOf(scene.Work()).size(), pulled ? 2u : 1u);
  }
}

// Where nothing stood at the near path and the harbour refuses the
// rename there (strace makes renameat2 fail with EPERM), the new copy is
// copied into the harbour; a copy that then fails (its flush, the second
// after the download's own, fails with EIO) leaves nothing at the near path, as a download that fails does
// (once, the copy was written under the near path itself and stayed there,
// torn). A rerun completes.
TEST(DownloadDir, ACopyWhereTheRenameIsRefusedNeverLeavesAPartialNewCopy) {
  if (std::string why = faultutil::StraceUnusable(); !why.empty()) GTEST_SKIP() << why;
  Harbour scene;
  scene.WriteClientSyntax();
  WriteClient(scene, "");
  scene.Pending("f", kPull, {.far = "far bytes", .mounted = false, .isNear = false});
  const Tree before = scene.State();

  Ended ended = testutil::RunBounded(
      faultutil::UnderStrace("renameat2,fdatasync",
                             {"inject=renameat2:error=EPERM", "inject=fdatasync:error=EIO:when=2"},
                             ClientProgram(scene)));

  EXPECT_EQ(ended.exitStatus, 0);
  EXPECT_EQ(ended.out, scene.Expand(ClientPullLines(false) + "Error: flush $W/f: Input/output error\n"));
  EXPECT_EQ(faultutil::Differences(scene.State(), before), "");

  Ended again = scene.Run(false);
  EXPECT_EQ(again.exitStatus, 0) << again.out;
  EXPECT_EQ(ReadFile(scene.Near("f")), "far bytes");
}

// A client-mode pull, in the order of its system calls (strace -y names
// each descriptor's file): after the download client has exited, the new
// copy is flushed in the pull's directory, the record checked, the new copy
// renamed over the near copy, the harbour directory that names it flushed,
// the pull's directory removed, and only then the record says pulled.
// Nothing is written to the record before.
TEST(ClientPullFlush, TheNewCopyAndItsNameAreFlushedBeforeTheRecordSaysPulled) {
  if (std::string why = faultutil::StraceUnusable(); !why.empty()) GTEST_SKIP() << why;
  Harbour scene;
  (void)ClientPullScene(scene);
  const std::string trace = scene.Path("trace");
  std::vector<std::string> argv{testutil::FindOnPath("strace"), "-o", trace, "-qq", "-y", "-E",
                                "ASAN_OPTIONS=detect_leaks=0", "-e",
                                "trace=wait4,fdatasync,fsync,pread64,renameat,renameat2,unlinkat,pwrite64"};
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
  // The first successful call of a kind that names holding after the line
  // after (or the last one).
  auto callLine = [&](const std::string& call, const std::string& holding, bool last = false, int after = -1) {
    int found = -1;
    for (size_t i = static_cast<size_t>(after + 1); i < lines.size(); ++i) {
      if (lines[i].rfind(call + "(", 0) == 0 && lines[i].find(holding) != std::string::npos &&
          lines[i].find("= -1") == std::string::npos) {
        found = static_cast<int>(i);
        if (!last) break;
      }
    }
    return found;
  };
  const std::string record = "<" + scene.Cryptomen("f") + ">";
  const std::string dir = scene.Work() + "/Zurozoz-uvidur-download";
  const int flushed = callLine("fdatasync", "<" + dir + "/f>");
  const int steps[] = {
      callLine("wait4", ""),                                 // the download client ends
      flushed,                                               // the new copy flushed
      callLine("pread64", record, false, flushed),           // the record checked
      callLine("renameat", "<" + dir + ">, \"f\""),          // the new copy in place
      callLine("fsync", "<" + scene.Work() + ">"),           // and its name flushed
      callLine("unlinkat", "\"Zurozoz-uvidur-download\""),   // the pull's directory goes
      callLine("pwrite64", record),                          // the record: pulled
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE("step " + std::to_string(i));
    EXPECT_GE(steps[i], 0) << ReadFile(trace);
    if (i > 0) {
      EXPECT_GT(steps[i], steps[i - 1]) << ReadFile(trace);
    }
  }
  EXPECT_EQ(callLine("pwrite64", record), callLine("pwrite64", record, true)) << "one record write only";
}

// A flush of the new copy that fails (strace makes fdatasync fail with EIO)
// fails the pull and leaves the harbour as it was: the old copy at its
// place, the record as read, no directory of the pull's.
TEST(ClientPullFlush, AFailedFlushFailsThePullAndLeavesTheHarbourAsItWas) {
  if (std::string why = faultutil::StraceUnusable(); !why.empty()) GTEST_SKIP() << why;
  Harbour scene;
  const Tree before = ClientPullScene(scene);

  Ended ended = testutil::RunBounded(faultutil::UnderStrace(
      "fdatasync", {"inject=fdatasync:error=EIO"}, ClientProgram(scene),
      std::vector<std::string>{scene.Work() + "/Zurozoz-uvidur-download/f"}));

  EXPECT_EQ(ended.exitStatus, 0);
  EXPECT_EQ(ended.out, scene.Expand(ClientPullLines(true) + "Error: flush " + kDownloadDir +
                                    "/f: Input/output error\n"));
  EXPECT_EQ(faultutil::Differences(scene.State(), before), "");
}

// Where the pull cannot have a directory of its own it is the old one: the
// template names none, the harbour refuses one (strace makes mkdirat fail
// as a read-only, full or over-quota file system, or one whose directory
// has too many links, answers), or the harbour has less room than the
// incoming copy beside the old one. The record claims no near copy, on the
// disk, before the old copy is removed ("Old not found." only where that
// fails), the client downloads into the harbour itself, and the record then
// says pulled; a failed download says the old copy was removed, and leaves
// the record claiming no near copy, which is so.
TEST(OldPull, WhereNoDirectoryCanBeHadTheOldCopyIsRemovedUnderAClaim) {
  if (std::string why = faultutil::StraceUnusable(); !why.empty()) GTEST_SKIP() << why;
  struct Case {
    const char* what;
    std::string mkdirError;  // "" for none injected
    bool withDirPath;
    bool downloadFails;
  };
  const Case cases[] = {
      {"no <<DIRPATH>>", "", false, false},
      {"no <<DIRPATH>>, download fails", "", false, true},
      {"EROFS", "EROFS", true, false},
      {"ENOSPC", "ENOSPC", true, false},
      {"EDQUOT", "EDQUOT", true, false},
      {"EMLINK", "EMLINK", true, false},
      {"EACCES, download fails", "EACCES", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Harbour scene;
    const std::string during = scene.Path("during");
    // The record as the download finds it.
    (void)ClientPullScene(scene, "[ \"$1\" = get ] && cp '" + scene.Cryptomen("f") + "' '" + during + "'\n" +
                                     (c.downloadFails ? "[ \"$1\" = get ] && exit 3\n" : ""));
    if (!c.withDirPath) {
      // The harbour named by the template itself.
      WriteFile(scene.SyntaxFile(), "{\"AppName\": \"" + scene.App("cloud-client") +
                                        "\", \"UploadCmd\": \"put <<FILEPATH>>\", \"DownloadCmd\": \"get <<FILENAME>> " +
                                        scene.Work() + "\", \"RemoveCmd\": \"rm <<FILENAME>>\"}");
    }
    const std::vector<std::string> program = ClientProgram(scene);

    Ended ended = testutil::RunBounded(
        c.mkdirError.empty() ? program
                             : faultutil::UnderStrace("mkdir,mkdirat", {"inject=mkdir,mkdirat:error=" + c.mkdirError},
                                                      program, faultutil::HarbourEntry(scene.Near("Zurozoz-uvidur-download"))));

    EXPECT_EQ(ended.exitStatus, 0);
    EXPECT_EQ(ended.out, scene.Expand(IntoHarbourLines(true) +
                                      (c.downloadFails ? "Error: run $B/cloud-client: exit status 3; the old copy was "
                                                         "removed\n"
                                                       : ProgressOne(kPull))));
    EXPECT_EQ(ReadFile(during), SampleImage(false, true, kPull));
    const Tree want = c.downloadFails ? Tree{{"work/.f", SampleImage(false, true, kPull)}, {"cloud/f", "far bytes"}}
                                      : PulledState();
    EXPECT_EQ(scene.State(), want);
  }
}

// SIGTERM while the old pull's download runs, the old copy gone: the
// client ends, the line that says the old copy was removed is still
// written, and nothing after it; the program ends by the signal, and the
// record claims no near copy, which is so.
TEST(OldPull, AStopDuringTheDownloadStillSaysTheOldCopyWasRemoved) {
  Harbour scene;
  const std::string clientPid = scene.Path("client-pid");
  (void)ClientPullScene(scene, "[ \"$1\" = get ] && { echo $$ > '" + clientPid + "'; exec sleep 30; }\n");
  WriteFile(scene.SyntaxFile(), "{\"AppName\": \"" + scene.App("cloud-client") +
                                    "\", \"UploadCmd\": \"put <<FILEPATH>>\", \"DownloadCmd\": \"get <<FILENAME>> " +
                                    scene.Work() + "\", \"RemoveCmd\": \"rm <<FILENAME>>\"}");

  testutil::Child run(ClientProgram(scene));
  for (int i = 0; i < 5000 && ReadFile(clientPid).find('\n') == std::string::npos; ++i) ::usleep(2000);
  ASSERT_NE(ReadFile(clientPid).find('\n'), std::string::npos) << "the download never started";
  run.Signal(SIGTERM);
  Ended ended = run.Wait(10);

  EXPECT_FALSE(ended.timedOut);
  EXPECT_EQ(ended.signal, SIGTERM);
  EXPECT_EQ(ended.out, scene.Expand(IntoHarbourLines(true) +
                                    "Error: run $B/cloud-client: killed by signal 15 (Terminated); the old copy was "
                                    "removed\n"));
  EXPECT_EQ(scene.State(), (Tree{{"work/.f", SampleImage(false, true, kPull)}, {"cloud/f", "far bytes"}}));
}

// A harbour with room for the incoming copy (the record's FarSize) only once
// the old copy is gone: the old copy is removed first, and the pull
// completes (once, the room was weighed against the old copy's size, and a
// file that grew never pulled). With room for both, the download goes
// beside, and the old copy stays until the new one is in.
TEST(OldPull, TooLittleRoomForTheIncomingCopyBesideTheOldOne) {
  struct Case {
    const char* what;
    size_t oldSize, newSize;
    bool beside;
  };
  const Case cases[] = {
      {"a file that grew", 100 * 1024, 200 * 1024, false},
      {"room for both", 20 * 1024, 100 * 1024, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Harbour scene;
    faultutil::Tmpfs tmpfs(scene.Work(), 256);
    if (!tmpfs.Failure().empty()) GTEST_SKIP() << tmpfs.Failure();
    (void)ClientPullScene(scene);
    const std::string old = Bytes(c.oldSize), fresh = std::string(c.newSize, 'n');
    WriteFile(scene.Near("f"), old);
    WriteFile(scene.Clouded("f"), fresh);
    // The record gives the incoming copy's size.
    WriteFile(scene.Cryptomen("f"), testutil::RecordImage()
                                        .At(0, {1, 1})
                                        .At(50, {1})
                                        .Int64At(91, static_cast<int64_t>(c.newSize))
                                        .At(99, {kPull})
                                        .Bytes());

    Ended ended = scene.Run(false);

    EXPECT_EQ(ended.exitStatus, 0);
    EXPECT_EQ(ended.out, scene.Expand((c.beside ? ClientPullLines(true) : IntoHarbourLines(true)) + ProgressOne(kPull)));
    EXPECT_EQ(ReadFile(scene.Near("f")), fresh);
    EXPECT_EQ(faultutil::TreeOf(scene.Work()).size(), 2u);
  }
}

// A harbour directory that its user may not change (its files and records
// theirs to write) gives no directory of the pull's (EACCES): the pull is
// the old one, whose removal fails, so "Old not found." (once, a line only
// for a missing file), and the download goes over the old copy; a near copy
// that the client left as it was fails the pull, and the record's claim
// goes back, as it does where the client fails without touching it.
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
    EXPECT_EQ(ended.out, scene.Expand(IntoHarbourLines(false) + (c.wantError.empty() ? ProgressOne(kPull)
                                                                                     : "Error: " + c.wantError + "\n")));
    EXPECT_EQ(scene.State(), (Tree{{"work/f", c.wantNear},
                                    {"work/.f", c.wantError.empty() ? Done(kPull) : SampleImage(true, true, kPull)},
                                    {"cloud/f", "far bytes"}}));
  }
}

// A sticky harbour that is another's (root's, mode 1777) lets the pull make
// its directory but not rename over root's near copy (EPERM): the new copy
// is then copied over it in place, under a record that claims no near copy
// meanwhile, and the lines lack the "Old not found." that the old removal
// would have printed there. A near copy that we may not write either fails
// the copy before it changes anything, and the record's claim goes back.
TEST(NoRights, ARenameThatMayNotReplaceTheNearCopyCopiesInPlace) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make the scene and drop to nobody";
  if (testutil::FindOnPath("setpriv").empty()) GTEST_SKIP() << "no setpriv";
  struct Case {
    const char* what;
    mode_t nearMode;
    std::string wantError;  // "" for a good pull
  };
  const Case cases[] = {
      {"a near copy we may write", 0666, ""},
      {"a near copy we may not write", 0644, "open $W/f: Permission denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Harbour scene;
    (void)ClientPullScene(scene);
    ASSERT_EQ(::chmod(scene.Root().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(scene.Work().c_str(), 01777), 0);
    ASSERT_EQ(::chmod(scene.Near("f").c_str(), c.nearMode), 0);
    ASSERT_EQ(::chown(scene.Cryptomen("f").c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod(scene.Path("cloud").c_str(), 0755), 0);
    struct stat before;
    ASSERT_EQ(::stat(scene.Near("f").c_str(), &before), 0);

    Ended ended = testutil::RunBounded(AsNobody(ClientProgram(scene)));

    EXPECT_EQ(ended.exitStatus, 0) << ended.err;
    EXPECT_EQ(ended.out, scene.Expand(ClientPullLines(true) + (c.wantError.empty() ? ProgressOne(kPull)
                                                                                   : "Error: " + c.wantError + "\n")));
    EXPECT_EQ(scene.State(), (Tree{{"work/f", c.wantError.empty() ? "far bytes" : "near bytes"},
                                    {"work/.f", c.wantError.empty() ? Done(kPull) : SampleImage(true, true, kPull)},
                                    {"cloud/f", "far bytes"}}));
    struct stat after;
    ASSERT_EQ(::stat(scene.Near("f").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "the near copy was replaced, not written in place";
    EXPECT_EQ(after.st_uid, 0u);
  }
}

}  // namespace
