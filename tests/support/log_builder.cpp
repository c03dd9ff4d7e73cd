/*
 * Lays out hive and log bytes field by field at fixed offsets. BaseBlock fills and seals a base
 * block, BinPage and Hive build one-page bins, and EntryBytes builds one new-format entry that it
 * can spoil in one chosen way. NewLog and OldLog put a single log header sector in front of either
 * such entries or a dirty vector and its sectors. Multi-byte fields go through hive::Store32 and
 * Store64, and entry hashes use Marvin32 with kLogHashSeed.
 */
#include "tests/support/log_builder.h"

#include <algorithm>
#include <map>

#include "hive/format.h"
#include "hive/marvin32.h"

namespace hive_test {
namespace {

constexpr std::size_t kSector = 512;
// The header fields are: signature at 0, size at 4, flags at 8, sequence at 12, bins size at 16,
// page count at 20, Hash-1 at 24 and Hash-2 at 32, each hash 8 bytes long.
constexpr std::size_t kEntryHeader = 40;

void Put32(Bytes& b, std::size_t at, std::uint32_t v) {
  hive::Store32(b.data() + at, v);
}
void Put64(Bytes& b, std::size_t at, std::uint64_t v) {
  hive::Store64(b.data() + at, v);
}

// Exactly four characters are copied, without the terminator. The array size of 5 makes any
// literal of another length fail to compile.
void PutAscii(Bytes& b, std::size_t at, const char (&text)[5]) {
  std::copy(text, text + 4, b.begin() + static_cast<std::ptrdiff_t>(at));
}

void PadToSector(Bytes& b) {
  // Rounds up to whole sectors: a 4144-byte entry becomes 4608 bytes, zero-filled.
  b.resize((b.size() + kSector - 1) / kSector * kSector, 0);
}

Bytes LogHeader(BaseBlockFields header, std::uint32_t file_type) {
  header.file_type = file_type;
  // The block is sealed at full size before it is cut to its first sector.
  Bytes block = BaseBlock(header);
  block.resize(kSector);
  return block;
}

// Hash-1 covers everything after the 40-byte header. Hash-2 covers the first 32 bytes, which end
// just before Hash-2 itself, so Hash-1 must be stored first.
void Seal(Bytes& entry) {
  Put64(
      entry, 24,
      hive::Marvin32(entry.data() + kEntryHeader, entry.size() - kEntryHeader, hive::kLogHashSeed));
  Put64(entry, 32, hive::Marvin32(entry.data(), 32, hive::kLogHashSeed));
}

}  // namespace

Bytes BaseBlock(const BaseBlockFields& fields) {
  Bytes block(hive::kBaseBlockSize, 0);
  PutAscii(block, hive::kSignatureOffset, "regf");
  Put32(block, hive::kPrimarySequenceOffset, fields.primary_sequence);
  Put32(block, hive::kSecondarySequenceOffset, fields.secondary_sequence);
  Put64(block, hive::kLastWrittenOffset, fields.last_written);
  Put32(block, hive::kMajorVersionOffset, 1);
  Put32(block, hive::kMinorVersionOffset, 5);
  Put32(block, hive::kFileTypeOffset, fields.file_type);
  Put32(block, hive::kFileFormatOffset, 1);
  Put32(block, hive::kRootCellOffset, fields.root_cell);
  Put32(block, hive::kBinsSizeOffset, fields.bins_size);
  Put32(block, hive::kClusteringFactorOffset, 1);
  Put32(block, hive::kFlagsOffset, fields.flags);
  hive::SealBaseBlock(block.data());
  return block;
}

Bytes BinPage(std::uint32_t offset, std::uint8_t version, std::uint32_t bin_size) {
  // Every byte starts as `version`; the header and cell size are then written over it, so only the
  // cell body keeps that value.
  Bytes page(kPage, version);
  PutAscii(page, 0, "hbin");
  Put32(page, 4, offset);
  Put32(page, 8, bin_size);
  std::fill(page.begin() + 12, page.begin() + 32, std::uint8_t{0});
  // One allocated cell (negative size) over the rest of the page.
  Put32(page, 32, static_cast<std::uint32_t>(-static_cast<std::int32_t>(kPage - 32)));
  return page;
}

Bytes Hive(const BaseBlockFields& fields, std::uint8_t version) {
  Bytes hive = BaseBlock(fields);
  // Pages go in until the offset reaches bins_size, so a size that is not a multiple of 4096 gets
  // one extra page: 6000 gives pages at 0 and 4096.
  for (std::uint32_t offset = 0; offset < fields.bins_size; offset += kPage) {
    const Bytes page = BinPage(offset, version);
    hive.insert(hive.end(), page.begin(), page.end());
  }
  // Offset 20 of the first bin header, zeroed by BinPage, takes the timestamp; nothing is written
  // when there are no bins.
  if (fields.bins_size > 0) Put64(hive, hive::kBaseBlockSize + 20, fields.last_written);
  return hive;
}

Bytes PageOf(ByteView hive, std::uint32_t page) {
  // `page` must lie within `hive`; the bounds are not checked.
  const auto from = hive.begin() + static_cast<std::ptrdiff_t>(hive::kBaseBlockSize + page * kPage);
  return Bytes(from, from + kPage);
}

Bytes EntryBytes(const Entry& entry) {
  Bytes e(kEntryHeader, 0);
  PutAscii(e, 0, "HvLE");
  Put32(e, 8, entry.flags);
  Put32(e, 12, entry.sequence);
  Put32(e, 16, entry.bins_size);
  Put32(e, 20, static_cast<std::uint32_t>(entry.pages.size()));
  for (const Page& page : entry.pages) {
    const std::size_t at = e.size();
    e.resize(at + 8);
    Put32(e, at, page.offset);
    Put32(e, at + 4, static_cast<std::uint32_t>(page.bytes.size()));
  }
  for (const Page& page : entry.pages) e.insert(e.end(), page.bytes.begin(), page.bytes.end());
  PadToSector(e);
  // The size is written only after padding, so by default it is a multiple of 512.
  Put32(e, 4, static_cast<std::uint32_t>(e.size()));

  switch (entry.fault) {
    case EntryFault::kNone:
      break;
    case EntryFault::kSizeNotSectors:
      // 4608 becomes 4600, still past every header field but no longer whole sectors.
      Put32(e, 4, static_cast<std::uint32_t>(e.size() - 8));
      break;
    case EntryFault::kPagesOverrunEntry: {
      // The padding after the pages is always shorter than a sector.
      const std::size_t last_ref = kEntryHeader + 8 * (entry.pages.size() - 1);
      // The last page reference claims 512 more bytes than it has.
      Put32(e, last_ref + 4, hive::Load32(e.data() + last_ref + 4) + std::uint32_t{kSector});
      break;
    }
    case EntryFault::kPageCountOverrunsEntry:
      // One more reference than the bytes after the header could hold: a 4608-byte entry gets
      // (4608 - 40) / 8 + 1 = 572.
      Put32(e, 20, static_cast<std::uint32_t>((e.size() - kEntryHeader) / 8 + 1));
      break;
    case EntryFault::kHash1:
    case EntryFault::kHash2:
      break;
  }
  // Sealing comes after the size and count faults, so those entries carry matching hashes and fail
  // only on their layout.
  Seal(e);
  if (entry.fault == EntryFault::kHash1) {
    // Flips one bit of Hash-1, then recomputes Hash-2 over the changed bytes.
    e[24] ^= 1;
    Put64(e, 32, hive::Marvin32(e.data(), 32, hive::kLogHashSeed));
  }
  if (entry.fault == EntryFault::kHash2) e[32] ^= 1;
  return e;
}

Bytes NewLog(BaseBlockFields header, const std::vector<Entry>& entries) {
  Bytes log = LogHeader(header, hive::kFileTypeNewLog);
  for (const Entry& entry : entries) {
    const Bytes e = EntryBytes(entry);
    log.insert(log.end(), e.begin(), e.end());
  }
  return log;
}

Bytes OldLog(BaseBlockFields header, const std::vector<Page>& pages) {
  Bytes log = LogHeader(header, hive::kFileTypeOldLog);
  // Keyed by sector number, so a sector given by two pages takes the later page's bytes, and
  // iteration runs in ascending sector order, which is bitmap order.
  std::map<std::uint32_t, const std::uint8_t*> sectors;  // sector number -> its bytes
  for (const Page& page : pages)
    for (std::size_t at = 0; at < page.bytes.size(); at += kSector)
      sectors[static_cast<std::uint32_t>((page.offset + at) / kSector)] = page.bytes.data() + at;

  // Four signature bytes plus one bit per sector of bins: 4096 bytes of bins is 8 sectors, which
  // gives 1 byte and 5 in all, later padded to 512.
  Bytes vector(4 + header.bins_size / kSector / 8, 0);
  PutAscii(vector, 0, "DIRT");
  for (const auto& [sector, bytes] : sectors)
    vector[4 + sector / 8] = static_cast<std::uint8_t>(vector[4 + sector / 8] | 1u << (sector % 8));
  PadToSector(vector);
  log.insert(log.end(), vector.begin(), vector.end());
  for (const auto& [sector, bytes] : sectors) log.insert(log.end(), bytes, bytes + kSector);
  return log;
}

}  // namespace hive_test
