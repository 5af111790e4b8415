/*
 * Turns unsigned integers into little-endian bytes and back; the fixed-width functions all go
 * through the two general loops, which mirror each other.
 */
#include "convert.h"

#include <cstddef>

uint64_t SliceToUIntX(std::span<const uint8_t> bytes) {
  uint64_t value = 0;
  // A shift by 64 or more is undefined in C++; such bytes add nothing.
  for (size_t i = 0; i < bytes.size() && i < 8; ++i) value |= uint64_t{bytes[i]} << (8 * i);
  return value;
}

std::vector<uint8_t> UIntXToSlice(uint64_t value, int numBits) {
  if (numBits < 8) return {};
  std::vector<uint8_t> bytes(static_cast<size_t>(numBits >> 3), 0);
  // With value 0x0102 and 16 bits, bytes[0] gets 0x02 and bytes[1] gets 0x01; the cast drops the
  // higher bits.
  for (size_t i = 0; i < bytes.size() && i < 8; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
  return bytes;
}

uint8_t SliceToUInt8(std::span<const uint8_t> bytes) { return static_cast<uint8_t>(SliceToUIntX(bytes)); }

uint64_t SliceToUInt64(std::span<const uint8_t> bytes) { return SliceToUIntX(bytes); }

std::vector<uint8_t> UInt8ToSlice(uint8_t value) { return UIntXToSlice(value, 8); }

std::vector<uint8_t> UInt64ToSlice(uint64_t value) { return UIntXToSlice(value, 64); }
