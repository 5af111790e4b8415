// Uncloud and Annihilate in both modes: the lines of one call, the far copy,
// the harbour directory (the near copy is never touched) and the record.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "scene.h"
#include "annihilate.h"
#include "cloudclientsyntax.h"
#include "console.h"
#include "cryptomendata.h"
#include "testutil.h"
#include "uncloud.h"

namespace {

using testscene::Call;
using testscene::Files;
using testscene::ImageOf;
using testscene::kAfterUncloud;
using testscene::Scene;
using testscene::Snapshot;
using testutil::Exists;
using testutil::WriteFile;

using ActionFn = Error (*)(const CloudClientSyntax&, const std::string&, Harbour&, HarbourFile&);

// The sample record with the program's field names.
constexpr auto SampleRecord = testscene::SampleRecord<CryptomenData>;

// What the call leaves in the cryptomen file's place.
enum class Left { Unchanged, Cleared, Removed, Directory };

// The harbour directory after the call: the near copy as it was, and the
// cryptomen file as `left` says.
Files HarbourFiles(const std::string& fileName, Left left, const std::string& before) {
  Files files{{fileName, "near"}};
  switch (left) {
    case Left::Unchanged: files["." + fileName] = before; break;
    case Left::Cleared: files["." + fileName] = kAfterUncloud; break;
    case Left::Removed: break;
    case Left::Directory: files["." + fileName] = "<dir>"; break;
  }
  return files;
}

TEST(UncloudAnnihilate, EndingWithoutErrorInBothModes) {
  struct Case {
    const char* what;
    ActionFn action;
    bool mounted;
    bool isFar;
    const char* wantOut;  // $B client directory
    const char* wantLog;
    Left left;
  };
  const Case cases[] = {
      {"uncloud, mounted", Uncloud, true, true,
       "\n\"my file\": unclouding...\nRemoving \"my file\" from mounted dir...\nDone.\n", "", Left::Cleared},
      {"uncloud, client", Uncloud, false, true, "\n\"my file\": unclouding...\n> $B/remove-client rm my file\n",
       "remove-client [rm] [my file]\n", Left::Cleared},
      {"uncloud, not far, mounted", Uncloud, true, false, "\n\"my file\": unclouding...\nNot far.\n", "",
       Left::Unchanged},
      {"uncloud, not far, client", Uncloud, false, false, "\n\"my file\": unclouding...\nNot far.\n", "",
       Left::Unchanged},
      {"annihilate, mounted", Annihilate, true, true,
       "\n\"my file\": annihilating...\nRemoving \"my file\" from mounted dir...\nDone.\n", "", Left::Removed},
      {"annihilate, client", Annihilate, false, true,
       "\n\"my file\": annihilating...\n> $B/remove-client rm my file\n", "remove-client [rm] [my file]\n",
       Left::Removed},
      {"annihilate, not far, mounted", Annihilate, true, false, "\n\"my file\": annihilating...\nNot far.\n", "",
       Left::Removed},
      {"annihilate, not far, client", Annihilate, false, false, "\n\"my file\": annihilating...\nNot far.\n", "",
       Left::Removed},
  };
  const std::string name = "my file";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Scene scene;
    CryptomenData record = SampleRecord(true, c.isFar, c.action == Uncloud ? ActionUncloud : ActionAnnihilate);
    const std::string before = ImageOf(record);
    WriteFile(scene.Cryptomen(name), before);
    WriteFile(scene.Near(name), "near");
    // There even when the record says otherwise: only the record counts.
    WriteFile(scene.Far(c.mounted, name), "far");

    auto got = Call(c.action, scene, c.mounted, name, record);

    EXPECT_EQ(got.err.Text(), "");
    EXPECT_EQ(got.out, scene.Expand(c.wantOut));
    EXPECT_EQ(scene.Log(), c.wantLog);
    EXPECT_EQ(Exists(scene.Far(c.mounted, name)), !c.isFar);
    EXPECT_EQ(Snapshot(scene.Work()), HarbourFiles(name, c.left, before));
    EXPECT_EQ(ImageOf(record), c.left == Left::Cleared ? kAfterUncloud : before);
  }
}

