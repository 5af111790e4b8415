/*
 * Checks the conversions between unsigned integers and byte vectors, lowest byte first, in both
 * directions, including inputs that are too short, too long or of an odd width.
 */
#include "convert.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

TEST(SliceToUIntX, LittleEndianAndBounded) {
  struct Case {
    Bytes bytes;
    uint64_t want;
  };
  // Bytes 01 02 give 1 + 2 * 256 = 513; an empty input gives 0.
  const Case cases[] = {
      {{}, 0},
      {{0x01, 0x02}, 513},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, UINT64_MAX},
      {{0x01, 0, 0, 0, 0, 0, 0, 0x80}, 0x8000000000000001},
      // The ninth byte and beyond add nothing.
      {{0x01, 0x02, 0, 0, 0, 0, 0, 0, 0xFF}, 513},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF}, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(SliceToUIntX(c.bytes), c.want);
}

TEST(UIntXToSlice, WidthDecidesTheByteCount) {
  struct Case {
    uint64_t value;
    int numBits;
    Bytes want;
  };
  // The count is numBits / 8 rounded down: 12 gives one byte, 7 none. A negative width also gives
  // none, and bytes past the eighth are zero.
  const Case cases[] = {
      {513, 64, {0x01, 0x02, 0, 0, 0, 0, 0, 0}},
      {513, 8, {0x01}},
      {513, 12, {0x01}},  // the remainder of the width is dropped
      {513, 16, {0x01, 0x02}},
      {513, 0, {}},
      {513, 7, {}},
      {513, -8, {}},
      {513, -1, {}},
      {UINT64_MAX, 72, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0}},
  };
  for (const Case& c : cases) EXPECT_EQ(UIntXToSlice(c.value, c.numBits), c.want) << c.numBits;
}

TEST(FixedWidthConverters, KeepTheirWidth) {
  EXPECT_EQ(SliceToUInt8(Bytes{0x34, 0x12}), 0x34);
  EXPECT_EQ(SliceToUInt8(Bytes{}), 0);
  // As an unsigned number, -2 is 2^64 - 2, hence the lowest byte FE.
  EXPECT_EQ(SliceToUInt64(Bytes{0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), static_cast<uint64_t>(-2));
  EXPECT_EQ(UInt8ToSlice(0xAB), (Bytes{0xAB}));
  EXPECT_EQ(UInt64ToSlice(static_cast<uint64_t>(-2)), (Bytes{0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
}

}  // namespace
