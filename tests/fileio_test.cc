// The file system as the program uses it: removals that say whether there
// was a file, looks that never guess, moves that never replace, and the
// probe that tells whether one directory shows another's entries.
#include "fileio.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "testutil.h"

namespace {

using testutil::Exists;
using testutil::ReadFile;
using testutil::TempDir;
using testutil::WriteFile;

// A name longer than any file system takes: looking at it fails with
// something other than "no such file".
const std::string kTooLong(300, 'x');

// File removal is the other operation of the mounted-directory channel.
TEST(RemoveFile, RemovesFilesOnlyAndNamesThePath) {
  TempDir dir;
  WriteFile(dir / "photo.jpg", "bytes");
  testutil::MakeDir(dir / "folder");

  EXPECT_EQ(RemoveFile(dir / "photo.jpg").Text(), "");
  EXPECT_FALSE(Exists(dir / "photo.jpg"));

  EXPECT_EQ(RemoveFile(dir / "photo.jpg").Text(),
            "remove " + (dir / "photo.jpg") + ": No such file or directory");

  EXPECT_EQ(RemoveFile(dir / "folder").Text(), "remove " + (dir / "folder") + ": Is a directory");
  EXPECT_TRUE(Exists(dir / "folder"));
}

TEST(RemoveFileIfPresent, TellsWhetherThereWasOne) {
  TempDir dir;
  WriteFile(dir / "f", "bytes");
  testutil::MakeDir(dir / "folder");

  Result<bool> removed = RemoveFileIfPresent(dir / "f");
  EXPECT_EQ(removed.err.Text(), "");
  EXPECT_TRUE(removed.value);
  Result<bool> again = RemoveFileIfPresent(dir / "f");
  EXPECT_EQ(again.err.Text(), "");
  EXPECT_FALSE(again.value);
  EXPECT_EQ(RemoveFileIfPresent(dir / "folder").err.Text(), "remove " + (dir / "folder") + ": Is a directory");
}

// Only "no such file" is Missing; a look that fails otherwise is an error.
TEST(KindOf, OnlyAbsenceIsMissing) {
  TempDir dir;
  WriteFile(dir / "file", "bytes");
  testutil::MakeDir(dir / "folder");
  ASSERT_EQ(::symlink("file", (dir / "link").c_str()), 0);
  struct Case {
    std::string path;
    EntryKind want;
    std::string wantErr;
  };
  const Case cases[] = {
      {dir / "file", EntryKind::RegularFile, ""},
      {dir / "folder", EntryKind::Directory, ""},
      {dir / "link", EntryKind::Other, ""},
      {dir / "none", EntryKind::Missing, ""},
      {dir / "file/below", EntryKind::Missing, "stat " + (dir / "file/below") + ": Not a directory"},
      {dir / kTooLong, EntryKind::Missing, "stat " + (dir / kTooLong) + ": File name too long"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Result<EntryKind> got = KindOf(c.path);
    EXPECT_EQ(got.err.Text(), c.wantErr);
    if (c.wantErr.empty()) {
      EXPECT_EQ(got.value, c.want);
    }
  }
}

TEST(IsSameFile, ByDeviceAndInodeAndNeverAGuess) {
  TempDir dir;
  WriteFile(dir / "file", "bytes");
  WriteFile(dir / "other", "bytes");
  ASSERT_EQ(::link((dir / "file").c_str(), (dir / "hard").c_str()), 0);
  ASSERT_EQ(::symlink("file", (dir / "soft").c_str()), 0);
  struct Case {
    std::string b;
    bool want;
    std::string wantErr;
  };
  const Case cases[] = {
      {dir / "hard", true, ""},
      {dir / "soft", true, ""},
      {dir / "other", false, ""},
      {dir / "none", false, ""},
      {dir / kTooLong, false, "stat " + (dir / kTooLong) + ": File name too long"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.b);
    Result<bool> got = IsSameFile(dir / "file", c.b);
    EXPECT_EQ(got.err.Text(), c.wantErr);
    EXPECT_EQ(got.value, c.want);
  }
}

TEST(MoveWithoutReplacing, MovesOnlyWhereNothingStands) {
  TempDir dir;
  WriteFile(dir / "from", "mine");
  WriteFile(dir / "taken", "someone else's");

  Result<MoveOutcome> taken = MoveWithoutReplacing(dir / "from", dir / "taken");
  EXPECT_EQ(taken.err.Text(), "");
  EXPECT_EQ(taken.value, MoveOutcome::NameTaken);
  EXPECT_EQ(ReadFile(dir / "taken"), "someone else's");
  EXPECT_EQ(ReadFile(dir / "from"), "mine");

  Result<MoveOutcome> tooLong = MoveWithoutReplacing(dir / "from", dir / kTooLong);
  EXPECT_EQ(tooLong.err.Text(), "");
  EXPECT_EQ(tooLong.value, MoveOutcome::Unsupported);
  EXPECT_EQ(ReadFile(dir / "from"), "mine");

  Result<MoveOutcome> moved = MoveWithoutReplacing(dir / "from", dir / "aside");
  EXPECT_EQ(moved.err.Text(), "");
  EXPECT_EQ(moved.value, MoveOutcome::Moved);
  EXPECT_EQ(ReadFile(dir / "aside"), "mine");
  EXPECT_FALSE(Exists(dir / "from"));

  EXPECT_EQ(MoveWithoutReplacing(dir / "from", dir / "again").err.Text(),
            "rename " + (dir / "from") + ": No such file or directory");
}

// The probe is made, looked for and removed: nothing of it stays.
TEST(ShowsEntriesOf, SeesTheSameDirectoryAnotherWayOnly) {
  TempDir dir;
  testutil::MakeDir(dir / "harbour");
  testutil::MakeDir(dir / "elsewhere");
  ASSERT_EQ(::symlink("harbour", (dir / "view").c_str()), 0);
  struct Case {
    std::string view;
    bool want;
  };
  const Case cases[] = {{dir / "harbour", true}, {dir / "view", true}, {dir / "elsewhere", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.view);
    Result<bool> got = ShowsEntriesOf(c.view, dir / "harbour");
    EXPECT_EQ(got.err.Text(), "");
    EXPECT_EQ(got.value, c.want);
    EXPECT_EQ(testutil::ReadFile(dir / "harbour/x"), "<missing>");
  }
  Result<NameList> left = ListDirectory(dir / "harbour");
  EXPECT_EQ(left.value.size(), 0u);

  Result<bool> cannot = ShowsEntriesOf(dir / "elsewhere", dir / "no-harbour");
  EXPECT_EQ(cannot.err.Text().rfind("create " + (dir / "no-harbour/Zurozoz-uvidur-probe."), 0), 0u)
      << cannot.err.Text();
}

}  // namespace
