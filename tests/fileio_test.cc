// The file system as the program uses it: removals that say whether there
// was a file, looks that never guess, moves that never replace, whether an
// entry shows a file, mount points and empty directories, where a bounded
// read ends, which names a listing keeps, and the opens relative to a
// directory.
#include "fileio.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/wait.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "testutil.h"

namespace {

using testutil::Exists;
using testutil::MakeDir;
using testutil::ReadFile;
using testutil::TempDir;
using testutil::WriteFile;

// Both forms of the bounded read, which must agree: the one that grows a
// string and the one into a buffer of the caller's.
Result<std::string> ReadHead(const std::string& path, size_t maxBytes, OpenWait wait) {
  Result<std::string> grown = ReadFileHead(path, maxBytes, wait);
  std::vector<char> buffer(maxBytes);
  Result<size_t> into = ReadFileHead(path, buffer, wait);
  EXPECT_EQ(grown.err.Text(), into.err.Text()) << path;
  if (!into.err) {
    EXPECT_EQ(std::string(buffer.data(), into.value()), grown.value()) << path;
  }
  return grown;
}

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
  EXPECT_TRUE(removed.value());
  Result<bool> again = RemoveFileIfPresent(dir / "f");
  EXPECT_EQ(again.err.Text(), "");
  EXPECT_FALSE(again.value());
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
    Result<bool> got = EntryIsFile(c.entry, c.file);
    EXPECT_EQ(got.err.Text(), c.wantErr);
    if (!got.err) {
      EXPECT_EQ(got.value(), c.want);
    }
  }
}

TEST(MoveWithoutReplacing, MovesOnlyWhereNothingStands) {
  TempDir dir;
  WriteFile(dir / "from", "mine");
  WriteFile(dir / "taken", "someone else's");

  Result<MoveOutcome> taken = MoveWithoutReplacing(dir / "from", dir / "taken");
  EXPECT_EQ(taken.err.Text(), "");
  EXPECT_EQ(taken.value(), MoveOutcome::NameTaken);
  EXPECT_EQ(ReadFile(dir / "taken"), "someone else's");
  EXPECT_EQ(ReadFile(dir / "from"), "mine");

  Result<MoveOutcome> tooLong = MoveWithoutReplacing(dir / "from", dir / kTooLong);
  EXPECT_EQ(tooLong.err.Text(), "");
  EXPECT_EQ(tooLong.value(), MoveOutcome::Unsupported);
  EXPECT_EQ(ReadFile(dir / "from"), "mine");

  Result<MoveOutcome> moved = MoveWithoutReplacing(dir / "from", dir / "aside");
  EXPECT_EQ(moved.err.Text(), "");
  EXPECT_EQ(moved.value(), MoveOutcome::Moved);
  EXPECT_EQ(ReadFile(dir / "aside"), "mine");
  EXPECT_FALSE(Exists(dir / "from"));

  EXPECT_EQ(MoveWithoutReplacing(dir / "from", dir / "again").err.Text(),
            "rename " + (dir / "from") + ": No such file or directory");
}

// An entry shows a file when it is that file or a regular file of its
// bytes; nothing else does, and nothing is made or changed by looking.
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
    Result<bool> got = ShowsFile(c.entry, dir / "harbour/.f", record.size());
    EXPECT_EQ(got.err.Text(), c.wantErr);
    if (!got.err) {
      EXPECT_EQ(got.value(), c.want);
    }
  }
  EXPECT_EQ(ListDirectory(dir / "harbour").value().size(), 1u);
  EXPECT_EQ(ReadFile(dir / "harbour/.f"), record);
}

