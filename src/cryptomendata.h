// The cryptomen file: one CryptomenData record as a packed 100-byte image,
// kept by Velkora beside each harbour file under the file's name with a dot
// in front.
//
//   offset size field      encoding
//        0    1 FormatVer  byte
//        1    1 IsNear     read: non-zero is true; written: 1 or 0
//        2   32 NearSalt   bytes as they are
//       34    8 NearTime   int64, little-endian two's complement
//       42    8 NearSize   int64, little-endian two's complement
//       50    1 IsFar      as IsNear
//       51   32 FarSalt    bytes as they are
//       83    8 FarTime    int64, little-endian two's complement
//       91    8 FarSize    int64, little-endian two's complement
//       99    1 Action     byte: one of the action codes below, else unknown
//
// The salts, times and sizes are Velkora's: this program copies and clears
// them and never interprets them.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "descriptors.h"
#include "error.h"

inline constexpr uint8_t ActionNone = 0;
inline constexpr uint8_t ActionPush = 1;
inline constexpr uint8_t ActionPull = 2;
inline constexpr uint8_t ActionUncloud = 3;
inline constexpr uint8_t ActionAnnihilate = 4;

inline constexpr size_t CryptomenFileSize = 100;

using Salt = std::array<uint8_t, 32>;

struct CryptomenData {
  uint8_t FormatVer = 0;
  bool IsNear = false;
  Salt NearSalt{};
  int64_t NearTime = 0;
  int64_t NearSize = 0;
  bool IsFar = false;
  Salt FarSalt{};
  int64_t FarTime = 0;
  int64_t FarSize = 0;
  uint8_t Action = ActionNone;

  bool operator==(const CryptomenData&) const = default;
};

// The reading error of a record that cannot be read at all.
inline constexpr const char* CannotReadDataFromFile = "cannot read data from file";

// The record of the file, or the error "cannot read data from file" or
// "wrong file size" in its place. Reads no more than one byte past the record,
// whatever the size of the file. Only a regular file is read, and never
// through a link: a link, a directory, a FIFO, a socket or a device at the
// record's name cannot be read (ReadRecordHead).
Result<CryptomenData> ReadCryptomenData(const Place& record);

// The record's 100-byte image, as the file holds it.
using CryptomenImage = std::array<uint8_t, CryptomenFileSize>;
CryptomenImage PackCryptomenData(const CryptomenData& cryptomenData);

// The record from the bytes read from the start of its file, one more than
// a record holds asked for: "wrong file size" unless exactly 100 came.
Result<CryptomenData> UnpackCryptomenData(std::span<const char> read);
