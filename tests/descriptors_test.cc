// Open files: where a bounded read ends (a regular file, a pipe), access
// times left alone, the opens relative to a directory held open, and the
// flush.
#include "descriptors.h"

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

#include "recordwrite.h"
#include "testutil.h"

namespace {

using testutil::MakeDir;
using testutil::ReadFile;
using testutil::TempDir;
using testutil::WriteFile;
using testutil::WriteFileInPlace;

// Both forms of the bounded read, which must agree: the one that grows a
// string and the one into a buffer of the caller's.
Result<std::string> ReadHead(const std::string& path, size_t maxBytes, OpenWait wait) {
  Result<std::string> grown = ReadFileHead(Place(path), maxBytes, wait);
  std::vector<char> buffer(maxBytes);
  Result<size_t> into = ReadFileHead(Place(path), buffer, wait);
  EXPECT_EQ(grown.error().Text(), into.error().Text()) << path;
  if (!into.error()) {
    EXPECT_EQ(std::string(buffer.data(), into.value()), grown.value()) << path;
  }
  return grown;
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
      ASSERT_FALSE(got.error()) << got.error().Text();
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
      Result<std::string> got = std::string();
      if (intoBuffer) {
        Result<size_t> into = ReadFileHead(Place(fifo), buffer, OpenWait::Blocking);
        got = into.error() ? Result<std::string>(into.error()) : std::string(buffer.data(), into.value());
      } else {
        got = ReadFileHead(Place(fifo), c.maxBytes, OpenWait::Blocking);
      }
      writer.join();
      ASSERT_FALSE(got.error()) << got.error().Text();
      EXPECT_EQ(got.value(), c.want);
    }
  }
  std::signal(SIGPIPE, oldPipeHandler);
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
  ASSERT_FALSE(ReadFileHead(Place(path), buffer, OpenWait::NonBlocking).error());
  ASSERT_FALSE(ReadFileHead(Place(path), 101, OpenWait::NonBlocking).error());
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
    Result<size_t> into = ReadFileHead(Place(target), buffer, OpenWait::NonBlocking);
    Result<std::string> grown = ReadFileHead(Place(target), 101, OpenWait::NonBlocking);
    ::_exit(into.error() || grown.error() || into.value() == 0 || grown.value().empty() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A Place in a directory is reached through the directory's descriptor,
// wherever the directory has gone since it was opened; its path is only
// for messages. A Place made from a path is the path as it stands.
TEST(Place, InADirectoryIsReachedThroughTheDirectoryHeldOpen) {
  TempDir dir;
  const std::string harbour = dir / "harbour";
  const std::string moved = dir / "moved";
  MakeDir(harbour);
  WriteFile(harbour + "/.rec", "old record");
  Result<int> opened = OpenDirectoryHandle(harbour);
  ASSERT_FALSE(opened.error());
  FileDescriptor held(opened.value());
  ASSERT_EQ(::rename(harbour.c_str(), moved.c_str()), 0);
  // A new directory at the old path, with a record of its own.
  MakeDir(harbour);
  WriteFile(harbour + "/.rec", "impostor");

  const Place record = Place::InDirectory(held.Get(), &harbour, ".rec");
  EXPECT_EQ(record.Path(), harbour + "/.rec");
  Result<std::string> read = ReadFileHead(record, 101, OpenWait::NonBlocking);
  ASSERT_FALSE(read.error());
  EXPECT_EQ(read.value(), "old record");
  const std::string image = "new record";
  EXPECT_FALSE(WriteFileInPlace(record, std::span(reinterpret_cast<const unsigned char*>(image.data()), image.size())));
  EXPECT_EQ(ReadFile(moved + "/.rec"), "new record");
  EXPECT_EQ(ReadFile(harbour + "/.rec"), "impostor");
  EXPECT_EQ(ReadFileHead(Place(harbour + "/.rec"), 101, OpenWait::NonBlocking).value(), "impostor");
  // Errors name the path the directory was opened as.
  EXPECT_EQ(ReadFileHead(Place::InDirectory(held.Get(), &harbour, "gone"), 101, OpenWait::NonBlocking).error().Text(),
            "open " + harbour + "/gone: No such file or directory");

  EXPECT_EQ(OpenDirectoryHandle(dir / "missing").error().Text(),
            "open " + (dir / "missing") + ": No such file or directory");
}

// A record read for update stays open: for reading and writing where the
// system allows it, else for reading alone. A FIFO without a writer is no
// record, and nothing waits.
TEST(ReadRecordHeadForUpdate, KeepsTheFileOpenForWritingWhereTheSystemAllows) {
  TempDir dir;
  const std::string path = dir / ".rec";
  WriteFile(path, "0123456789");
  std::vector<char> buffer(11);
  FileDescriptor kept;
  bool writable = false;
  Result<size_t> read = ReadRecordHeadForUpdate(Place(path), buffer, 10, kept, writable);
  ASSERT_FALSE(read.error());
  EXPECT_EQ(std::string(buffer.data(), read.value()), "0123456789");
  ASSERT_TRUE(kept.IsOpen());
  EXPECT_TRUE(writable);

  // Written over in place through it, and read again from its start.
  const std::string image = "abcdefghij";
  EXPECT_FALSE(WriteOver(kept.Get(), Place(path), std::span(reinterpret_cast<const unsigned char*>(image.data()), 10)));
  Result<size_t> again = ReadOpenFileHead(kept.Get(), Place(path), buffer);
  ASSERT_FALSE(again.error());
  EXPECT_EQ(std::string(buffer.data(), again.value()), image);
  EXPECT_EQ(ReadFile(path), image);

  // Read-only to the reader (nobody, when we are root, who may write
  // anything): read all the same, kept for reading alone.
  ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
  ASSERT_EQ(::chmod(dir.Path().c_str(), 0755), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
    FileDescriptor readOnlyKept;
    bool canWrite = true;
    Result<size_t> readOnly = ReadRecordHeadForUpdate(Place(path), buffer, 10, readOnlyKept, canWrite);
    ::_exit(!readOnly.error() && readOnly.value() == 10 && readOnlyKept.IsOpen() && !canWrite ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  // A FIFO without a writer is refused as no record (it reads as empty to
  // a plain read), and neither call waits.
  const std::string fifo = dir / ".fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  Result<size_t> fromFifo = ReadRecordHeadForUpdate(Place(fifo), buffer, 10, kept, writable);
  EXPECT_EQ(fromFifo.error().Text(), "read " + fifo + ": Illegal seek");
  EXPECT_FALSE(kept.IsOpen());
  Result<size_t> plain = ReadFileHead(Place(fifo), buffer, OpenWait::NonBlocking);
  ASSERT_FALSE(plain.error());
  EXPECT_EQ(plain.value(), 0u);
}

// A record is never read through a link, whether it is opened for update
// or only read, and a device gives the record reader no bytes to judge:
// each is refused. A regular file of other than the record's size is read
// as it is.
TEST(ReadRecordHead, RefusesLinksAndAnythingButARegularFile) {
  TempDir dir;
  const std::string outside = dir / "outside";
  WriteFile(outside, "0123456789");
  const std::string link = dir / ".link";
  ASSERT_EQ(::symlink(outside.c_str(), link.c_str()), 0);
  std::vector<char> buffer(11);
  struct Case {
    std::string path;
    std::string error;  // "" for a read
  };
  const Case cases[] = {
      {link, "open " + link + ": Too many levels of symbolic links"},
      {"/dev/zero", "read /dev/zero: Invalid argument"},
      {"/dev/null", "read /dev/null: Invalid argument"},
      {outside, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Result<size_t> read = ReadRecordHead(Place(c.path), buffer, 10);
    EXPECT_EQ(read.error().Text(), c.error);
    FileDescriptor kept;
    bool writable = false;
    Result<size_t> held = ReadRecordHeadForUpdate(Place(c.path), buffer, 10, kept, writable);
    EXPECT_EQ(held.error().Text(), c.error);
    EXPECT_EQ(kept.IsOpen(), c.error.empty());
  }
  WriteFile(dir / "short", "01234");
  Result<size_t> shorter = ReadRecordHead(Place(dir / "short"), buffer, 10);
  ASSERT_FALSE(shorter.error());
  EXPECT_EQ(shorter.value(), 5u);
  EXPECT_EQ(ReadFile(outside), "0123456789");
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