TEST(IsMountPoint, AnotherDeviceThanItsParent) {
  TempDir dir;
  struct Case {
    std::string path;
    bool want;
    std::string wantErr;
  };
  const Case cases[] = {
      {dir.Path(), false, ""},
      {"/proc", true, ""},
      {dir / "none", false, "stat " + (dir / "none") + ": No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Result<bool> got = IsMountPoint(c.path);
    EXPECT_EQ(got.err.Text(), c.wantErr);
    if (!got.err) {
      EXPECT_EQ(got.value(), c.want);
    }
  }
}

TEST(IsEmptyDirectory, NoEntryButDotAndDotDot) {
  TempDir dir;
  MakeDir(dir / "empty");
  MakeDir(dir / "file");
  WriteFile(dir / "file/.hidden", "");
  MakeDir(dir / "subdir");
  MakeDir(dir / "subdir/inner");
  struct Case {
    std::string path;
    bool want;
    std::string wantErr;
  };
  const Case cases[] = {
      {dir / "empty", true, ""},
      {dir / "file", false, ""},
      {dir / "subdir", false, ""},
      {dir / "none", false, "opendir " + (dir / "none") + ": No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Result<bool> got = IsEmptyDirectory(c.path);
    EXPECT_EQ(got.err.Text(), c.wantErr);
    if (!got.err) {
      EXPECT_EQ(got.value(), c.want);
    }
  }
}

TEST(ReadFileHead, ARegularFileIsReadToItsEndOrTheBound) {
  TempDir dir;
  struct Case {
    size_t size;
    size_t maxBytes;
    size_t want;
  };
  const Case cases[] = {
      {0, 101, 0},         {1, 101, 1},         {100, 101, 100},   {101, 101, 101},
      {300, 101, 101},     {4096, 8192, 4096},  {5000, 8192, 5000},  // past the first chunk
      {20000, 8192, 8192}, {9000, 1 << 20, 9000},
  };
  for (const Case& c : cases) {
    std::string bytes;
    for (size_t i = 0; i < c.size; ++i) bytes += static_cast<char>('a' + i % 26);
    const std::string path = dir / "f" + std::to_string(c.size);
    WriteFile(path, bytes);
    for (OpenWait wait : {OpenWait::NonBlocking, OpenWait::Blocking}) {
      Result<std::string> got = ReadHead(path, c.maxBytes, wait);
      ASSERT_FALSE(got.err) << got.err.Text();
      EXPECT_EQ(got.value(), bytes.substr(0, c.want)) << c.size << " bytes, at most " << c.maxBytes;
    }
  }
}

// A pipe's short read is only what has come so far: the read goes on to the
// writer's end, or to the bound.
TEST(ReadFileHead, APipeIsReadOnPastItsShortReads) {
  TempDir dir;
  struct Case {
    std::vector<std::string> pieces;  // written one at a time, a moment apart
    size_t maxBytes;
    std::string want;
  };
  const Case cases[] = {
      {{"first part,", " second part"}, 101, "first part, second part"},
      {{std::string(60, 'a'), std::string(60, 'b')}, 101, std::string(60, 'a') + std::string(41, 'b')},
      {{"one"}, 101, "one"},
  };
  // A reader that stops early must fail the case, not end the test by
  // SIGPIPE in the writer.
  const auto oldPipeHandler = std::signal(SIGPIPE, SIG_IGN);
  for (bool intoBuffer : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(intoBuffer ? "into a buffer" : "grown");
      const std::string fifo = dir / "fifo";
      ::unlink(fifo.c_str());
      ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
      std::thread writer([&] {
        int fd = ::open(fifo.c_str(), O_WRONLY);
        if (fd < 0) return;
        for (const std::string& piece : c.pieces) {
          if (::write(fd, piece.data(), piece.size()) < 0) break;
          ::usleep(50000);
        }
        ::close(fd);
      });
      // Blocking, as a syntax file given as a pipe is read: the open waits
      // for the writer.
      std::vector<char> buffer(c.maxBytes);
      Result<std::string> got{{}, Error()};
      if (intoBuffer) {
        Result<size_t> into = ReadFileHead(fifo, buffer, OpenWait::Blocking);
        got = {std::string(buffer.data(), into.value()), into.err};
      } else {
        got = ReadFileHead(fifo, c.maxBytes, OpenWait::Blocking);
      }
      writer.join();
      ASSERT_FALSE(got.err) << got.err.Text();
      EXPECT_EQ(got.value(), c.want);
    }
  }
  std::signal(SIGPIPE, oldPipeHandler);
}

TEST(ListDirectory, KeepsTheNamesWithThePrefixSortedAsBytes) {
  TempDir dir;
  for (const char* name : {"b", ".b", "a", ".a", "...", ".\xc3\xa9", ".Z", "x.y", "..x"}) WriteFile(dir / name, "");
  MakeDir(dir / ".dir");
  struct Case {
    std::string prefix;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"", {"...", "..x", ".Z", ".a", ".b", ".dir", ".\xc3\xa9", "a", "b", "x.y"}},
      {".", {"...", "..x", ".Z", ".a", ".b", ".dir", ".\xc3\xa9"}},
      {"..", {"...", "..x"}},
      {"x", {"x.y"}},
      {"none", {}},
  };
  for (const Case& c : cases) {
    Result<NameList> got = ListDirectory(dir.Path(), c.prefix);
    ASSERT_FALSE(got.err) << got.err.Text();
    std::vector<std::string> names;
    for (std::string_view name : got.value()) names.emplace_back(name);
    EXPECT_EQ(names, c.want) << "prefix \"" << c.prefix << "\"";
  }
}

// The sort decides most comparisons on each name's first eight bytes: names
// that share them, names shorter than eight bytes that begin other names,
// and bytes above 0x7f in those eight must still come out in byte order.
TEST(NameList, SortsAsBytesWhereverTheNamesDiffer) {
  std::mt19937 random(20261216);
  const std::string stems[] = {"", ".", ".photo-0", ".photo-00", "\xc3\xa9t\xc3\xa9", ".\x7f\x80\xff"};
  const char alphabet[] = {'0', '1', 'a', 'A', '.', '-', '\x7f', '\x80', '\xc3', '\xff'};
  std::vector<std::string> names;
  NameList list;
  for (int i = 0; i < 3000; ++i) {
    std::string name = stems[random() % std::size(stems)];
    size_t extra = random() % 12;
    if (name.empty() && extra == 0) extra = 1;
    for (size_t k = 0; k < extra; ++k) name += alphabet[random() % std::size(alphabet)];
    names.push_back(name);
    ASSERT_TRUE(list.Add(name));
  }
  list.Sort();
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
      return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
    });
  });
  ASSERT_EQ(list.size(), names.size());
  for (size_t i = 0; i < names.size(); ++i) ASSERT_EQ(list[i], names[i]) << "at " << i;
}

