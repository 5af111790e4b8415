// Uncloud in both modes: the lines of one call, the far copy, the harbour
// directory (the near copy is never touched) and the record.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "cloudclientsyntax.h"
#include "cryptomendata.h"
#include "scene.h"
#include "testutil.h"
#include "uncloud.h"

namespace {

using testscene::Call;
using testscene::Copies;
using testscene::Files;
using testscene::ImageOf;
using testscene::kAfterUncloud;
using testscene::Scene;
using testscene::Snapshot;
using testutil::Exists;

// What the call leaves in the cryptomen file's place.
enum class Left { Unchanged, Cleared, Directory };

// The harbour directory after the call: the near copy as it was, and the
// cryptomen file as `left` says.
Files HarbourFiles(const std::string& fileName, Left left, const std::string& before) {
  const std::string record = left == Left::Unchanged ? before : left == Left::Cleared ? kAfterUncloud : "<dir>";
  return {{fileName, "near"}, {"." + fileName, record}};
}

TEST(Uncloud, EndingWithoutErrorInBothModes) {
  struct Case {
    const char* what;
    bool mounted;
    bool isFar;
    const char* wantOut;  // $B client directory
    const char* wantLog;
    Left left;
  };
  const Case cases[] = {
      {"mounted", true, true, "\n\"my file\": unclouding...\nRemoving \"my file\" from mounted dir...\nDone.\n", "",
       Left::Cleared},
      {"client", false, true, "\n\"my file\": unclouding...\n> $B/remove-client rm my file\n",
       "remove-client [rm] [my file]\n", Left::Cleared},
      {"not far, mounted", true, false, "\n\"my file\": unclouding...\nNot far.\n", "", Left::Unchanged},
      {"not far, client", false, false, "\n\"my file\": unclouding...\nNot far.\n", "", Left::Unchanged},
  };
  const std::string name = "my file";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Scene scene;
    // The far copy is there even when the record says otherwise: only the
    // record counts.
    auto record = scene.PendingRecord<CryptomenData>(
        name, ActionUncloud, {.near = "near", .far = "far", .mounted = c.mounted, .isFar = c.isFar});
    const std::string before = ImageOf(record);

    auto got = Call(Uncloud, scene, c.mounted, name, record);

    EXPECT_EQ(got.err.Text(), "");
    EXPECT_EQ(got.out, scene.Expand(c.wantOut));
    EXPECT_EQ(scene.Log(), c.wantLog);
    EXPECT_EQ(Exists(scene.Far(c.mounted, name)), !c.isFar);
    EXPECT_EQ(Snapshot(scene.Work()), HarbourFiles(name, c.left, before));
    EXPECT_EQ(ImageOf(record), c.left == Left::Cleared ? kAfterUncloud : before);
  }
}

TEST(Uncloud, FailuresEndTheCallAfterTheirOwnLines) {
  // Every record says there is a far copy.
  enum class Far { Directory, Present, ClientFails };
  struct Case {
    const char* what;
    bool mounted;
    Far far;
    bool recordADirectory;  // else a cryptomen file
    const char* wantOut;    // $M mounted, $B client directory
    const char* wantErr;    // $M mounted, $B client directory
  };
  const Case cases[] = {
      {"mounted, far copy is a directory", true, Far::Directory, false,
       "\n\"f\": unclouding...\nRemoving \"f\" from mounted dir...\n", "remove $M/f: Is a directory"},
      {"client, remove command fails", false, Far::ClientFails, false,
       "\n\"f\": unclouding...\n> $B/remove-client rm f\n", "run $B/remove-client: exit status 5"},
      {"mounted, cryptomen file unwritable", true, Far::Present, true,
       "\n\"f\": unclouding...\nRemoving \"f\" from mounted dir...\nDone.\n", "cannot write cryptomen"},
      {"client, cryptomen file unwritable", false, Far::Present, true,
       "\n\"f\": unclouding...\n> $B/remove-client rm f\n", "cannot write cryptomen"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Scene scene;
    Copies copies{.near = "near", .mounted = c.mounted};
    if (c.far != Far::Directory) copies.far = "far";
    auto record = scene.PendingRecord<CryptomenData>("f", ActionUncloud, copies);
    const std::string before = ImageOf(record);
    if (c.recordADirectory) {
      std::filesystem::remove(scene.Cryptomen("f"));
      testutil::MakeDir(scene.Cryptomen("f"));
    }
    if (c.far == Far::Directory) testutil::MakeDir(scene.Far(c.mounted, "f"));
    if (c.far == Far::ClientFails) scene.FailClient("remove-client", 5);

    auto got = Call(Uncloud, scene, c.mounted, "f", record);

    EXPECT_EQ(got.out, scene.Expand(c.wantOut));
    EXPECT_EQ(Snapshot(scene.Work()), HarbourFiles("f", c.recordADirectory ? Left::Directory : Left::Unchanged, before));
    // A far copy that was there is gone unless its removal failed.
    EXPECT_EQ(Exists(scene.Far(c.mounted, "f")), c.far != Far::Present);
    // Only a write that failed after the removal leaves the record changed.
    EXPECT_EQ(ImageOf(record), c.far == Far::Present ? kAfterUncloud : before);
    EXPECT_EQ(got.err.Text(), scene.Expand(c.wantErr));
  }
}

}  // namespace
