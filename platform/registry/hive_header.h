#pragma once

// The checks a hive file's base block must pass before anything in the file
// is trusted: libhivex opens some files that Windows would refuse or that
// would lose changes, such as one whose transaction logs still hold writes.

#include <cstdint>
#include <span>

namespace registry {

inline constexpr std::size_t kHiveBaseBlockSize = 4096;

enum class HiveHeaderCheck {
  Clean,
  TooShort,     // not even a base block
  NotAHive,     // no "regf" signature, or a format this store does not know
  BadChecksum,  // the base block itself is damaged
  Dirty,        // sequence numbers differ: logs hold changes the file lacks
  Truncated,    // the file ends before the bins the base block announces
};

// Checks `base_block` (the first bytes of the file, at least
// kHiveBaseBlockSize of them when the file has that many) against the
// size of the whole file.
HiveHeaderCheck CheckHiveHeader(std::span<const std::uint8_t> base_block, std::uint64_t file_size);

}  // namespace registry