// Reading a record is the program's bookkeeping: the record's access time
// stays as it was, also where the mount would otherwise update it (an
// access time older than the last change).
TEST(ReadFileHead, LeavesTheAccessTimeAsItWas) {
  TempDir dir;
  const std::string path = dir / ".rec";
  WriteFile(path, "record");
  const struct timespec times[2] = {{1000000000, 0}, {1500000000, 0}};  // accessed before the last change
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  std::vector<char> buffer(101);
  ASSERT_FALSE(ReadFileHead(path, buffer, OpenWait::NonBlocking).err);
  ASSERT_FALSE(ReadFileHead(path, 101, OpenWait::NonBlocking).err);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_atim.tv_sec, 1000000000);
}

// Only a file's owner may leave its access time alone; anyone else who may
// read the file still reads it.
TEST(ReadFileHead, ReadsAFileOfAnotherOwner) {
  TempDir dir;
  const std::string path = dir / ".rec";
  WriteFile(path, "record of another");
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  ASSERT_EQ(::chmod(dir.Path().c_str(), 0755), 0);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Run as a user who does not own the file: nobody when we are root, else
  // ourselves on a file of root's.
  const std::string target = ::geteuid() == 0 ? path : "/etc/passwd";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
    std::vector<char> buffer(101);
    Result<size_t> into = ReadFileHead(target, buffer, OpenWait::NonBlocking);
    Result<std::string> grown = ReadFileHead(target, 101, OpenWait::NonBlocking);
    ::_exit(into.err || grown.err || into.value() == 0 || grown.value().empty() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// While the scope lives, a file directly in its directory is reached
// through the directory held open, wherever the directory has gone since;
// a file further down, and any file once the scope is gone, by its path.
TEST(DirectoryScope, OpensFilesDirectlyInItsDirectoryThroughTheDirectoryHeldOpen) {
  TempDir dir;
  const std::string harbour = dir / "harbour";
  const std::string moved = dir / "moved";
  MakeDir(harbour);
  MakeDir(harbour + "/sub");
  WriteFile(harbour + "/.rec", "old record");
  WriteFile(harbour + "/sub/.rec", "below");
  {
    DirectoryScope scope(harbour);
    ASSERT_EQ(::rename(harbour.c_str(), moved.c_str()), 0);
    // A new directory at the old path, with a record of its own.
    MakeDir(harbour);
    WriteFile(harbour + "/.rec", "impostor");

    Result<std::string> read = ReadFileHead(harbour + "/.rec", 101, OpenWait::NonBlocking);
    EXPECT_FALSE(read.err);
    EXPECT_EQ(read.value(), "old record");
    const std::string image = "new record";
    EXPECT_FALSE(WriteFileInPlace(harbour + "/.rec",
                                  std::span(reinterpret_cast<const unsigned char*>(image.data()), image.size())));
    EXPECT_EQ(ReadFile(moved + "/.rec"), "new record");
    EXPECT_EQ(ReadFile(harbour + "/.rec"), "impostor");
    // Further down, and a name that only begins like the directory: by path.
    EXPECT_EQ(ReadFileHead(harbour + "/sub/.rec", 101, OpenWait::NonBlocking).err.Text(),
              "open " + harbour + "/sub/.rec: No such file or directory");
    WriteFile(harbour + "2", "beside");
    EXPECT_EQ(ReadFileHead(harbour + "2", 101, OpenWait::NonBlocking).value(), "beside");

    // A second scope while the first lives changes nothing.
    {
      DirectoryScope second(moved);
      EXPECT_EQ(ReadFileHead(harbour + "/.rec", 101, OpenWait::NonBlocking).value(), "new record");
    }
    EXPECT_EQ(ReadFileHead(harbour + "/.rec", 101, OpenWait::NonBlocking).value(), "new record");
  }
  EXPECT_EQ(ReadFileHead(harbour + "/.rec", 101, OpenWait::NonBlocking).value(), "impostor");

  // A directory that cannot be opened: every path as it is.
  DirectoryScope missing(dir / "missing");
  EXPECT_EQ(ReadFileHead(harbour + "/.rec", 101, OpenWait::NonBlocking).value(), "impostor");
}

// A flush succeeds on a file, counts as done on what cannot be flushed by
// its nature (a pipe: EINVAL), and fails on a descriptor that is not open.
TEST(FlushFile, FlushesFilesPassesOverPipesAndReportsRealFailures) {
  TempDir dir;
  const int file = ::open((dir / "f").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(file, 0);
  ASSERT_EQ(::write(file, "x", 1), 1);
  EXPECT_EQ(FlushFile(file), 0);
  ::close(file);

  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  EXPECT_EQ(FlushFile(pipeFds[1]), 0);
  ::close(pipeFds[0]);
  ::close(pipeFds[1]);

  EXPECT_EQ(FlushFile(pipeFds[1]), EBADF);
}

}  // namespace
