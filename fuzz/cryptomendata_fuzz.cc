// ReadCryptomenData on a file of arbitrary bytes, and the write-back of what
// it read. A 100-byte file must be read field by field as laid out below and
// written back byte for byte, but for the two flags, which come back as 0 or
// 1; a file of any other length is "wrong file size" with the all-zero record.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "cryptomendata.h"
#include "fuzzutil.h"

namespace {

// The layout, written out again here rather than taken from the reader.
constexpr size_t kFormatVer = 0, kIsNear = 1, kNearSalt = 2, kNearTime = 34, kNearSize = 42, kIsFar = 50,
                 kFarSalt = 51, kFarTime = 83, kFarSize = 91, kAction = 99;

int64_t Int64At(const uint8_t* data, size_t offset) {
  uint64_t value = 0;
  for (size_t i = 8; i-- > 0;) value = (value << 8) | data[offset + i];
  return static_cast<int64_t>(value);
}

bool SaltAt(const Salt& salt, const uint8_t* data, size_t offset) {
  return std::equal(salt.begin(), salt.end(), data + offset);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string inPath = fuzzutil::ScratchPath("a");
  const std::string outPath = fuzzutil::ScratchPath("b");
  fuzzutil::WriteWhole(inPath, data, size);
  Result<CryptomenData> got = ReadCryptomenData(Place(inPath));

  if (size != CryptomenFileSize) {
    FUZZ_CHECK(got.error().Text() == "wrong file size");
    return 0;
  }

  FUZZ_CHECK(!got.error());
  const CryptomenData& r = got.value();
  FUZZ_CHECK(r.FormatVer == data[kFormatVer]);
  FUZZ_CHECK(r.IsNear == (data[kIsNear] != 0));
  FUZZ_CHECK(SaltAt(r.NearSalt, data, kNearSalt));
  FUZZ_CHECK(r.NearTime == Int64At(data, kNearTime));
  FUZZ_CHECK(r.NearSize == Int64At(data, kNearSize));
  FUZZ_CHECK(r.IsFar == (data[kIsFar] != 0));
  FUZZ_CHECK(SaltAt(r.FarSalt, data, kFarSalt));
  FUZZ_CHECK(r.FarTime == Int64At(data, kFarTime));
  FUZZ_CHECK(r.FarSize == Int64At(data, kFarSize));
  FUZZ_CHECK(r.Action == data[kAction]);

  // The write-back replaces whatever the output file held before.
  const CryptomenImage image = PackCryptomenData(r);
  fuzzutil::WriteWhole(outPath, image.data(), image.size());
  std::string want(reinterpret_cast<const char*>(data), size);
  want[kIsNear] = data[kIsNear] != 0 ? '\1' : '\0';
  want[kIsFar] = data[kIsFar] != 0 ? '\1' : '\0';
  FUZZ_CHECK(fuzzutil::ReadWhole(outPath) == want);

  Result<CryptomenData> again = ReadCryptomenData(Place(outPath));
  FUZZ_CHECK(!again.error() && again.value() == r);
  return 0;
}
