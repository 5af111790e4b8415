// The far copy's removal that uncloud and annihilate share in mounted mode:
// a far copy missing where the record says there is one, and a mounted
// directory that is the harbour or shows its records, refused before
// anything goes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "annihilate.h"
#include "cloudclientsyntax.h"
#include "console.h"
#include "cryptomendata.h"
#include "scene.h"
#include "testutil.h"
#include "uncloud.h"

namespace {

using testscene::Call;
using testscene::Files;
using testscene::ImageOf;
using testscene::Scene;
using testscene::Snapshot;
using testutil::Exists;
using testutil::WriteFile;

using ActionFn = Error (*)(const CloudClientSyntax&, const std::string&, Harbour&, HarbourFile&);

// The sample record with the program's field names.
constexpr auto SampleRecord = testscene::SampleRecord<CryptomenData>;

// The harbour directory untouched: the near copy and its record as they were.
Files Untouched(const std::string& before) { return {{"f", "near"}, {".f", before}}; }

// A far copy missing where the record says IsFar proves nothing: the
// mounted directory may be the bare directory of a mount that is down,
// whether it is empty or holds a dot file or a far copy pushed while the
// mount was down. The removal fails with the file system's error, the
// record stays as read, and the file's attempts end for the run (once,
// where the directory lay on a mount of its own, the far copy counted as
// removed). Under the record a removal under way leaves (IsFar 0, the far
// side not cleared) the same absence is the removal done: the action
// finishes.
TEST(FarCopyRemoval, AMissingFarCopyCountsAsRemovedOnlyWhereItsRemovalWasUnderWay) {
  for (bool underWay : {false, true}) {
    for (ActionFn action : {Uncloud, Annihilate}) {
      for (const char* held : {"", ".dot", "g"}) {
        const bool isUncloud = action == Uncloud;
        SCOPED_TRACE(std::string(underWay ? "under way, " : "") + (isUncloud ? "uncloud" : "annihilate") +
                     ", mounted dir holding [" + held + "]");
        Scene scene;
        const uint8_t code = isUncloud ? ActionUncloud : ActionAnnihilate;
        auto record = scene.PendingRecord<CryptomenData>("f", code, {.near = "near"});
        if (underWay) {
          WriteFile(scene.Cryptomen("f"), testscene::WithoutFarClaim(true, code));
          record.IsFar = false;
          record.FarSalt = testscene::kFarSalt;
          record.FarTime = testscene::kFarTime;
          record.FarSize = testscene::kFarSize;
        }
        const std::string before = ImageOf(record);
        if (*held != '\0') WriteFile(scene.Mounted(held), "far");

        Result<Harbour> harbour = Harbour::Open(scene.Work());
        ASSERT_FALSE(harbour.error());
        Result<HarbourFile> file = HarbourFile::Read(harbour.value(), "f");
        ASSERT_FALSE(file.error());
        testutil::StdoutCapture capture;
        Error err = action(CloudClientSyntax{}, scene.Mount(), harbour.value(), file.value());
        FlushConsole();
        const std::string out = capture.Finish();

        const std::string lines = std::string("\n\"f\": ") + (isUncloud ? "unclouding" : "annihilating") +
                                  "...\nRemoving \"f\" from mounted dir...\n";
        if (underWay) {
          EXPECT_EQ(err.Text(), "");
          EXPECT_EQ(out, lines + "Done.\n");
          Files want{{"f", "near"}};
          if (isUncloud) want[".f"] = testscene::kAfterUncloud;
          EXPECT_EQ(Snapshot(scene.Work()), want);
        } else {
          EXPECT_EQ(err.Text(), scene.Expand("remove $M/f: No such file or directory"));
          EXPECT_EQ(out, lines);
          EXPECT_EQ(Snapshot(scene.Work()), Untouched(before));
          EXPECT_EQ(ImageOf(file.value().cryptomenData), before);
          EXPECT_TRUE(file.value().AttemptsOver());
        }
      }
    }
  }
}

// The mounted directory given as the harbour itself shows the file's own
// record: the call stops the run before its "Removing" line, and nothing
// is removed. One that holds a hard link of the near copy but no record is
// caught by the same-file guard: the far copy is the near copy, and
// removing it would lose the file.
TEST(FarCopyRemoval, MountedDirectoryThatIsTheHarbourIsRefused) {
  for (ActionFn action : {Uncloud, Annihilate}) {
    for (bool harbourItself : {true, false}) {
      const bool isUncloud = action == Uncloud;
      SCOPED_TRACE(std::string(isUncloud ? "uncloud" : "annihilate") +
                   (harbourItself ? ", the harbour" : ", a hard link of the near copy"));
      Scene scene;
      auto record = scene.PendingRecord<CryptomenData>("f", isUncloud ? ActionUncloud : ActionAnnihilate,
                                                       {.near = "near"});
      const std::string before = ImageOf(record);
      if (!harbourItself) {
        ASSERT_EQ(::link(scene.Near("f").c_str(), scene.Mounted("f").c_str()), 0);
      }
      const std::string mount = harbourItself ? scene.Work() : scene.Mount();
      const CloudClientSyntax noSyntax;

      Result<Harbour> harbour = Harbour::Open(scene.Work());
      ASSERT_FALSE(harbour.error());
      Result<HarbourFile> file = HarbourFile::Read(harbour.value(), "f");
      ASSERT_FALSE(file.error());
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
      EXPECT_EQ(Snapshot(scene.Work()), Untouched(before));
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
TEST(FarCopyRemoval, AMountedDirectoryShowingTheFilesRecordStopsTheRun) {
  enum class Shown { Bytes, HardLink, OtherBytes, BytesOfARecordThatIsAFile };
  for (ActionFn action : {Uncloud, Annihilate}) {
    for (Shown shown : {Shown::Bytes, Shown::HardLink, Shown::OtherBytes, Shown::BytesOfARecordThatIsAFile}) {
      const bool isUncloud = action == Uncloud;
      static const char* const kShown[] = {"the record's bytes", "a hard link of the record", "other bytes",
                                           "the bytes of a record that is a harbour file too"};
      SCOPED_TRACE(std::string(isUncloud ? "uncloud" : "annihilate") + ", " + kShown[static_cast<int>(shown)]);
      Scene scene;
      auto record = scene.PendingRecord<CryptomenData>("f", isUncloud ? ActionUncloud : ActionAnnihilate,
                                                       {.near = "near", .far = "far"});
      const std::string before = ImageOf(record);
      switch (shown) {
        case Shown::Bytes: WriteFile(scene.Mounted(".f"), before); break;
        case Shown::HardLink: ASSERT_EQ(::link(scene.Cryptomen("f").c_str(), scene.Mounted(".f").c_str()), 0); break;
        case Shown::OtherBytes: WriteFile(scene.Mounted(".f"), ImageOf(SampleRecord(true, true, ActionNone))); break;
        case Shown::BytesOfARecordThatIsAFile:
          WriteFile(scene.Mounted(".f"), before);
          scene.Pending(".f", testscene::kNone);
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
      EXPECT_EQ(Snapshot(scene.Work()), Untouched(before));
      EXPECT_EQ(ImageOf(record), before);
    }
  }
}

}  // namespace
