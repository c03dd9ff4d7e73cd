#pragma once

// Synthetic hives and transaction logs for the recovery tests: base blocks,
// hive bins of recognisable content, new-format logs with correct hashes or
// with one chosen fault, and old-format "DIRT" logs.

#include <cstdint>
#include <span>
#include <vector>

namespace hive_test {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline constexpr std::uint32_t kPage = 4096;
inline constexpr std::uint64_t kSomeTime = 0x01D2900000000000;

struct BaseBlockFields {
  std::uint32_t primary_sequence = 1;
  std::uint32_t secondary_sequence = 1;
  std::uint64_t last_written = kSomeTime;
  std::uint32_t file_type = 0;
  std::uint32_t bins_size = kPage;
  std::uint32_t flags = 0;
  std::uint32_t root_cell = 0x20;
};

// A 4096-byte base block with a correct checksum.
Bytes BaseBlock(const BaseBlockFields& fields);

// One 4096-byte page opening a hive bin of `bin_size` bytes at `offset`:
// header, then one allocated cell filled with `version`, so that two versions
// of a page differ in every cell byte.
Bytes BinPage(std::uint32_t offset, std::uint8_t version, std::uint32_t bin_size = kPage);

// A primary file: the base block, then `fields.bins_size / 4096` one-page bins
// at `version`. The first bin's timestamp is `fields.last_written`.
Bytes Hive(const BaseBlockFields& fields, std::uint8_t version);

// The bytes of the hive bins data page at `page` in `hive`.
Bytes PageOf(ByteView hive, std::uint32_t page);

struct Page {
  std::uint32_t offset;  // in the hive bins data
  Bytes bytes;
};

enum class EntryFault {
  kNone,
  kHash1,                  // Hash-1 wrong (Hash-2 recomputed over it, so only Hash-1 fails)
  kHash2,                  // Hash-2 wrong
  kSizeNotSectors,         // the entry's size field is not a multiple of 512
  kPagesOverrunEntry,      // the last page claims one sector more than the entry holds
  kPageCountOverrunsEntry  // more page references than the entry has room for
};

struct Entry {
  std::uint32_t sequence;
  std::uint32_t bins_size;
  std::vector<Page> pages;
  std::uint32_t flags = 0;
  EntryFault fault = EntryFault::kNone;
};

// One "HvLE" entry, padded to a whole number of sectors.
Bytes EntryBytes(const Entry& entry);

// A new-format log: the first sector of a base block made from `header` (file
// type 6), then the entries back to back.
Bytes NewLog(BaseBlockFields header, const std::vector<Entry>& entries);

// An old-format log: the first sector of a base block made from `header`
// (file type 1), the dirty vector for `header.bins_size` with one bit per
// 512-byte sector of `pages`, then those sectors in bitmap order.
Bytes OldLog(BaseBlockFields header, const std::vector<Page>& pages);

}  // namespace hive_test
