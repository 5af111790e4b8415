// Push in both modes: the lines of one call, the files it leaves, and the
// record it changes and writes back.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "cloudclientsyntax.h"
#include "cryptomendata.h"
#include "push.h"
#include "scene.h"
#include "testutil.h"

namespace {

using testscene::Call;
using testscene::Copies;
using testscene::Files;
using testscene::ImageOf;
using testscene::kAfterPush;
using testscene::Scene;
using testscene::Snapshot;
using testutil::ReadFile;

TEST(Push, SuccessCopiesTheFileAndRecordsBothSidesEqual) {
  struct Case {
    const char* what;
    bool mounted;
    const char* farBefore;  // nullptr: no far copy
    const char* wantOut;    // $W harbour, $B client directory
    const char* wantLog;
  };
  const Case cases[] = {
      {"mounted, over a longer far copy", true, "older and longer",
       "\n\"my file.txt\": pushing...\n"
       "Copying \"my file.txt\" to mounted dir...\n"
       "Done.\n",
       ""},
      {"client, old far copy removed", false, "old",
       "\n\"my file.txt\": pushing...\n"
       "Removing old (if any)...\n"
       "> $B/remove-client rm my file.txt\n"
       "Uploading new...\n"
       "> $B/upload-client put $W/my file.txt\n",
       "remove-client [rm] [my file.txt]\n"
       "upload-client [put] [$W/my file.txt]\n"},
      {"client, remove fails as there is no far copy", false, nullptr,
       "\n\"my file.txt\": pushing...\n"
       "Removing old (if any)...\n"
       "> $B/remove-client rm my file.txt\n"
       "Old not found.\n"
       "Uploading new...\n"
       "> $B/upload-client put $W/my file.txt\n",
       "remove-client [rm] [my file.txt]\n"
       "upload-client [put] [$W/my file.txt]\n"},
  };
  const std::string name = "my file.txt";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Scene scene;
    Copies copies{.near = "new", .mounted = c.mounted, .isFar = c.farBefore != nullptr};
    if (c.farBefore != nullptr) copies.far = c.farBefore;
    auto record = scene.PendingRecord<CryptomenData>(name, ActionPush, copies);

    auto got = Call(Push, scene, c.mounted, name, record);

    EXPECT_EQ(got.err.Text(), "");
    EXPECT_EQ(got.out, scene.Expand(c.wantOut));
    EXPECT_EQ(scene.Log(), scene.Expand(c.wantLog));
    EXPECT_EQ(ReadFile(scene.Near(name)), "new");
    EXPECT_EQ(ReadFile(scene.Far(c.mounted, name)), "new");
    EXPECT_EQ(ImageOf(record), kAfterPush);
    EXPECT_EQ(ReadFile(scene.Cryptomen(name)), kAfterPush);
  }
}

