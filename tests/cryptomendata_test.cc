#include "cryptomendata.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "recordwrite.h"
#include "testutil.h"

namespace {

using testutil::ReadFile;
using testutil::SaltFrom;
using testutil::TempDir;
using testutil::WriteCryptomenData;
using testutil::WriteFile;
using Image = testutil::RecordImage;

// Every field distinct, so a field read from the wrong offset shows.
Image FullImage() {
  Image image;
  image.At(0, {7}).At(1, {1});
  // The near salt fills offsets 2 to 33 with 0x10 to 0x2F. The far salt below fills 51 to 82 with
  // 0x80 to 0x9F, so the two share no byte and a mix-up shows.
  for (unsigned char i = 0; i < 32; ++i) image.At(2 + i, {static_cast<unsigned char>(0x10 + i)});
  image.At(34, {0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});  // NearTime -2
  image.At(42, {0x01, 0x02});                                      // NearSize 513
  image.At(50, {0});
  for (unsigned char i = 0; i < 32; ++i) image.At(51 + i, {static_cast<unsigned char>(0x80 + i)});
  image.At(83, {0, 0, 0, 0, 0, 0, 0, 0x80});                       // FarTime INT64_MIN
  image.At(91, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F});  // FarSize INT64_MAX
  // The action is the last byte of the record, at offset 99.
  image.At(99, {ActionUncloud});
  return image;
}

// Must stay equal to FullImage field by field. The numbers are signed and stored lowest byte
// first, so FE followed by seven FF is -2.
CryptomenData FullRecord() {
  CryptomenData data;
  data.FormatVer = 7;
  data.IsNear = true;
  data.NearSalt = SaltFrom(0x10);
  data.NearTime = -2;
  data.NearSize = 513;
  data.IsFar = false;
  data.FarSalt = SaltFrom(0x80);
  data.FarTime = INT64_MIN;
  data.FarSize = INT64_MAX;
  data.Action = ActionUncloud;
  return data;
}

TEST(ReadCryptomenData, TakesEveryFieldFromItsOffset) {
  TempDir dir;
  WriteFile(dir / ".a", FullImage().Bytes());
  Result<CryptomenData> got = ReadCryptomenData(Place(dir / ".a"));
  ASSERT_FALSE(got.error()) << got.error().Text();
  EXPECT_EQ(got.value(), FullRecord());
}

TEST(ReadCryptomenData, EdgeValues) {
  TempDir dir;
  struct Case {
    Image image;
    CryptomenData want;
  };
  CryptomenData trueFlags;
  trueFlags.IsNear = true;
  trueFlags.IsFar = true;
  CryptomenData extremes;
  extremes.FormatVer = 255;
  extremes.NearTime = -1;
  extremes.FarSize = 513;
  extremes.Action = 7;  // unknown codes are the run's business, not the reader's
  const Case cases[] = {
      {Image().At(1, {2}).At(50, {0xFF}), trueFlags},
      {Image().At(0, {255}).Fill(34, 8, 0xFF).At(91, {0x01, 0x02}).At(99, {7}), extremes},
  };
  for (const Case& c : cases) {
    WriteFile(dir / ".a", c.image.Bytes());
    Result<CryptomenData> got = ReadCryptomenData(Place(dir / ".a"));
    ASSERT_FALSE(got.error()) << got.error().Text();
    EXPECT_EQ(got.value(), c.want);
  }
}

TEST(ReadCryptomenData, WrongSizeOrUnreadable) {
  TempDir dir;
  struct Case {
    std::string name;
    std::string error;
  };
  WriteFile(dir / ".empty", "");
  WriteFile(dir / ".99", std::string(99, '\x01'));
  WriteFile(dir / ".101", std::string(101, '\x01'));
  WriteFile(dir / ".200", std::string(200, '\x01'));
  testutil::MakeDir(dir / ".dir");
  const Case cases[] = {
      {".empty", "wrong file size"},
      {".99", "wrong file size"},
      {".101", "wrong file size"},
      {".200", "wrong file size"},
      {".missing", "cannot read data from file"},
      {".dir", "cannot read data from file"},
  };
  for (const Case& c : cases) {
    Result<CryptomenData> got = ReadCryptomenData(Place(dir / c.name));
    EXPECT_EQ(got.error().Text(), c.error) << c.name;
  }
}

