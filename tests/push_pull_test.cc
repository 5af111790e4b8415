// Push and Pull in both modes: the lines of one call, the files they leave,
// and the record they change and write back.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "scene.h"
#include "cloudclientsyntax.h"
#include "cryptomendata.h"
#include "pull.h"
#include "push.h"
#include "testutil.h"

namespace {

using testscene::Call;
using testscene::Files;
using testscene::ImageOf;
using testscene::kAfterPull;
using testscene::kAfterPush;
using testscene::Scene;
using testscene::Snapshot;
using testutil::ReadFile;
using testutil::WriteFile;

using ActionFn = Error (*)(const CloudClientSyntax&, const std::string&, Harbour&, HarbourFile&);

// The sample record with the program's field names.
constexpr auto SampleRecord = testscene::SampleRecord<CryptomenData>;

void Put(const std::string& path, const char* bytes) {
  if (bytes != nullptr) WriteFile(path, bytes);
}

TEST(PushPull, SuccessCopiesTheFileAndRecordsBothSidesEqual) {
  struct Case {
    const char* what;
    ActionFn action;
    bool mounted;
    const char* nearBefore;  // nullptr: no near copy
    const char* farBefore;   // nullptr: no far copy
    const char* wantOut;     // $W harbour, $B client directory
    const char* wantLog;
  };
  const Case cases[] = {
      {"push, mounted, over a longer far copy", Push, true, "new", "older and longer",
       "\n\"my file.txt\": pushing...\n"
       "Copying \"my file.txt\" to mounted dir...\n"
       "Done.\n",
       ""},
      {"push, client, old far copy removed", Push, false, "new", "old",
       "\n\"my file.txt\": pushing...\n"
       "Removing old (if any)...\n"
       "> $B/remove-client rm my file.txt\n"
       "Uploading new...\n"
       "> $B/upload-client put $W/my file.txt\n",
       "remove-client [rm] [my file.txt]\n"
       "upload-client [put] [$W/my file.txt]\n"},
      {"push, client, remove fails as there is no far copy", Push, false, "new", nullptr,
       "\n\"my file.txt\": pushing...\n"
       "Removing old (if any)...\n"
       "> $B/remove-client rm my file.txt\n"
       "Old not found.\n"
       "Uploading new...\n"
       "> $B/upload-client put $W/my file.txt\n",
       "remove-client [rm] [my file.txt]\n"
       "upload-client [put] [$W/my file.txt]\n"},
      {"pull, mounted, over a longer near copy", Pull, true, "older and longer", "cloud",
       "\n\"my file.txt\": pulling...\n"
       "Copying \"my file.txt\" from mounted dir...\n"
       "Done.\n",
       ""},
      {"pull, client, old near copy removed", Pull, false, "old", "cloud",
       "\n\"my file.txt\": pulling...\n"
       "Removing old (if any)...\n"
       "Downloading new...\n"
       "> $B/download-client get my file.txt $W\n",
       "download-client [get] [my file.txt] [$W]\n"},
      {"pull, client, no near copy", Pull, false, nullptr, "cloud",
       "\n\"my file.txt\": pulling...\n"
       "Removing old (if any)...\n"
       "Old not found.\n"
       "Downloading new...\n"
       "> $B/download-client get my file.txt $W\n",
       "download-client [get] [my file.txt] [$W]\n"},
  };
  const std::string name = "my file.txt";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Scene scene;
    const bool isPush = c.action == Push;
    CryptomenData record = isPush ? SampleRecord(true, c.farBefore != nullptr, ActionPush)
                                  : SampleRecord(c.nearBefore != nullptr, true, ActionPull);
    WriteFile(scene.Cryptomen(name), ImageOf(record));
    Put(scene.Near(name), c.nearBefore);
    Put(scene.Far(c.mounted, name), c.farBefore);

    auto got = Call(c.action, scene, c.mounted, name, record);

    EXPECT_EQ(got.err.Text(), "");
    EXPECT_EQ(got.out, scene.Expand(c.wantOut));
    EXPECT_EQ(scene.Log(), scene.Expand(c.wantLog));
    const std::string moved = isPush ? c.nearBefore : c.farBefore;
    EXPECT_EQ(ReadFile(scene.Near(name)), moved);
    EXPECT_EQ(ReadFile(scene.Far(c.mounted, name)), moved);
    const std::string& wantImage = isPush ? kAfterPush : kAfterPull;
    EXPECT_EQ(ImageOf(record), wantImage);
    EXPECT_EQ(ReadFile(scene.Cryptomen(name)), wantImage);
  }
}

