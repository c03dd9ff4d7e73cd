/*
 * Decides whether a hive's base block may be trusted by reading little-endian dwords at fixed
 * offsets and applying checks in a fixed order: size, signature and format, checksum, sequence
 * numbers, then the bins against the file size. The first failing check decides the result.
 */
#include "platform/registry/hive_header.h"

#include <cstring>

namespace registry {
namespace {

constexpr std::size_t kSignature = 0x000;
constexpr std::size_t kPrimarySequence = 0x004;
constexpr std::size_t kSecondarySequence = 0x008;
constexpr std::size_t kMajorVersion = 0x014;
constexpr std::size_t kFileType = 0x01C;
constexpr std::size_t kFileFormat = 0x020;
constexpr std::size_t kRootCell = 0x024;
constexpr std::size_t kBinsSize = 0x028;
constexpr std::size_t kChecksum = 0x1FC;
constexpr std::uint32_t kBinAlignment = 4096;

// Assembles bytes low-first, so the result does not depend on the host's byte order; `at + 3` must
// lie inside `block`.
std::uint32_t Get32(std::span<const std::uint8_t> block, std::size_t at) {
  return static_cast<std::uint32_t>(block[at]) | static_cast<std::uint32_t>(block[at + 1]) << 8 |
         static_cast<std::uint32_t>(block[at + 2]) << 16 |
         static_cast<std::uint32_t>(block[at + 3]) << 24;
}

// XOR of the 127 dwords before the checksum; the format keeps 0 and
// 0xFFFFFFFF out of the field.
std::uint32_t Checksum(std::span<const std::uint8_t> block) {
  std::uint32_t sum = 0;
  for (std::size_t at = 0; at < kChecksum; at += 4) sum ^= Get32(block, at);
  if (sum == 0xFFFFFFFF) return 0xFFFFFFFE;
  if (sum == 0) return 1;
  return sum;
}

// A primary file (not a log) in the direct memory-image format, version 1.x.
bool KnownFormat(std::span<const std::uint8_t> block) {
  return std::memcmp(block.data() + kSignature, "regf", 4) == 0 &&
         Get32(block, kMajorVersion) == 1 && Get32(block, kFileType) == 0 &&
         Get32(block, kFileFormat) == 1;
}

bool BinsFit(std::span<const std::uint8_t> block, std::uint64_t file_size) {
  const std::uint32_t bins = Get32(block, kBinsSize);
  // Cannot underflow, because CheckHiveHeader has already required `file_size` to be at least
  // kHiveBaseBlockSize. For example, bins of 8192 in a 12288-byte file leave exactly 8192 bytes,
  // which fit.
  return bins != 0 && bins % kBinAlignment == 0 && Get32(block, kRootCell) < bins &&
         file_size - kHiveBaseBlockSize >= bins;
}

}  // namespace

HiveHeaderCheck CheckHiveHeader(std::span<const std::uint8_t> base_block, std::uint64_t file_size) {
  // Runs first, because every later read reaches up to offset 0x1FF of the block.
  if (base_block.size() < kHiveBaseBlockSize || file_size < kHiveBaseBlockSize) {
    return HiveHeaderCheck::TooShort;
  }
  if (!KnownFormat(base_block)) return HiveHeaderCheck::NotAHive;
  if (Get32(base_block, kChecksum) != Checksum(base_block)) return HiveHeaderCheck::BadChecksum;
  if (Get32(base_block, kPrimarySequence) != Get32(base_block, kSecondarySequence)) {
    return HiveHeaderCheck::Dirty;
  }
  if (!BinsFit(base_block, file_size)) return HiveHeaderCheck::Truncated;
  return HiveHeaderCheck::Clean;
}

}  // namespace registry
