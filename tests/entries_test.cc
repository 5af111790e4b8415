// What stands at a path, looked at without guessing: removals that say
// whether there was a file, moves that never replace, whether an entry
// shows a file, mount points and empty directories, and a directory of the
// program's own, made, renamed out of and removed as a tree by its
// descriptor.
#include "entries.h"
#include "namelist.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "testutil.h"

namespace {

using testutil::Exists;
using testutil::MakeDir;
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

  EXPECT_EQ(RemoveFile(Place(dir / "photo.jpg")).Text(), "");
  EXPECT_FALSE(Exists(dir / "photo.jpg"));

  EXPECT_EQ(RemoveFile(Place(dir / "photo.jpg")).Text(),
            "remove " + (dir / "photo.jpg") + ": No such file or directory");

  EXPECT_EQ(RemoveFile(Place(dir / "folder")).Text(), "remove " + (dir / "folder") + ": Is a directory");
  EXPECT_TRUE(Exists(dir / "folder"));
}

TEST(RemoveFileIfPresent, TellsWhetherThereWasOne) {
  TempDir dir;
  WriteFile(dir / "f", "bytes");
  testutil::MakeDir(dir / "folder");

  Result<bool> removed = RemoveFileIfPresent(Place(dir / "f"));
  EXPECT_EQ(removed.error().Text(), "");
  EXPECT_TRUE(removed.value());
  Result<bool> again = RemoveFileIfPresent(Place(dir / "f"));
  EXPECT_EQ(again.error().Text(), "");
  EXPECT_FALSE(again.value());
  EXPECT_EQ(RemoveFileIfPresent(Place(dir / "folder")).error().Text(), "remove " + (dir / "folder") + ": Is a directory");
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
    Result<EntryKind> got = KindOf(Place(c.path));
    EXPECT_EQ(got.error().Text(), c.wantErr);
    if (c.wantErr.empty()) {
      EXPECT_EQ(got.value(), c.want);
    }
  }
}

// The entry itself is compared: a link as the entry is the link, a link
// as the file is both the link and what it leads to.
TEST(EntryIsFile, TheEntryItselfByDeviceAndInodeAndNeverAGuess) {
  TempDir dir;
  WriteFile(dir / "file", "bytes");
  WriteFile(dir / "other", "bytes");
  ASSERT_EQ(::link((dir / "file").c_str(), (dir / "hard").c_str()), 0);
  ASSERT_EQ(::symlink("file", (dir / "soft").c_str()), 0);
  ASSERT_EQ(::symlink("loop", (dir / "loop").c_str()), 0);
  ASSERT_EQ(::symlink("none", (dir / "dangling").c_str()), 0);
  struct Case {
    std::string entry;
    std::string file;
    bool want;
    std::string wantErr;
  };
  const Case cases[] = {
      {dir / "file", dir / "file", true, ""},
      {dir / "hard", dir / "file", true, ""},
      {dir / "file", dir / "soft", true, ""},
      {dir / "soft", dir / "soft", true, ""},
      {dir / "soft", dir / "file", false, ""},
      {dir / "loop", dir / "file", false, ""},
      {dir / "dangling", dir / "file", false, ""},
      {dir / "other", dir / "file", false, ""},
      {dir / "none", dir / "file", false, ""},
      {dir / "file", dir / "none", false, ""},
      {dir / "file", dir / "loop", false, ""},
      {dir / "file", dir / "dangling", false, ""},
      {dir / kTooLong, dir / "file", false, "stat " + (dir / kTooLong) + ": File name too long"},
      {dir / "file", dir / kTooLong, false, "stat " + (dir / kTooLong) + ": File name too long"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry + " as " + c.file);
    Result<bool> got = EntryIsFile(Place(c.entry), Place(c.file));
    EXPECT_EQ(got.error().Text(), c.wantErr);
    if (!got.error()) {
      EXPECT_EQ(got.value(), c.want);
    }
  }
}

