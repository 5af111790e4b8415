// Little-endian integer converters for the cryptomen file image.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

// The bytes as a little-endian unsigned value; bytes from index 8 on add
// nothing, and no bytes give 0.
uint64_t SliceToUIntX(std::span<const uint8_t> bytes);

// numBits / 8 bytes (remainder dropped) of the value, least significant
// first; bytes from index 8 on are 0. A width below 8, negative included,
// gives no bytes.
std::vector<uint8_t> UIntXToSlice(uint64_t value, int numBits);

uint8_t SliceToUInt8(std::span<const uint8_t> bytes);
uint64_t SliceToUInt64(std::span<const uint8_t> bytes);
std::vector<uint8_t> UInt8ToSlice(uint8_t value);
std::vector<uint8_t> UInt64ToSlice(uint64_t value);