TEST(ReadCryptomenData, HugeOrEndlessEntriesAreJudgedByTheirHead) {
  TempDir dir;
  // A sparse 10 GiB file costs no disk; reading it whole would cost the memory.
  std::string huge = dir / ".huge";
  WriteFile(huge, "");
  ASSERT_EQ(::truncate(huge.c_str(), 10LL << 30), 0);
  EXPECT_EQ(ReadCryptomenData(Place(huge)).error().Text(), "wrong file size");
  // Only a regular file is a record: a device, or a FIFO without a writer,
  // cannot be read, and neither hangs the run.
  EXPECT_EQ(ReadCryptomenData(Place("/dev/zero")).error().Text(), "cannot read data from file");
  std::string fifo = dir / ".fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(ReadCryptomenData(Place(fifo)).error().Text(), "cannot read data from file");

  // Nor is a link, even to a good record.
  WriteFile(dir / "outside", std::string(100, '\0'));
  ASSERT_FALSE(ReadCryptomenData(Place(dir / "outside")).error());
  ASSERT_EQ(::symlink((dir / "outside").c_str(), (dir / ".link").c_str()), 0);
  EXPECT_EQ(ReadCryptomenData(Place(dir / ".link")).error().Text(), "cannot read data from file");
}

TEST(WriteCryptomenData, WritesTheImageByteForByte) {
  TempDir dir;
  ASSERT_FALSE(WriteCryptomenData(Place(dir / ".new"), FullRecord()));
  EXPECT_EQ(ReadFile(dir / ".new"), FullImage().Bytes());

  // Over a longer file: truncated to exactly the image.
  WriteFile(dir / ".long", std::string(300, 'x'));
  ASSERT_FALSE(WriteCryptomenData(Place(dir / ".long"), FullRecord()));
  EXPECT_EQ(ReadFile(dir / ".long"), FullImage().Bytes());
}

TEST(WriteCryptomenData, TrueIsStoredAsOne) {
  TempDir dir;
  WriteFile(dir / ".a", Image().At(1, {2}).At(50, {0x80}).Bytes());
  Result<CryptomenData> read = ReadCryptomenData(Place(dir / ".a"));
  ASSERT_FALSE(read.error());
  ASSERT_FALSE(WriteCryptomenData(Place(dir / ".a"), read.value()));
  EXPECT_EQ(ReadFile(dir / ".a"), Image().At(1, {1}).At(50, {1}).Bytes());
}

TEST(WriteCryptomenData, ReadThenWriteReproducesTheFile) {
  TempDir dir;
  const std::string original = FullImage().Bytes();
  WriteFile(dir / ".a", original);
  Result<CryptomenData> read = ReadCryptomenData(Place(dir / ".a"));
  ASSERT_FALSE(read.error());
  ASSERT_FALSE(WriteCryptomenData(Place(dir / ".a"), read.value()));
  EXPECT_EQ(ReadFile(dir / ".a"), original);
}

TEST(WriteCryptomenData, NewFileHasDefaultPermissions) {
  TempDir dir;
  mode_t old = ::umask(022);
  Error err = WriteCryptomenData(Place(dir / ".a"), CryptomenData{});
  ::umask(old);
  ASSERT_FALSE(err);
  struct stat st;
  ASSERT_EQ(::stat((dir / ".a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST(WriteCryptomenData, UnwritablePathGivesTheFixedError) {
  TempDir dir;
  testutil::MakeDir(dir / ".dir");
  // A missing directory, a directory in the file's place, and a device that
  // opens but takes no bytes (the write fails with ENOSPC).
  for (const std::string& path : {dir / "missing/.a", dir / ".dir", std::string("/dev/full")}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(WriteCryptomenData(Place(path), FullRecord()).Text(), "cannot write data into file");
  }
  EXPECT_FALSE(testutil::Exists(dir / "missing"));
}

// The record is rewritten where it lies: the same inode and mode, so that
// nothing but its 100 bytes changes, and no moment without a whole record.
TEST(WriteCryptomenData, RewritesInPlaceKeepingInodeAndMode) {
  TempDir dir;
  WriteFile(dir / ".a", Image().At(99, {1}).Bytes());
  ASSERT_EQ(::chmod((dir / ".a").c_str(), 0600), 0);
  struct stat before;
  ASSERT_EQ(::stat((dir / ".a").c_str(), &before), 0);

  ASSERT_FALSE(WriteCryptomenData(Place(dir / ".a"), FullRecord()));

  struct stat after;
  ASSERT_EQ(::stat((dir / ".a").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode & 07777, 0600u);
  EXPECT_EQ(ReadFile(dir / ".a"), FullImage().Bytes());
}

}  // namespace
