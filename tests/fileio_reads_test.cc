// The file system reads that the harbour run leans on: where a bounded read
// ends, which names a listing keeps, and the opens relative to a directory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "fileio.h"
#include "testutil.h"

namespace {

using testutil::MakeDir;
using testutil::ReadFile;
using testutil::TempDir;
using testutil::WriteFile;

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
      Result<std::string> got = ReadFileHead(path, c.maxBytes, wait);
      ASSERT_FALSE(got.err) << got.err.Text();
      EXPECT_EQ(got.value, bytes.substr(0, c.want)) << c.size << " bytes, at most " << c.maxBytes;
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
  for (const Case& c : cases) {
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
    Result<std::string> got = ReadFileHead(fifo, c.maxBytes, OpenWait::Blocking);
    writer.join();
    ASSERT_FALSE(got.err) << got.err.Text();
    EXPECT_EQ(got.value, c.want);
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
    for (std::string_view name : got.value) names.emplace_back(name);
    EXPECT_EQ(names, c.want) << "prefix \"" << c.prefix << "\"";
  }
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
    EXPECT_EQ(read.value, "old record");
    const std::string image = "new record";
    EXPECT_FALSE(WriteFileInPlace(harbour + "/.rec",
                                  std::span(reinterpret_cast<const unsigned char*>(image.data()), image.size())));
    EXPECT_EQ(ReadFile(moved + "/.rec"), "new record");
    EXPECT_EQ(ReadFile(harbour + "/.rec"), "impostor");
    // Further down, and a name that only begins like the directory: by path.
    EXPECT_EQ(ReadFileHead(harbour + "/sub/.rec", 101, OpenWait::NonBlocking).err.Text(),
              "open " + harbour + "/sub/.rec: No such file or directory");
    WriteFile(harbour + "2", "beside");
    EXPECT_EQ(ReadFileHead(harbour + "2", 101, OpenWait::NonBlocking).value, "beside");

    // A second scope while the first lives changes nothing.
    {
      DirectoryScope second(moved);
      EXPECT_EQ(ReadFileHead(harbour + "/.rec", 101, OpenWait::NonBlocking).value, "new record");
    }
    EXPECT_EQ(ReadFileHead(harbour + "/.rec", 101, OpenWait::NonBlocking).value, "new record");
  }
  EXPECT_EQ(ReadFileHead(harbour + "/.rec", 101, OpenWait::NonBlocking).value, "impostor");

  // A directory that cannot be opened: every path as it is.
  DirectoryScope missing(dir / "missing");
  EXPECT_EQ(ReadFileHead(harbour + "/.rec", 101, OpenWait::NonBlocking).value, "impostor");
}

}  // namespace
