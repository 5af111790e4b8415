// Pull in both modes: the lines of one call, the files it leaves, the
// download directory of a client-mode pull, and the record it changes and
// writes back.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "cloudclientsyntax.h"
#include "console.h"
#include "cryptomendata.h"
#include "harbour.h"
#include "harbourfile.h"
#include "pull.h"
#include "scene.h"
#include "testutil.h"

namespace {

using testscene::Call;
using testscene::Copies;
using testscene::Files;
using testscene::ImageOf;
using testscene::kAfterPull;
using testscene::Scene;
using testscene::Snapshot;
using testutil::ReadFile;
using testutil::WriteFile;

// The sample record with the program's field names.
constexpr auto SampleRecord = testscene::SampleRecord<CryptomenData>;

TEST(Pull, SuccessCopiesTheFileAndRecordsBothSidesEqual) {
  struct Case {
    const char* what;
    bool mounted;
    const char* nearBefore;  // nullptr: no near copy
    const char* wantOut;     // $W harbour, $B client directory
    const char* wantLog;
  };
  const Case cases[] = {
      {"mounted, over a longer near copy", true, "older and longer",
       "\n\"my file.txt\": pulling...\n"
       "Copying \"my file.txt\" from mounted dir...\n"
       "Done.\n",
       ""},
      {"client, old near copy removed", false, "old",
       "\n\"my file.txt\": pulling...\n"
       "Removing old (if any)...\n"
       "Downloading new...\n"
       "> $B/download-client get my file.txt $W/Zurozoz-uvidur-download\n",
       "download-client [get] [my file.txt] [$W/Zurozoz-uvidur-download]\n"},
      {"client, no near copy", false, nullptr,
       "\n\"my file.txt\": pulling...\n"
       "Removing old (if any)...\n"
       "Old not found.\n"
       "Downloading new...\n"
       "> $B/download-client get my file.txt $W/Zurozoz-uvidur-download\n",
       "download-client [get] [my file.txt] [$W/Zurozoz-uvidur-download]\n"},
  };
  const std::string name = "my file.txt";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Scene scene;
    Copies copies{.far = "cloud", .mounted = c.mounted, .isNear = c.nearBefore != nullptr};
    if (c.nearBefore != nullptr) copies.near = c.nearBefore;
    auto record = scene.PendingRecord<CryptomenData>(name, ActionPull, copies);

    auto got = Call(Pull, scene, c.mounted, name, record);

    EXPECT_EQ(got.err.Text(), "");
    EXPECT_EQ(got.out, scene.Expand(c.wantOut));
    EXPECT_EQ(scene.Log(), scene.Expand(c.wantLog));
    EXPECT_EQ(ReadFile(scene.Near(name)), "cloud");
    EXPECT_EQ(ReadFile(scene.Far(c.mounted, name)), "cloud");
    EXPECT_EQ(ImageOf(record), kAfterPull);
    EXPECT_EQ(ReadFile(scene.Cryptomen(name)), kAfterPull);
    EXPECT_EQ(Snapshot(scene.Work()), (Files{{name, "cloud"}, {"." + name, kAfterPull}}));
  }
}