TEST(MoveWithoutReplacing, MovesOnlyWhereNothingStands) {
  TempDir dir;
  WriteFile(dir / "from", "mine");
  WriteFile(dir / "taken", "someone else's");

  Result<MoveOutcome> taken = MoveWithoutReplacing(Place(dir / "from"), Place(dir / "taken"));
  EXPECT_EQ(taken.error().Text(), "");
  EXPECT_EQ(taken.value(), MoveOutcome::NameTaken);
  EXPECT_EQ(ReadFile(dir / "taken"), "someone else's");
  EXPECT_EQ(ReadFile(dir / "from"), "mine");

  Result<MoveOutcome> tooLong = MoveWithoutReplacing(Place(dir / "from"), Place(dir / kTooLong));
  EXPECT_EQ(tooLong.error().Text(), "");
  EXPECT_EQ(tooLong.value(), MoveOutcome::Unsupported);
  EXPECT_EQ(ReadFile(dir / "from"), "mine");

  Result<MoveOutcome> moved = MoveWithoutReplacing(Place(dir / "from"), Place(dir / "aside"));
  EXPECT_EQ(moved.error().Text(), "");
  EXPECT_EQ(moved.value(), MoveOutcome::Moved);
  EXPECT_EQ(ReadFile(dir / "aside"), "mine");
  EXPECT_FALSE(Exists(dir / "from"));

  EXPECT_EQ(MoveWithoutReplacing(Place(dir / "from"), Place(dir / "again")).error().Text(),
            "rename " + (dir / "from") + ": No such file or directory");
}