TEST(Push, GuardFalseLeavesEverythingAlone) {
  struct Case {
    bool mounted;
    const char* wantOut;
  };
  const Case cases[] = {
      {true, "\n\"f\": pushing...\nNot near.\n"},
      {false, "\n\"f\": pushing...\nNot near.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mounted ? "mounted" : "client");
    Scene scene;
    // Both copies are there; only the record's guard counts.
    const Copies copies{.near = "near", .far = "far", .mounted = c.mounted, .isNear = false};
    auto record = scene.PendingRecord<CryptomenData>("f", ActionPush, copies);
    const std::string before = ImageOf(record);

    auto got = Call(Push, scene, c.mounted, "f", record);

    EXPECT_EQ(got.err.Text(), "");
    EXPECT_EQ(got.out, c.wantOut);
    EXPECT_EQ(ImageOf(record), before);
    EXPECT_EQ(ReadFile(scene.Cryptomen("f")), before);
    EXPECT_EQ(ReadFile(scene.Near("f")), "near");
    EXPECT_EQ(ReadFile(scene.Far(c.mounted, "f")), "far");
    EXPECT_EQ(scene.Log(), "");
  }
}

TEST(Push, MountedCopyFromAMissingFileFailsAndChangesNothing) {
  Scene scene;
  // The record claims both copies; the source of the copy is missing all the same.
  auto record = scene.PendingRecord<CryptomenData>("f", ActionPush, {.far = "kept"});
  const std::string before = ImageOf(record);

  auto got = Call(Push, scene, true, "f", record);

  EXPECT_EQ(got.err.Text(), scene.Expand("open $W/f: No such file or directory"));
  EXPECT_EQ(got.out, "\n\"f\": pushing...\nCopying \"f\" to mounted dir...\n");
  EXPECT_EQ(ReadFile(scene.Mounted("f")), "kept");
  EXPECT_EQ(ImageOf(record), before);
  EXPECT_EQ(ReadFile(scene.Cryptomen("f")), before);
}

TEST(Push, FailingUploadIsReturnedAfterTheOldFarCopyIsGone) {
  Scene scene;
  auto record = scene.PendingRecord<CryptomenData>("f", ActionPush, {.near = "new", .far = "old", .mounted = false});
  const std::string before = ImageOf(record);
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
  // The remove command has run: the record no longer claims the far copy,
  // every other byte as it was, the push still pending.
  EXPECT_EQ(ReadFile(scene.Cryptomen("f")), testscene::WithoutFarClaim(true, ActionPush));
  // Passed on as the client runner gave it.
  EXPECT_EQ(got.err.Text(), scene.Expand("run $B/upload-client: exit status 3"));
}

// The record says there is a near copy, but the file is gone: the push stops
// before the remove command, so the far copy, the only copy left, stays.
TEST(Push, ClientPushOfAMissingNearCopyKeepsTheFarCopy) {
  Scene scene;
  auto record = scene.PendingRecord<CryptomenData>("f", ActionPush, {.far = "the only copy", .mounted = false});
  const std::string before = ImageOf(record);

  auto got = Call(Push, scene, false, "f", record);

  EXPECT_EQ(got.out, "\n\"f\": pushing...\n");
  EXPECT_EQ(got.err.Text(), scene.Expand("open $W/f: No such file or directory"));
  EXPECT_EQ(scene.Log(), "");
  EXPECT_EQ(Snapshot(scene.Cloud()), (Files{{"f", "the only copy"}}));
  EXPECT_EQ(Snapshot(scene.Work()), (Files{{".f", before}}));
  EXPECT_EQ(ImageOf(record), before);
}

// A record that cannot be written: a directory where the cryptomen file
// belongs, which a client-mode push never reads; and, for a mounted push,
// which checks the record it holds before its copy, a record held for
// reading alone (immutable, or read-only by its mode), root or not.
TEST(Push, UnwritableCryptomenFileFailsAfterTheTransferWithTheRecordChanged) {
  for (bool mounted : {true, false}) {
    SCOPED_TRACE(mounted ? "mounted" : "client");
    Scene scene;
    auto record = testscene::SampleRecord<CryptomenData>(true, true, ActionPush);
    std::optional<testutil::UnwritableFile> unwritable;
    if (mounted) {
      testutil::WriteFile(scene.Cryptomen("f"), ImageOf(record));
      unwritable.emplace(scene.Cryptomen("f"));
      if (!unwritable->Failure().empty()) GTEST_SKIP() << unwritable->Failure();
    } else {
      testutil::MakeDir(scene.Cryptomen("f"));
    }
    testutil::WriteFile(scene.Near("f"), "near");
    testutil::WriteFile(scene.Far(mounted, "f"), "far");

    auto got = Call(Push, scene, mounted, "f", record);

    EXPECT_EQ(got.err.Text(), "cannot write cryptomen");
    EXPECT_EQ(ReadFile(scene.Near("f")), "near");
    EXPECT_EQ(ReadFile(scene.Far(mounted, "f")), "near");
    EXPECT_EQ(ImageOf(record), kAfterPush);
  }
}

}  // namespace