TEST(UncloudAnnihilate, FailuresEndTheCallAfterTheirOwnLines) {
  // Every record says there is a far copy.
  enum class Far { Directory, Present, ClientFails };
  struct Case {
    const char* what;
    ActionFn action;
    bool mounted;
    Far far;
    Left cryptomenBefore;  // Unchanged: a cryptomen file; Removed: none; Directory
    const char* wantOut;   // $M mounted, $B client directory
    const char* wantErr;   // $M mounted, $B client directory
    Left left;
  };
  const Case cases[] = {
      {"uncloud, mounted, far copy is a directory", Uncloud, true, Far::Directory, Left::Unchanged,
       "\n\"f\": unclouding...\nRemoving \"f\" from mounted dir...\n", "remove $M/f: Is a directory",
       Left::Unchanged},
      {"annihilate, mounted, far copy is a directory", Annihilate, true, Far::Directory, Left::Unchanged,
       "\n\"f\": annihilating...\nRemoving \"f\" from mounted dir...\n", "remove $M/f: Is a directory",
       Left::Unchanged},
      {"uncloud, client, remove command fails", Uncloud, false, Far::ClientFails, Left::Unchanged,
       "\n\"f\": unclouding...\n> $B/remove-client rm f\n", "run $B/remove-client: exit status 5",
       Left::Unchanged},
      {"annihilate, client, remove command fails", Annihilate, false, Far::ClientFails, Left::Unchanged,
       "\n\"f\": annihilating...\n> $B/remove-client rm f\n", "run $B/remove-client: exit status 5",
       Left::Unchanged},
      {"uncloud, mounted, cryptomen file unwritable", Uncloud, true, Far::Present, Left::Directory,
       "\n\"f\": unclouding...\nRemoving \"f\" from mounted dir...\nDone.\n", "cannot write cryptomen",
       Left::Directory},
      {"uncloud, client, cryptomen file unwritable", Uncloud, false, Far::Present, Left::Directory,
       "\n\"f\": unclouding...\n> $B/remove-client rm f\n", "cannot write cryptomen", Left::Directory},
      // A record already gone is what the removal was for.
      {"annihilate, mounted, cryptomen file vanished", Annihilate, true, Far::Present, Left::Removed,
       "\n\"f\": annihilating...\nRemoving \"f\" from mounted dir...\nDone.\n", "", Left::Removed},
      {"annihilate, client, cryptomen file vanished", Annihilate, false, Far::Present, Left::Removed,
       "\n\"f\": annihilating...\n> $B/remove-client rm f\n", "", Left::Removed},
      {"annihilate, mounted, cryptomen file a directory", Annihilate, true, Far::Present, Left::Directory,
       "\n\"f\": annihilating...\nRemoving \"f\" from mounted dir...\nDone.\n", "cannot remove cryptomen",
       Left::Directory},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Scene scene;
    const bool isUncloud = c.action == Uncloud;
    CryptomenData record = SampleRecord(true, true, isUncloud ? ActionUncloud : ActionAnnihilate);
    const std::string before = ImageOf(record);
    if (c.cryptomenBefore == Left::Unchanged) WriteFile(scene.Cryptomen("f"), before);
    if (c.cryptomenBefore == Left::Directory) testutil::MakeDir(scene.Cryptomen("f"));
    WriteFile(scene.Near("f"), "near");
    if (c.far == Far::Directory) {
      testutil::MakeDir(scene.Far(c.mounted, "f"));
    } else {
      WriteFile(scene.Far(c.mounted, "f"), "far");
    }
    if (c.far == Far::ClientFails) scene.FailClient("remove-client", 5);

    auto got = Call(c.action, scene, c.mounted, "f", record);

    EXPECT_EQ(got.out, scene.Expand(c.wantOut));
    EXPECT_EQ(Snapshot(scene.Work()), HarbourFiles("f", c.left, before));
    // A far copy that was there is gone unless its removal failed.
    EXPECT_EQ(Exists(scene.Far(c.mounted, "f")), c.far != Far::Present);
    // Only a write that failed after the removal leaves the record changed.
    const bool changed = isUncloud && c.far == Far::Present;
    EXPECT_EQ(ImageOf(record), changed ? kAfterUncloud : before);
    EXPECT_EQ(got.err.Text(), scene.Expand(c.wantErr));
  }
}