TEST(PushPull, GuardFalseLeavesEverythingAlone) {
  struct Case {
    ActionFn action;
    bool mounted;
    const char* wantOut;
  };
  const Case cases[] = {
      {Push, true, "\n\"f\": pushing...\nNot near.\n"},
      {Push, false, "\n\"f\": pushing...\nNot near.\n"},
      {Pull, true, "\n\"f\": pulling...\nNot far.\n"},
      {Pull, false, "\n\"f\": pulling...\nNot far.\n"},
  };
  for (const Case& c : cases) {
    const bool isPush = c.action == Push;
    SCOPED_TRACE(std::string(isPush ? "push" : "pull") + (c.mounted ? ", mounted" : ", client"));
    Scene scene;
    // Both copies are there; only the record's guard counts.
    CryptomenData record = isPush ? SampleRecord(false, true, ActionPush) : SampleRecord(true, false, ActionPull);
    const std::string before = ImageOf(record);
    WriteFile(scene.Cryptomen("f"), before);
    WriteFile(scene.Near("f"), "near");
    WriteFile(scene.Far(c.mounted, "f"), "far");

    auto got = Call(c.action, scene, c.mounted, "f", record);

    EXPECT_EQ(got.err.Text(), "");
    EXPECT_EQ(got.out, c.wantOut);
    EXPECT_EQ(ImageOf(record), before);
    EXPECT_EQ(ReadFile(scene.Cryptomen("f")), before);
    EXPECT_EQ(ReadFile(scene.Near("f")), "near");
    EXPECT_EQ(ReadFile(scene.Far(c.mounted, "f")), "far");
    EXPECT_EQ(scene.Log(), "");
  }
}

TEST(PushPull, MountedCopyFromAMissingFileFailsAndChangesNothing) {
  struct Case {
    ActionFn action;
    const char* wantOut;
    const char* wantErr;
  };
  const Case cases[] = {
      {Push, "\n\"f\": pushing...\nCopying \"f\" to mounted dir...\n", "open $W/f: No such file or directory"},
      {Pull, "\n\"f\": pulling...\nCopying \"f\" from mounted dir...\n", "open $M/f: No such file or directory"},
  };
  for (const Case& c : cases) {
    const bool isPush = c.action == Push;
    SCOPED_TRACE(isPush ? "push" : "pull");
    Scene scene;
    // The record claims both copies; the source of the copy is missing all the same.
    CryptomenData record = SampleRecord(true, true, isPush ? ActionPush : ActionPull);
    const std::string before = ImageOf(record);
    WriteFile(scene.Cryptomen("f"), before);
    const std::string kept = isPush ? scene.Mounted("f") : scene.Near("f");
    WriteFile(kept, "kept");

    auto got = Call(c.action, scene, true, "f", record);

    EXPECT_EQ(got.err.Text(), scene.Expand(c.wantErr));
    EXPECT_EQ(got.out, c.wantOut);
    EXPECT_EQ(ReadFile(kept), "kept");
    EXPECT_EQ(ImageOf(record), before);
    EXPECT_EQ(ReadFile(scene.Cryptomen("f")), before);
  }
}

TEST(Push, FailingUploadIsReturnedAfterTheOldFarCopyIsGone) {
  Scene scene;
  CryptomenData record = SampleRecord(true, true, ActionPush);
  const std::string before = ImageOf(record);
  WriteFile(scene.Cryptomen("f"), before);
  WriteFile(scene.Near("f"), "new");
  WriteFile(scene.Clouded("f"), "old");
  scene.FailClient("upload-client", 3);

  auto got = Call(Push, scene, false, "f", record);

  EXPECT_EQ(got.out, scene.Expand("\n\"f\": pushing...\n"
                                  "Removing old (if any)...\n"
                                  "> $B/remove-client rm f\n"
                                  "Uploading new...\n"
                                  "> $B/upload-client put $W/f\n"));
  EXPECT_EQ(scene.Log(), scene.Expand("remove-client [rm] [f]\nupload-client [put] [$W/f]\n"));
  EXPECT_FALSE(testutil::Exists(scene.Clouded("f")));
  EXPECT_EQ(ImageOf(record), before);
  EXPECT_EQ(ReadFile(scene.Cryptomen("f")), before);
  // Passed on as the client runner gave it.
  EXPECT_EQ(got.err.Text(), scene.Expand("run $B/upload-client: exit status 3"));
}