// An entry shows a file when it is that file or a regular file of its
// bytes; nothing else does, and nothing is made or changed by looking.
// A directory of the program's own: made for its user alone and held open
// at once; a taken name is told, and nothing is made there.
TEST(MakeOwnDirectory, MadeForTheUserAloneAndHeldOpenOrTheNameIsTaken) {
  TempDir dir;
  WriteFile(dir / "taken", "someone's");
  FileDescriptor held;

  Result<MadeDirectory> made = MakeOwnDirectory(Place(dir / "mine"), held);
  ASSERT_FALSE(made.error()) << made.error().Text();
  EXPECT_EQ(made.value(), MadeDirectory::Made);
  ASSERT_TRUE(held.IsOpen());
  struct stat st;
  ASSERT_EQ(::fstat(held.Get(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  FileDescriptor other;
  Result<MadeDirectory> taken = MakeOwnDirectory(Place(dir / "taken"), other);
  ASSERT_FALSE(taken.error()) << taken.error().Text();
  EXPECT_EQ(taken.value(), MadeDirectory::NameTaken);
  EXPECT_FALSE(other.IsOpen());
  EXPECT_EQ(ReadFile(dir / "taken"), "someone's");
}

// A tree removed by its descriptor takes links as links: what they lead to,
// outside the tree, stays; so does a directory of the same name put where
// the tree was, with a file in it, since only an empty directory goes by
// its name.
TEST(RemoveTree, LinksAsLinksAndNeverWhatTheyLeadTo) {
  TempDir dir;
  WriteFile(dir / "outside", "not ours");
  MakeDir(dir / "outer");
  MakeDir(dir / "outer/tree");
  FileDescriptor held;
  Result<MadeDirectory> made = MakeOwnDirectory(Place(dir / "tree"), held);
  ASSERT_FALSE(made.error());
  ASSERT_EQ(made.value(), MadeDirectory::Made);
  WriteFile(dir / "tree/file", "partial");
  MakeDir(dir / "tree/sub");
  MakeDir(dir / "tree/sub/deeper");
  ASSERT_EQ(::symlink((dir / "outside").c_str(), (dir / "tree/escape").c_str()), 0);
  ASSERT_EQ(::symlink((dir / "outer").c_str(), (dir / "tree/sub/deeper/to-a-directory").c_str()), 0);

  EXPECT_EQ(RemoveTree(Place(dir / "tree"), held.Get()).Text(), "");

  EXPECT_FALSE(Exists(dir / "tree"));
  EXPECT_EQ(ReadFile(dir / "outside"), "not ours");
  EXPECT_TRUE(Exists(dir / "outer/tree"));

  // Another directory at the name by now: its file stays, and so does it.
  FileDescriptor again;
  made = MakeOwnDirectory(Place(dir / "tree"), again);
  ASSERT_FALSE(made.error());
  ASSERT_EQ(::rename((dir / "tree").c_str(), (dir / "moved").c_str()), 0);
  MakeDir(dir / "tree");
  WriteFile(dir / "tree/theirs", "kept");
  EXPECT_NE(RemoveTree(Place(dir / "tree"), again.Get()).Text(), "");
  EXPECT_EQ(ReadFile(dir / "tree/theirs"), "kept");
}

// A rename over a file replaces it; any failure but a refusal of rights is
// the rename's error. (The refusal of a sticky directory that is another's,
// which root never meets, is pinned end to end by the client pull that
// copies in place instead.)
TEST(RenameOverIfPermitted, ReplacesOrTellsItMayNot) {
  TempDir dir;
  WriteFile(dir / "new", "new");
  WriteFile(dir / "old", "old");
  Result<RenameOutcome> renamed = RenameOverIfPermitted(Place(dir / "new"), Place(dir / "old"));
  ASSERT_FALSE(renamed.error()) << renamed.error().Text();
  EXPECT_EQ(renamed.value(), RenameOutcome::Renamed);
  EXPECT_EQ(ReadFile(dir / "old"), "new");
  EXPECT_FALSE(Exists(dir / "new"));

  Result<RenameOutcome> missing = RenameOverIfPermitted(Place(dir / "new"), Place(dir / "old"));
  EXPECT_EQ(missing.error().Text(), "rename " + (dir / "new") + ": No such file or directory");
}

TEST(ShowsFile, TheSameFileOrItsBytesOnly) {
  TempDir dir;
  const std::string record(100, 'r');
  MakeDir(dir / "harbour");
  WriteFile(dir / "harbour/.f", record);
  ASSERT_EQ(::symlink("harbour", (dir / "view").c_str()), 0);
  MakeDir(dir / "cloud");
  WriteFile(dir / "cloud/copy", record);
  WriteFile(dir / "cloud/other", std::string(100, 'o'));
  WriteFile(dir / "cloud/longer", record + "r");
  WriteFile(dir / "cloud/shorter", record.substr(1));
  ASSERT_EQ(::mkfifo((dir / "cloud/fifo").c_str(), 0644), 0);
  ASSERT_EQ(::symlink((dir / "harbour/.f").c_str(), (dir / "cloud/link").c_str()), 0);
  struct Case {
    std::string entry;
    bool want;
    std::string wantErr;
  };
  const Case cases[] = {
      {dir / "harbour/.f", true, ""},
      {dir / "view/.f", true, ""},
      {dir / "cloud/copy", true, ""},
      {dir / "cloud/other", false, ""},
      {dir / "cloud/longer", false, ""},
      {dir / "cloud/shorter", false, ""},
      {dir / "cloud/fifo", false, ""},
      {dir / "cloud/link", false, ""},
      {dir / "cloud/none", false, ""},
      {dir / ("cloud/" + kTooLong), false, "stat " + (dir / ("cloud/" + kTooLong)) + ": File name too long"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    Result<bool> got = ShowsFile(Place(c.entry), Place(dir / "harbour/.f"), record.size());
    EXPECT_EQ(got.error().Text(), c.wantErr);
    if (!got.error()) {
      EXPECT_EQ(got.value(), c.want);
    }
  }
  EXPECT_EQ(ListDirectory(Place(dir / "harbour")).value().size(), 1u);
  EXPECT_EQ(ReadFile(dir / "harbour/.f"), record);
}

}  // namespace