// A run killed between removing the far copy and writing the record leaves
// a record that still says IsFar; the next run completes the action only
// where the mounted directory lies on a mount of its own (the tests of the
// built binary mount one). Here it is a directory on the harbour's mount:
// the bare directory of a mount that is down, whether it is empty or holds
// a dot file or a far copy pushed while the mount was down. There the far
// copy's absence tells nothing, and the removal fails with the file
// system's error (once, a directory with entries counted as the cloud).
TEST(UncloudAnnihilate, MountedFarCopyAlreadyGoneFailsOnTheHarboursMount) {
  for (ActionFn action : {Uncloud, Annihilate}) {
    for (const char* held : {"", ".dot", "g"}) {
      const bool isUncloud = action == Uncloud;
      SCOPED_TRACE(std::string(isUncloud ? "uncloud" : "annihilate") + ", mounted dir holding [" + held + "]");
      Scene scene;
      CryptomenData record = SampleRecord(true, true, isUncloud ? ActionUncloud : ActionAnnihilate);
      const std::string before = ImageOf(record);
      WriteFile(scene.Cryptomen("f"), before);
      WriteFile(scene.Near("f"), "near");
      if (*held != '\0') WriteFile(scene.Mounted(held), "far");

      auto got = Call(action, scene, true, "f", record);

      EXPECT_EQ(got.err.Text(), scene.Expand("remove $M/f: No such file or directory"));
      EXPECT_EQ(got.out, std::string("\n\"f\": ") + (isUncloud ? "unclouding" : "annihilating") +
                             "...\nRemoving \"f\" from mounted dir...\n");
      EXPECT_EQ(Snapshot(scene.Work()), HarbourFiles("f", Left::Unchanged, before));
      EXPECT_EQ(ImageOf(record), before);
    }
  }
}

// The mounted directory given as the harbour itself shows the file's own
// record: the call stops the run before its "Removing" line, and nothing
// is removed. One that holds a hard link of the near copy but no record is
// caught by the same-file guard: the far copy is the near copy, and
// removing it would lose the file.
TEST(UncloudAnnihilate, MountedDirectoryThatIsTheHarbourIsRefused) {
  for (ActionFn action : {Uncloud, Annihilate}) {
    for (bool harbourItself : {true, false}) {
      const bool isUncloud = action == Uncloud;
      SCOPED_TRACE(std::string(isUncloud ? "uncloud" : "annihilate") +
                   (harbourItself ? ", the harbour" : ", a hard link of the near copy"));
      Scene scene;
      CryptomenData record = SampleRecord(true, true, isUncloud ? ActionUncloud : ActionAnnihilate);
      const std::string before = ImageOf(record);
      WriteFile(scene.Cryptomen("f"), before);
      WriteFile(scene.Near("f"), "near");
      if (!harbourItself) {
        ASSERT_EQ(::link(scene.Near("f").c_str(), scene.Mounted("f").c_str()), 0);
      }
      const std::string mount = harbourItself ? scene.Work() : scene.Mount();
      const CloudClientSyntax noSyntax;

      Result<Harbour> harbour = Harbour::Open(scene.Work());
      ASSERT_FALSE(harbour.err);
      Result<HarbourFile> file = HarbourFile::Read(harbour.value(), "f", HarbourFile::Use::Update);
      ASSERT_FALSE(file.err);
      testutil::StdoutCapture capture;
      Error err = action(noSyntax, mount, harbour.value(), file.value());
      FlushConsole();
      const std::string out = capture.Finish();

      const std::string heading = std::string("\n\"f\": ") + (isUncloud ? "unclouding" : "annihilating") + "...\n";
      if (harbourItself) {
        EXPECT_EQ(err.Text(), scene.Expand("mounted dir $W shows harbour dir $W: same directory"));
        EXPECT_TRUE(err.StopsTheRun());
        EXPECT_EQ(out, heading);
      } else {
        EXPECT_EQ(err.Text(), scene.Expand("remove $M/f: same file as $W/f"));
        EXPECT_FALSE(err.StopsTheRun());
        EXPECT_EQ(out, heading + "Removing \"f\" from mounted dir...\n");
        EXPECT_TRUE(Exists(scene.Mounted("f")));
      }
      EXPECT_EQ(Snapshot(scene.Work()), HarbourFiles("f", Left::Unchanged, before));
    }
  }
}