// The record says there is a near copy, but the file is gone: the push stops
// before the remove command, so the far copy, the only copy left, stays.
TEST(Push, ClientPushOfAMissingNearCopyKeepsTheFarCopy) {
  Scene scene;
  CryptomenData record = SampleRecord(true, true, ActionPush);
  const std::string before = ImageOf(record);
  WriteFile(scene.Cryptomen("f"), before);
  WriteFile(scene.Clouded("f"), "the only copy");

  auto got = Call(Push, scene, false, "f", record);

  EXPECT_EQ(got.out, "\n\"f\": pushing...\n");
  EXPECT_EQ(got.err.Text(), scene.Expand("open $W/f: No such file or directory"));
  EXPECT_EQ(scene.Log(), "");
  EXPECT_EQ(Snapshot(scene.Cloud()), (Files{{"f", "the only copy"}}));
  EXPECT_EQ(Snapshot(scene.Work()), (Files{{".f", before}}));
  EXPECT_EQ(ImageOf(record), before);
}

TEST(Pull, FailingDownloadPutsTheOldNearCopyBack) {
  Scene scene;
  CryptomenData record = SampleRecord(true, true, ActionPull);
  const std::string before = ImageOf(record);
  WriteFile(scene.Cryptomen("f"), before);
  WriteFile(scene.Near("f"), "old");
  WriteFile(scene.Clouded("f"), "cloud");
  scene.FailClient("download-client", 4);

  auto got = Call(Pull, scene, false, "f", record);

  EXPECT_EQ(got.out, scene.Expand("\n\"f\": pulling...\n"
                                  "Removing old (if any)...\n"
                                  "Downloading new...\n"
                                  "> $B/download-client get f $W\n"));
  EXPECT_EQ(got.err.Text(), scene.Expand("run $B/download-client: exit status 4"));
  EXPECT_EQ(Snapshot(scene.Work()), (Files{{"f", "old"}, {".f", before}}));
  EXPECT_EQ(ReadFile(scene.Clouded("f")), "cloud");
  EXPECT_EQ(ImageOf(record), before);
}

// The file's name goes in before the harbour path, so a harbour path that
// holds the file name's placeholder reaches the client as it is.
TEST(Pull, ClientDownloadReplacesTheFileNameBeforeTheHarbourPath) {
  Scene scene("harbour <<FILENAME>>");
  CryptomenData record = SampleRecord(false, true, ActionPull);
  WriteFile(scene.Cryptomen("f"), ImageOf(record));
  WriteFile(scene.Clouded("f"), "cloud");

  auto got = Call(Pull, scene, false, "f", record);

  EXPECT_EQ(got.err.Text(), "");
  EXPECT_EQ(scene.Log(), scene.Expand("download-client [get] [f] [$W]\n"));
  EXPECT_EQ(ReadFile(scene.Near("f")), "cloud");
}

// A directory where the cryptomen file belongs cannot be written over, root
// or not.
TEST(PushPull, UnwritableCryptomenFileFailsAfterTheTransferWithTheRecordChanged) {
  struct Case {
    ActionFn action;
    bool mounted;
  };
  const Case cases[] = {{Push, true}, {Push, false}, {Pull, true}, {Pull, false}};
  for (const Case& c : cases) {
    const bool isPush = c.action == Push;
    SCOPED_TRACE(std::string(isPush ? "push" : "pull") + (c.mounted ? ", mounted" : ", client"));
    Scene scene;
    CryptomenData record = SampleRecord(true, true, isPush ? ActionPush : ActionPull);
    testutil::MakeDir(scene.Cryptomen("f"));
    WriteFile(scene.Near("f"), "near");
    WriteFile(scene.Far(c.mounted, "f"), "far");

    auto got = Call(c.action, scene, c.mounted, "f", record);

    EXPECT_EQ(got.err.Text(), "cannot write cryptomen");
    const char* moved = isPush ? "near" : "far";
    EXPECT_EQ(ReadFile(scene.Near("f")), moved);
    EXPECT_EQ(ReadFile(scene.Far(c.mounted, "f")), moved);
    EXPECT_EQ(ImageOf(record), isPush ? kAfterPush : kAfterPull);
  }
}