TEST(Pull, GuardFalseLeavesEverythingAlone) {
  struct Case {
    bool mounted;
    const char* wantOut;
  };
  const Case cases[] = {
      {true, "\n\"f\": pulling...\nNot far.\n"},
      {false, "\n\"f\": pulling...\nNot far.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mounted ? "mounted" : "client");
    Scene scene;
    // Both copies are there; only the record's guard counts.
    const Copies copies{.near = "near", .far = "far", .mounted = c.mounted, .isFar = false};
    auto record = scene.PendingRecord<CryptomenData>("f", ActionPull, copies);
    const std::string before = ImageOf(record);

    auto got = Call(Pull, scene, c.mounted, "f", record);

    EXPECT_EQ(got.err.Text(), "");
    EXPECT_EQ(got.out, c.wantOut);
    EXPECT_EQ(ImageOf(record), before);
    EXPECT_EQ(ReadFile(scene.Cryptomen("f")), before);
    EXPECT_EQ(ReadFile(scene.Near("f")), "near");
    EXPECT_EQ(ReadFile(scene.Far(c.mounted, "f")), "far");
    EXPECT_EQ(scene.Log(), "");
  }
}

TEST(Pull, MountedCopyFromAMissingFileFailsAndChangesNothing) {
  Scene scene;
  // The record claims both copies; the source of the copy is missing all the same.
  auto record = scene.PendingRecord<CryptomenData>("f", ActionPull, {.near = "kept"});
  const std::string before = ImageOf(record);

  auto got = Call(Pull, scene, true, "f", record);

  EXPECT_EQ(got.err.Text(), scene.Expand("open $M/f: No such file or directory"));
  EXPECT_EQ(got.out, "\n\"f\": pulling...\nCopying \"f\" from mounted dir...\n");
  EXPECT_EQ(ReadFile(scene.Near("f")), "kept");
  EXPECT_EQ(ImageOf(record), before);
  EXPECT_EQ(ReadFile(scene.Cryptomen("f")), before);
}

// The download goes into the pull's own directory, so a failed one leaves
// the near copy and the record as they were, and no directory.
TEST(Pull, FailingDownloadLeavesTheNearCopyAndTheRecordAsTheyWere) {
  Scene scene;
  auto record = scene.PendingRecord<CryptomenData>("f", ActionPull, {.near = "old", .far = "cloud", .mounted = false});
  const std::string before = ImageOf(record);
  scene.FailClient("download-client", 4);

  auto got = Call(Pull, scene, false, "f", record);

  EXPECT_EQ(got.out, scene.Expand("\n\"f\": pulling...\n"
                                  "Removing old (if any)...\n"
                                  "Downloading new...\n"
                                  "> $B/download-client get f $W/Zurozoz-uvidur-download\n"));
  EXPECT_EQ(got.err.Text(), scene.Expand("run $B/download-client: exit status 4"));
  EXPECT_EQ(Snapshot(scene.Work()), (Files{{"f", "old"}, {".f", before}}));
  EXPECT_EQ(ReadFile(scene.Clouded("f")), "cloud");
  EXPECT_EQ(ImageOf(record), before);
}

// The file's name goes in before the download directory's path, so a
// harbour path that holds the file name's placeholder reaches the client as
// it is.
TEST(Pull, ClientDownloadReplacesTheFileNameBeforeTheHarbourPath) {
  Scene scene("harbour <<FILENAME>>");
  auto record =
      scene.PendingRecord<CryptomenData>("f", ActionPull, {.far = "cloud", .mounted = false, .isNear = false});

  auto got = Call(Pull, scene, false, "f", record);

  EXPECT_EQ(got.err.Text(), "");
  EXPECT_EQ(scene.Log(), scene.Expand("download-client [get] [f] [$W/Zurozoz-uvidur-download]\n"));
  EXPECT_EQ(ReadFile(scene.Near("f")), "cloud");
}

// A record that cannot be written: a directory where the cryptomen file
// belongs, which a client-mode pull never reads; and, for a mounted pull,
// which checks the record it holds before its copy, a record held for
// reading alone (immutable, or read-only by its mode), root or not.
TEST(Pull, UnwritableCryptomenFileFailsAfterTheTransferWithTheRecordChanged) {
  for (bool mounted : {true, false}) {
    SCOPED_TRACE(mounted ? "mounted" : "client");
    Scene scene;
    CryptomenData record = SampleRecord(true, true, ActionPull);
    std::optional<testutil::UnwritableFile> unwritable;
    if (mounted) {
      WriteFile(scene.Cryptomen("f"), ImageOf(record));
      unwritable.emplace(scene.Cryptomen("f"));
      if (!unwritable->Failure().empty()) GTEST_SKIP() << unwritable->Failure();
    } else {
      testutil::MakeDir(scene.Cryptomen("f"));
    }
    WriteFile(scene.Near("f"), "near");
    WriteFile(scene.Far(mounted, "f"), "far");

    auto got = Call(Pull, scene, mounted, "f", record);

    EXPECT_EQ(got.err.Text(), "cannot write cryptomen");
    EXPECT_EQ(ReadFile(scene.Near("f")), "far");
    EXPECT_EQ(ReadFile(scene.Far(mounted, "f")), "far");
    EXPECT_EQ(ImageOf(record), kAfterPull);
    if (!mounted) {
      EXPECT_EQ(Snapshot(scene.Work()), (Files{{"f", "far"}, {".f", "<dir>"}}));
    }
  }
}

// The download directory of a client-mode pull is always one it made
// itself, under a name where nothing stood and no record claims it; the
// near copy stays at its place while the download runs; the directory is
// gone when the call ends, and no file of anyone else's is touched. The
// download client writes down what the harbour holds while it runs.
TEST(Pull, ClientDownloadDirIsOnlyEverItsOwn) {
  struct Case {
    const char* what;
    Files others;  // besides the file and its record, before and after
    bool downloadFails;
    std::string wantDir;  // the directory while the download runs
  };
  const std::string sibling = ImageOf(SampleRecord(true, true, ActionNone));
  const Case cases[] = {
      {"a name free", {}, false, "Zurozoz-uvidur-download"},
      {"an unrelated file at the name, download succeeds", {{"Zurozoz-uvidur-download", "yours"}}, false,
       "Zurozoz-uvidur-download.1"},
      {"an unrelated file at the name, download fails", {{"Zurozoz-uvidur-download", "yours"}}, true,
       "Zurozoz-uvidur-download.1"},
      {"a harbour file at the name", {{"Zurozoz-uvidur-download", "sibling"}, {".Zurozoz-uvidur-download", sibling}},
       false, "Zurozoz-uvidur-download.1"},
      {"a record without its file at the name", {{".Zurozoz-uvidur-download", sibling}}, true,
       "Zurozoz-uvidur-download.1"},
      {"the next name taken too",
       {{"Zurozoz-uvidur-download", "yours"}, {"Zurozoz-uvidur-download.1", "yours too"}}, true,
       "Zurozoz-uvidur-download.2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Scene scene;
    const std::string during = scene.Path("during");
    testutil::WriteExecutable(scene.App("download-client"),
                              "#!/bin/sh\nls -A \"$3/..\" > '" + during + "'\n" +
                                  (c.downloadFails ? "exit 4\n" : "cp '" + scene.Cloud() + "'/\"$2\" \"$3/$2\"\n"));
    auto record = scene.PendingRecord<CryptomenData>("f", ActionPull, {.near = "old", .far = "cloud", .mounted = false});
    const std::string before = ImageOf(record);
    for (const auto& [other, bytes] : c.others) WriteFile(scene.Near(other), bytes);

    auto got = Call(Pull, scene, false, "f", record);

    // Something stood at the near path: there is no "Old not found." line.
    EXPECT_EQ(got.out, scene.Expand("\n\"f\": pulling...\n"
                                    "Removing old (if any)...\n"
                                    "Downloading new...\n"
                                    "> $B/download-client get f $W/" + c.wantDir + "\n"));
    EXPECT_EQ(got.err.Text(), c.downloadFails ? scene.Expand("run $B/download-client: exit status 4") : "");
    EXPECT_NE(("\n" + ReadFile(during)).find("\n" + c.wantDir + "\n"), std::string::npos) << ReadFile(during);
    EXPECT_NE(("\n" + ReadFile(during)).find("\nf\n"), std::string::npos) << "the near copy was moved";
    Files want = c.others;
    want["f"] = c.downloadFails ? "old" : "cloud";
    want[".f"] = c.downloadFails ? before : kAfterPull;
    EXPECT_EQ(Snapshot(scene.Work()), want);
  }
}

// A directory at the near path: nothing is removed first, "Old not found."
// says what the old removal would have found, and the new copy cannot take
// the directory's place: the pull fails there, with the directory and its
// files as they were and the record as read.
TEST(Pull, ClientNearPathThatIsADirectoryFailsThePullAndKeepsIt) {
  Scene scene;
  auto record = scene.PendingRecord<CryptomenData>("f", ActionPull, {.far = "cloud", .mounted = false});
  const std::string before = ImageOf(record);
  testutil::MakeDir(scene.Near("f"));
  WriteFile(scene.Near("f/inside"), "kept");

  auto got = Call(Pull, scene, false, "f", record);

  EXPECT_EQ(got.out, scene.Expand("\n\"f\": pulling...\nRemoving old (if any)...\nOld not found.\n"
                                  "Downloading new...\n> $B/download-client get f $W/Zurozoz-uvidur-download\n"));
  EXPECT_EQ(got.err.Text(), scene.Expand("rename $W/Zurozoz-uvidur-download/f: Is a directory"));
  EXPECT_EQ(ReadFile(scene.Near("f/inside")), "kept");
  EXPECT_EQ(Snapshot(scene.Work()), (Files{{"f", "<dir>"}, {".f", before}}));
  EXPECT_EQ(ImageOf(record), before);
}

// A download template without "<<DIRPATH>>" gets the old pull: the record
// claims no near copy while the download runs (the client writes down what
// it finds), the old copy is removed first ("Old not found." only where
// that fails), and a failed download says the old copy was removed.
TEST(Pull, ClientTemplateWithoutTheDirectoryGetsTheOldPull) {
  for (bool downloadFails : {false, true}) {
    SCOPED_TRACE(downloadFails ? "download fails" : "download succeeds");
    Scene scene;
    const std::string during = scene.Path("during");
    testutil::WriteExecutable(scene.App("download-client"),
                              "#!/bin/sh\ncp '" + scene.Cryptomen("f") + "' '" + during + "'\nls -A '" + scene.Work() +
                                  "' >> '" + during + "'\n" +
                                  (downloadFails ? "exit 4\n" : "cp '" + scene.Cloud() + "'/\"$2\" '" + scene.Work() +
                                                                    "'/\"$2\"\n"));
    (void)scene.Pending("f", ActionPull, {.near = "old", .far = "cloud", .mounted = false});
    const CloudClientSyntax syntax = [&] {
      CloudClientSyntax s = scene.ClientSyntax<CloudClientSyntax>();
      s.DownloadCmd = "get <<FILENAME>>";
      return s;
    }();
    auto opened = Harbour::Open(scene.Work());
    ASSERT_FALSE(opened.error());
    auto read = HarbourFile::Read(opened.value(), "f");
    ASSERT_FALSE(read.error());
    testutil::StdoutCapture capture;
    Error err = Pull(syntax, "", opened.value(), read.value());
    FlushConsole();
    const std::string out = capture.Finish();

    EXPECT_EQ(out, scene.Expand("\n\"f\": pulling...\nRemoving old (if any)...\nDownloading new...\n"
                                "> $B/download-client get f\n"));
    EXPECT_EQ(err.Text(), downloadFails ? scene.Expand("run $B/download-client: exit status 4; the old copy was removed")
                                        : "");
    const std::string claim = ImageOf(SampleRecord(false, true, ActionPull));
    EXPECT_EQ(ReadFile(during), claim + ".f\n");
    const Files want = downloadFails ? Files{{".f", claim}} : Files{{"f", "cloud"}, {".f", kAfterPull}};
    EXPECT_EQ(Snapshot(scene.Work()), want);
  }
}

}  // namespace