// Before a removal the mounted directory is asked for the file's own
// record: the record itself (a hard link) or its bytes there, as a view of
// the harbour that the run's first look missed shows them, stop the run
// before the "Removing" line and before anything goes; a record of other
// bytes is another file, and the removal goes on, as it does where the
// record is a harbour file too, with a record of its own (its far copy
// rightly holds its bytes).
TEST(UncloudAnnihilate, AMountedDirectoryShowingTheFilesRecordStopsTheRun) {
  enum class Shown { Bytes, HardLink, OtherBytes, BytesOfARecordThatIsAFile };
  for (ActionFn action : {Uncloud, Annihilate}) {
    for (Shown shown : {Shown::Bytes, Shown::HardLink, Shown::OtherBytes, Shown::BytesOfARecordThatIsAFile}) {
      const bool isUncloud = action == Uncloud;
      static const char* const kShown[] = {"the record's bytes", "a hard link of the record", "other bytes",
                                           "the bytes of a record that is a harbour file too"};
      SCOPED_TRACE(std::string(isUncloud ? "uncloud" : "annihilate") + ", " + kShown[static_cast<int>(shown)]);
      Scene scene;
      CryptomenData record = SampleRecord(true, true, isUncloud ? ActionUncloud : ActionAnnihilate);
      const std::string before = ImageOf(record);
      WriteFile(scene.Cryptomen("f"), before);
      WriteFile(scene.Near("f"), "near");
      WriteFile(scene.Mounted("f"), "far");
      switch (shown) {
        case Shown::Bytes: WriteFile(scene.Mounted(".f"), before); break;
        case Shown::HardLink: ASSERT_EQ(::link(scene.Cryptomen("f").c_str(), scene.Mounted(".f").c_str()), 0); break;
        case Shown::OtherBytes: WriteFile(scene.Mounted(".f"), ImageOf(SampleRecord(true, true, ActionNone))); break;
        case Shown::BytesOfARecordThatIsAFile:
          WriteFile(scene.Mounted(".f"), before);
          WriteFile(scene.Cryptomen(".f"), ImageOf(SampleRecord(true, true, ActionNone)));
          break;
      }

      auto got = Call(action, scene, true, "f", record);

      const std::string heading = std::string("\n\"f\": ") + (isUncloud ? "unclouding" : "annihilating") + "...\n";
      if (shown == Shown::OtherBytes || shown == Shown::BytesOfARecordThatIsAFile) {
        EXPECT_EQ(got.err.Text(), "");
        EXPECT_EQ(got.out, heading + "Removing \"f\" from mounted dir...\nDone.\n");
        EXPECT_FALSE(Exists(scene.Mounted("f")));
        continue;
      }
      EXPECT_EQ(got.err.Text(), scene.Expand("mounted dir $M shows harbour dir $W: same directory"));
      EXPECT_TRUE(got.err.StopsTheRun());
      EXPECT_EQ(got.out, heading);
      EXPECT_TRUE(Exists(scene.Mounted("f")));
      EXPECT_EQ(Snapshot(scene.Work()), HarbourFiles("f", Left::Unchanged, before));
      EXPECT_EQ(ImageOf(record), before);
    }
  }
}

}  // namespace
