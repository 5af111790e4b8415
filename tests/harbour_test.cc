// Where a harbour file's copies, record, new copies and download directory live, and the
// run's handle of the harbour.
#include "harbourfile.h"
#include "harbour.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include <string>

#include "copyfile.h"
#include "entries.h"
#include "namelist.h"
#include "scene.h"
#include "testutil.h"

namespace {

TEST(HarbourPaths, JoinedWithASlashAndNeverNormalised) {
  testutil::TempDir dir;
  Result<Harbour> harbour = Harbour::Open(dir.Path() + "/");
  ASSERT_FALSE(harbour.error());
  EXPECT_EQ(harbour.value().NearCopy("my file").Path(), dir.Path() + "//my file");
  EXPECT_EQ(harbour.value().Record(".f").Path(), dir.Path() + "//..f");
  EXPECT_EQ(harbour.value().Entry(DownloadDirName(0)).Path(), dir.Path() + "//Zurozoz-uvidur-download");
  EXPECT_EQ(MountedFarCopyPath("/m", "f"), "/m/f");
}

// A new copy's name never begins with ".", never passes 254 bytes, and
// cuts a long name at a character boundary, or at the byte limit where none
// is left (once, such a name came out as a suffix alone, a record's name).
TEST(NewCopyName, NeverADotNameNorTooLong) {
  const std::string euro = "\xE2\x82\xAC";  // three bytes of UTF-8
  std::string euros;
  for (int i = 0; i < 90; ++i) euros += euro;
  struct Case {
    std::string got;
    std::string want;
  };
  const Case cases[] = {
      {PushNewName("report", 0), "report.push-new"},
      {PullNewName("report", 0), "report.pull-new"},
      {PushNewName("report", 2), "report.push-new.2"},
      {PullNewName("report", 12), "report.pull-new.12"},
      {PullNewName(".x", 1), "_.x.pull-new.1"},
      {PullNewName("..", 0), "_...pull-new"},
      {PushNewName(std::string(250, 'n'), 0), std::string(245, 'n') + ".push-new"},
      {PullNewName(std::string(250, 'n'), 10), std::string(242, 'n') + ".pull-new.10"},
      {PullNewName(std::string(".") + std::string(250, 'n'), 0), std::string("_.") + std::string(243, 'n') + ".pull-new"},
      // 245 bytes of room: 81 whole characters, not 81 and two thirds.
      {PullNewName(euros, 0), euros.substr(0, 243) + ".pull-new"},
      {PullNewName(std::string("a") + euros, 0), std::string("a") + euros.substr(0, 243) + ".pull-new"},
      // Not UTF-8: continuation bytes from byte 1 on, as legacy encodings give.
      {PullNewName(std::string("a") + std::string(250, '\x80'), 0), std::string("a") + std::string(244, '\x80') + ".pull-new"},
      {PullNewName(std::string("a") + std::string(250, '\xBF'), 2), std::string("a") + std::string(242, '\xBF') + ".pull-new.2"},
      {PullNewName(std::string(250, '\x80'), 0), std::string(245, '\x80') + ".pull-new"},
      {PullNewName(std::string(".") + std::string(250, '\x80'), 0), std::string("_.") + std::string(243, '\x80') + ".pull-new"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want.substr(0, 20));
    EXPECT_EQ(c.got, c.want);
    EXPECT_LE(c.got.size(), 254u);
    EXPECT_NE(c.got[0], '.');
  }
}

// The download directory of a client-mode pull: a name of the program's
// own, one more each attempt, never a "." first.
TEST(DownloadDirName, TheProgramsOwnNeverADotName) {
  EXPECT_EQ(DownloadDirName(0), "Zurozoz-uvidur-download");
  EXPECT_EQ(DownloadDirName(1), "Zurozoz-uvidur-download.1");
  EXPECT_EQ(DownloadDirName(12), "Zurozoz-uvidur-download.12");
  for (int attempt : {0, 1, 99}) EXPECT_NE(DownloadDirName(attempt)[0], '.');
}

// A harbour renamed during the run is still the one directory for every
// entry: its records are read, written and removed, its near copies looked
// at, copied and moved in the directory that was opened, never in one put
// at its old path meanwhile; only messages use the path.
TEST(Harbour, EveryEntryIsReachedInTheDirectoryOpened) {
  testutil::TempDir dir;
  const std::string path = dir / "harbour";
  const std::string moved = dir / "moved";
  testutil::MakeDir(path);
  const std::string image = testscene::SampleImage(true, true, ActionPush);
  for (const char* name : {"/.f", "/.g"}) testutil::WriteFile(path + name, image);
  testutil::WriteFile(path + "/f", "near bytes");
  Result<Harbour> opened = Harbour::Open(path);
  ASSERT_FALSE(opened.error());
  Harbour& harbour = opened.value();
  ASSERT_EQ(::rename(path.c_str(), moved.c_str()), 0);
  testutil::MakeDir(path);
  testutil::WriteFile(path + "/.f", "impostor");

  EXPECT_EQ(harbour.Path(), path);
  EXPECT_EQ(harbour.Record("f").Path(), path + "/.f");
  Result<HarbourFile> read = HarbourFile::Read(harbour, "f");
  ASSERT_FALSE(read.error());
  EXPECT_EQ(read.value().cryptomenData.Action, ActionPush);
  CryptomenData done = read.value().cryptomenData;
  done.Action = ActionNone;
  EXPECT_FALSE(read.value().WriteRecord(done));
  Result<EntryKind> kind = KindOf(harbour.NearCopy("f"));
  ASSERT_FALSE(kind.error());
  EXPECT_EQ(kind.value(), EntryKind::RegularFile);
  EXPECT_FALSE(CopyFile(Place(dir / "far"), harbour.NearCopy("f")).err);
  Result<MoveOutcome> aside = MoveWithoutReplacing(harbour.NearCopy("f"), harbour.Entry("f.aside"));
  ASSERT_FALSE(aside.error());
  EXPECT_EQ(aside.value(), MoveOutcome::Moved);
  Result<bool> removed = RemoveFileIfPresent(harbour.Record("g"));
  ASSERT_FALSE(removed.error());
  EXPECT_TRUE(removed.value());
  Result<NameList> listing = ListDirectory(harbour.Itself(), ".");
  ASSERT_FALSE(listing.error());
  ASSERT_EQ(listing.value().size(), 1u);
  EXPECT_EQ(listing.value()[0], ".f");

  const std::string after = image.substr(0, 99) + std::string(1, '\0');
  EXPECT_EQ(testscene::Snapshot(moved), (testscene::Files{{".f", after}, {"f.aside", "near bytes"}}));
  EXPECT_EQ(testscene::Snapshot(path), (testscene::Files{{".f", "impostor"}}));
  EXPECT_EQ(testutil::ReadFile(dir / "far"), "near bytes");

  EXPECT_EQ(Harbour::Open(dir / "missing").error().Text(), "open " + (dir / "missing") + ": No such file or directory");
}

}  // namespace
