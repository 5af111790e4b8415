// Annihilate in both modes: the lines of one call, the far copy, the harbour
// directory (the near copy is never touched) and the record's removal.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "annihilate.h"
#include "cloudclientsyntax.h"
#include "cryptomendata.h"
#include "scene.h"
#include "testutil.h"

namespace {

using testscene::Call;
using testscene::Copies;
using testscene::Files;
using testscene::ImageOf;
using testscene::Scene;
using testscene::Snapshot;
using testutil::Exists;

// What the call leaves in the cryptomen file's place.
enum class Left { Unchanged, Removed, Directory };

// The harbour directory after the call: the near copy as it was, and the
// cryptomen file as `left` says.
Files HarbourFiles(const std::string& fileName, Left left, const std::string& before) {
  Files files{{fileName, "near"}};
  if (left != Left::Removed) files["." + fileName] = left == Left::Unchanged ? before : "<dir>";
  return files;
}

TEST(Annihilate, EndingWithoutErrorInBothModes) {
  struct Case {
    const char* what;
    bool mounted;
    bool isFar;
    const char* wantOut;  // $B client directory
    const char* wantLog;
  };
  const Case cases[] = {
      {"mounted", true, true, "\n\"my file\": annihilating...\nRemoving \"my file\" from mounted dir...\nDone.\n",
       ""},
      {"client", false, true, "\n\"my file\": annihilating...\n> $B/remove-client rm my file\n",
       "remove-client [rm] [my file]\n"},
      {"not far, mounted", true, false, "\n\"my file\": annihilating...\nNot far.\n", ""},
      {"not far, client", false, false, "\n\"my file\": annihilating...\nNot far.\n", ""},
  };
  const std::string name = "my file";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Scene scene;
    // The far copy is there even when the record says otherwise: only the
    // record counts.
    auto record = scene.PendingRecord<CryptomenData>(
        name, ActionAnnihilate, {.near = "near", .far = "far", .mounted = c.mounted, .isFar = c.isFar});
    const std::string before = ImageOf(record);

    auto got = Call(Annihilate, scene, c.mounted, name, record);

    EXPECT_EQ(got.err.Text(), "");
    EXPECT_EQ(got.out, scene.Expand(c.wantOut));
    EXPECT_EQ(scene.Log(), c.wantLog);
    EXPECT_EQ(Exists(scene.Far(c.mounted, name)), !c.isFar);
    EXPECT_EQ(Snapshot(scene.Work()), HarbourFiles(name, Left::Removed, before));
    EXPECT_EQ(ImageOf(record), before);
  }
}

TEST(Annihilate, FailuresEndTheCallAfterTheirOwnLines) {
  // Every record says there is a far copy.
  enum class Far { Directory, Present, ClientFails };
  struct Case {
    const char* what;
    bool mounted;
    Far far;
    Left recordBefore;   // Unchanged: a cryptomen file; Removed: none; Directory
    const char* wantOut;  // $M mounted, $B client directory
    const char* wantErr;  // $M mounted, $B client directory
    Left left;
  };
  const Case cases[] = {
      {"mounted, far copy is a directory", true, Far::Directory, Left::Unchanged,
       "\n\"f\": annihilating...\nRemoving \"f\" from mounted dir...\n", "remove $M/f: Is a directory",
       Left::Unchanged},
      {"client, remove command fails", false, Far::ClientFails, Left::Unchanged,
       "\n\"f\": annihilating...\n> $B/remove-client rm f\n", "run $B/remove-client: exit status 5",
       Left::Unchanged},
      // A record already gone is what the removal was for.
      {"mounted, cryptomen file vanished", true, Far::Present, Left::Removed,
       "\n\"f\": annihilating...\nRemoving \"f\" from mounted dir...\nDone.\n", "", Left::Removed},
      {"client, cryptomen file vanished", false, Far::Present, Left::Removed,
       "\n\"f\": annihilating...\n> $B/remove-client rm f\n", "", Left::Removed},
      {"mounted, cryptomen file a directory", true, Far::Present, Left::Directory,
       "\n\"f\": annihilating...\nRemoving \"f\" from mounted dir...\nDone.\n", "cannot remove cryptomen",
       Left::Directory},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Scene scene;
    Copies copies{.near = "near", .mounted = c.mounted};
    if (c.far != Far::Directory) copies.far = "far";
    auto record = scene.PendingRecord<CryptomenData>("f", ActionAnnihilate, copies);
    const std::string before = ImageOf(record);
    if (c.recordBefore != Left::Unchanged) std::filesystem::remove(scene.Cryptomen("f"));
    if (c.recordBefore == Left::Directory) testutil::MakeDir(scene.Cryptomen("f"));
    if (c.far == Far::Directory) testutil::MakeDir(scene.Far(c.mounted, "f"));
    if (c.far == Far::ClientFails) scene.FailClient("remove-client", 5);

    auto got = Call(Annihilate, scene, c.mounted, "f", record);

    EXPECT_EQ(got.out, scene.Expand(c.wantOut));
    EXPECT_EQ(Snapshot(scene.Work()), HarbourFiles("f", c.left, before));
    // A far copy that was there is gone unless its removal failed.
    EXPECT_EQ(Exists(scene.Far(c.mounted, "f")), c.far != Far::Present);
    EXPECT_EQ(ImageOf(record), before);
    EXPECT_EQ(got.err.Text(), scene.Expand(c.wantErr));
  }
}

}  // namespace