// The side copy of a client-mode pull is always one it made itself, under a
// name where nothing stood and no record claims it; it is gone when the call
// ends, and no file of anyone else's is touched. The download client writes
// down what the harbour holds while it runs, so the side copy's name shows.
TEST(Pull, ClientSideCopyIsOnlyEverItsOwn) {
  const std::string longName(250, 'n');
  struct Case {
    const char* what;
    std::string name;
    Files others;        // besides the file and its record, before and after
    bool downloadFails;
    std::string wantSide;  // the side copy while the download runs
  };
  const std::string sibling = ImageOf(SampleRecord(true, true, ActionNone));
  const Case cases[] = {
      {"a side name free", "f", {}, false, "f.pull-aside"},
      {"an unrelated file at the side name, download succeeds", "f", {{"f.pull-aside", "yours"}}, false,
       "f.pull-aside.1"},
      {"an unrelated file at the side name, download fails", "f", {{"f.pull-aside", "yours"}}, true,
       "f.pull-aside.1"},
      {"a harbour file at the side name", "f", {{"f.pull-aside", "sibling"}, {".f.pull-aside", sibling}}, false,
       "f.pull-aside.1"},
      {"a record without its file at the side name", "f", {{".f.pull-aside", sibling}}, true, "f.pull-aside.1"},
      {"a stray of an earlier pull and the next name taken", "f",
       {{"f.pull-aside", "stray"}, {"f.pull-aside.1", "yours"}}, true, "f.pull-aside.2"},
      {"a name that begins with a dot", ".f", {}, false, "_.f.pull-aside"},
      {"a name of 250 bytes", longName, {}, true, std::string(243, 'n') + ".pull-aside"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Scene scene;
    const std::string during = scene.Path("during");
    testutil::WriteExecutable(scene.App("download-client"),
                              "#!/bin/sh\nls -A \"$3\" > '" + during + "'\n" +
                                  (c.downloadFails ? "exit 4\n" : "cp '" + scene.Cloud() + "'/\"$2\" \"$3/$2\"\n"));
    CryptomenData record = SampleRecord(true, true, ActionPull);
    const std::string before = ImageOf(record);
    WriteFile(scene.Cryptomen(c.name), before);
    WriteFile(scene.Near(c.name), "old");
    for (const auto& [other, bytes] : c.others) WriteFile(scene.Near(other), bytes);
    WriteFile(scene.Clouded(c.name), "cloud");

    auto got = Call(Pull, scene, false, c.name, record);

    // Something stood at the near path: there is no "Old not found." line.
    EXPECT_EQ(got.out, scene.Expand("\n\"" + c.name + "\": pulling...\n"
                                    "Removing old (if any)...\n"
                                    "Downloading new...\n"
                                    "> $B/download-client get " + c.name + " $W\n"));
    EXPECT_EQ(got.err.Text(), c.downloadFails ? scene.Expand("run $B/download-client: exit status 4") : "");
    EXPECT_NE(("\n" + ReadFile(during)).find("\n" + c.wantSide + "\n"), std::string::npos) << ReadFile(during);
    EXPECT_EQ(ReadFile(during).find("\n" + c.name + "\n"), std::string::npos) << "the near path was not cleared";
    Files want = c.others;
    want[c.name] = c.downloadFails ? "old" : "cloud";
    want["." + c.name] = c.downloadFails ? before : kAfterPull;
    EXPECT_EQ(Snapshot(scene.Work()), want);
  }
}

// Without a side copy (no name left, or a file system that cannot move a
// file without replacing one) the old copy is removed, as it always was; a
// removal that fails for any reason but "no such file" fails the pull
// before the download, since a client that will not write over a file would
// leave the old one in place and be taken for a good download. "Old not
// found." is printed only when nothing stood at the near path.
TEST(Pull, ClientNearPathThatCannotBeClearedFailsThePull) {
  Scene scene;
  CryptomenData record = SampleRecord(true, true, ActionPull);
  const std::string before = ImageOf(record);
  WriteFile(scene.Cryptomen("f"), before);
  testutil::MakeDir(scene.Near("f"));
  WriteFile(scene.Near("f/inside"), "kept");
  WriteFile(scene.Clouded("f"), "cloud");

  auto got = Call(Pull, scene, false, "f", record);

  EXPECT_EQ(got.out, "\n\"f\": pulling...\nRemoving old (if any)...\n");
  EXPECT_EQ(got.err.Text(), scene.Expand("remove $W/f: Is a directory"));
  EXPECT_EQ(scene.Log(), "");
  EXPECT_EQ(ReadFile(scene.Near("f/inside")), "kept");
  EXPECT_EQ(ImageOf(record), before);
}

}  // namespace
