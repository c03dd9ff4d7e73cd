#pragma once

// The fixed numbers of the registry hive file format and the little-endian
// access every part of the engine reads and writes the bytes with. Offsets
// named "bins" are relative to the start of the hive bins data, which
// begins right after the base block; 0xFFFFFFFF there points nowhere.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>

namespace hive {

inline constexpr std::size_t kBaseBlockSize = 4096;
// The unit Windows tracks changes in, and the unit of every hive bin.
inline constexpr std::uint32_t kPageSize = 4096;
// A log's copy of the base block fills its first sector; entries follow.
inline constexpr std::size_t kSectorSize = 512;
inline constexpr std::uint32_t kNoCell = 0xFFFFFFFF;
// Windows keeps stable cells below 2 GiB (the top bit of a cell reference
// selects its volatile, memory-only storage), so no hive bins data is
// larger; a bigger size in a base block or a log is bogus.
inline constexpr std::uint32_t kMaxBinsSize = 0x80000000;
// Hence the largest file that can be a hive.
inline constexpr std::uint64_t kLargestHiveFile = kBaseBlockSize + std::uint64_t{kMaxBinsSize};

// Base block fields.
inline constexpr std::size_t kSignatureOffset = 0;  // "regf"
inline constexpr std::size_t kPrimarySequenceOffset = 4;
inline constexpr std::size_t kSecondarySequenceOffset = 8;
inline constexpr std::size_t kLastWrittenOffset = 12;  // FILETIME
inline constexpr std::size_t kMajorVersionOffset = 20;
inline constexpr std::size_t kMinorVersionOffset = 24;
inline constexpr std::size_t kFileTypeOffset = 28;
inline constexpr std::size_t kFileFormatOffset = 32;
inline constexpr std::size_t kRootCellOffset = 36;
inline constexpr std::size_t kBinsSizeOffset = 40;
inline constexpr std::size_t kClusteringFactorOffset = 44;
inline constexpr std::size_t kFlagsOffset = 144;
inline constexpr std::size_t kChecksumOffset = 508;

// Signatures, as the little-endian numbers their four letters make.
inline constexpr std::uint32_t kRegfSignature = 0x66676572;  // "regf"
inline constexpr std::uint32_t kBinSignature = 0x6E696268;   // "hbin"

// The only version and format this engine (and Windows since NT 3.51)
// reads: major version 1, the hive loaded directly into memory.
inline constexpr std::uint32_t kMajorVersion = 1;
inline constexpr std::uint32_t kDirectLoadFormat = 1;

inline constexpr std::uint32_t kFileTypePrimary = 0;
inline constexpr std::uint32_t kFileTypeOldLog = 1;
// The old-format log's type up to Windows 2000.
inline constexpr std::uint32_t kFileTypeOldLogType2 = 2;
inline constexpr std::uint32_t kFileTypeNewLog = 6;
// The one bit of the base block's flags that log entries carry: the
// transaction manager had the hive locked.
inline constexpr std::uint32_t kFlagKtmLocked = 0x1;

inline std::uint16_t Load16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}
inline std::uint32_t Load32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, sizeof v);  // every target of this code is little-endian
  return v;
}
inline std::uint64_t Load64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline void Store16(std::uint8_t* p, std::uint16_t v) {
  std::memcpy(p, &v, sizeof v);
}
inline void Store32(std::uint8_t* p, std::uint32_t v) {
  std::memcpy(p, &v, sizeof v);
}
inline void Store64(std::uint8_t* p, std::uint64_t v) {
  std::memcpy(p, &v, sizeof v);
}

// XOR of the first 127 dwords of a base block, with the two results the
// format reserves (0 and 0xFFFFFFFF) moved aside.
inline std::uint32_t BaseBlockChecksum(const std::uint8_t* block) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < kChecksumOffset; i += 4) sum ^= Load32(block + i);
  if (sum == 0xFFFFFFFF) return 0xFFFFFFFE;
  if (sum == 0) return 1;
  return sum;
}

inline void SealBaseBlock(std::uint8_t* block) {
  Store32(block + kChecksumOffset, BaseBlockChecksum(block));
}

// Now as a FILETIME: 100-nanosecond ticks since 1601.
inline std::uint64_t FileTimeNow() {
  constexpr std::uint64_t kSecondsFrom1601To1970 = 11644473600;
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return (static_cast<std::uint64_t>(now.tv_sec) + kSecondsFrom1601To1970) * 10000000 +
         static_cast<std::uint64_t>(now.tv_nsec) / 100;
}

}  // namespace hive
