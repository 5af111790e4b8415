/*
 * Converts a CryptomenData to and from its fixed 100-byte image and reads one from disk. Packing
 * and unpacking step a cursor through the image with the same series of widths, so the order of
 * the calls is the layout: moving or resizing one step shifts the fields after it.
 * ReadCryptomenData fetches the bytes through ReadRecordHead and leaves the size check to
 * UnpackCryptomenData.
 */
#include "cryptomendata.h"

#include <algorithm>
#include <span>

#include "convert.h"
#include "descriptors.h"

namespace {

// Walks the image field by field, as both directions must agree on it.
class ImageCursor {
 public:
  explicit ImageCursor(std::span<uint8_t> image) : image_(image) {}

  // The widths asked for must not add up to more than the image, as subspan past the end is
  // undefined. After two calls of Next(1), Next(32) gives bytes 2 to 33.
  std::span<uint8_t> Next(size_t byteSize) {
    std::span<uint8_t> field = image_.subspan(slicePos_, byteSize);
    slicePos_ += byteSize;
    return field;
  }

 private:
  std::span<uint8_t> image_;
  size_t slicePos_ = 0;
};

void Put(std::span<uint8_t> field, const std::vector<uint8_t>& bytes) {
  std::copy(bytes.begin(), bytes.end(), field.begin());
}

void Put(std::span<uint8_t> field, const Salt& salt) { std::copy(salt.begin(), salt.end(), field.begin()); }

// The field must be 32 bytes: a shorter one would leave the tail of salt uninitialised.
Salt TakeSalt(std::span<const uint8_t> field) {
  Salt salt;
  std::copy(field.begin(), field.end(), salt.begin());
  return salt;
}

int64_t TakeInt64(std::span<const uint8_t> field) { return static_cast<int64_t>(SliceToUInt64(field)); }

using Head = std::array<char, CryptomenFileSize + 1>;

}  // namespace

Result<CryptomenData> UnpackCryptomenData(std::span<const char> read) {
  // Must come before copy_n, which takes 100 chars without looking at the size.
  if (read.size() != CryptomenFileSize) return Error("wrong file size");

  std::array<uint8_t, CryptomenFileSize> packedData;
  std::copy_n(read.begin(), CryptomenFileSize, packedData.begin());
  ImageCursor cursor(packedData);
  CryptomenData data;
  data.FormatVer = SliceToUInt8(cursor.Next(1));
  // A flag byte of 2 reads as true and is packed again as 1.
  data.IsNear = cursor.Next(1)[0] != 0;
  data.NearSalt = TakeSalt(cursor.Next(32));
  data.NearTime = TakeInt64(cursor.Next(8));
  data.NearSize = TakeInt64(cursor.Next(8));
  data.IsFar = cursor.Next(1)[0] != 0;
  data.FarSalt = TakeSalt(cursor.Next(32));
  data.FarTime = TakeInt64(cursor.Next(8));
  data.FarSize = TakeInt64(cursor.Next(8));
  data.Action = SliceToUInt8(cursor.Next(1));
  return data;
}

CryptomenImage PackCryptomenData(const CryptomenData& cryptomenData) {
  CryptomenImage packedData{};
  ImageCursor cursor(packedData);
  Put(cursor.Next(1), UInt8ToSlice(cryptomenData.FormatVer));
  cursor.Next(1)[0] = cryptomenData.IsNear ? 1 : 0;
  Put(cursor.Next(32), cryptomenData.NearSalt);
  Put(cursor.Next(8), UInt64ToSlice(static_cast<uint64_t>(cryptomenData.NearTime)));
  Put(cursor.Next(8), UInt64ToSlice(static_cast<uint64_t>(cryptomenData.NearSize)));
  cursor.Next(1)[0] = cryptomenData.IsFar ? 1 : 0;
  Put(cursor.Next(32), cryptomenData.FarSalt);
  Put(cursor.Next(8), UInt64ToSlice(static_cast<uint64_t>(cryptomenData.FarTime)));
  Put(cursor.Next(8), UInt64ToSlice(static_cast<uint64_t>(cryptomenData.FarSize)));
  Put(cursor.Next(1), UInt8ToSlice(cryptomenData.Action));
  return packedData;
}

// One byte more than a record holds tells a longer file without reading it
// whole.
Result<CryptomenData> ReadCryptomenData(const Place& record) {
  Head head;
  Result<size_t> read = ReadRecordHead(record, head, CryptomenFileSize);
  // The system's reason is dropped: a missing file and a link give the same text.
  if (read.error()) return Error(CannotReadDataFromFile);
  return UnpackCryptomenData(std::span<const char>(head.data(), read.value()));
}
