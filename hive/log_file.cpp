/*
 * Reads and writes the transaction logs kept beside a registry hive, in two layouts. Both start
 * with a copy of the hive base block's first sector, retyped and resealed. The new layout follows
 * it with a chain of entries, each holding page references (offset and size in the bins), then the
 * page bytes and padding, sealed by two Marvin32 hashes. The old layout follows it with a signed
 * bitmap of dirty sectors and then those sectors, packed in order. ReadLogBaseBlock checks the
 * header before ReadNewFormatEntries or ReadOldFormatLog turn the rest into LogEntry writes.
 * LogHead and LogBytes build the same layouts from a base block and page runs of the bins.
 */
#include "hive/log_file.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "hive/format.h"
#include "hive/marvin32.h"
#include "hive/structure.h"

namespace hive {
namespace {

inline constexpr std::uint32_t kEntrySignature = 0x454C7648;  // "HvLE"
inline constexpr std::uint32_t kDirtSignature = 0x54524944;   // "DIRT"

// Log entry header fields.
inline constexpr std::size_t kEntrySizeOffset = 4;
inline constexpr std::size_t kEntryFlagsOffset = 8;
inline constexpr std::size_t kEntrySequenceOffset = 12;
inline constexpr std::size_t kEntryBinsSizeOffset = 16;
inline constexpr std::size_t kEntryPageCountOffset = 20;
inline constexpr std::size_t kEntryHash1Offset = 24;
inline constexpr std::size_t kEntryHash2Offset = 32;
// Each page reference is two 32-bit words, offset then size, as ParseEntry reads them and
// NewFormatHead writes them.
inline constexpr std::size_t kPageReferenceSize = 8;
// Hash-2 covers the header up to and including Hash-1.
inline constexpr std::size_t kHash2Length = 32;

// The dirty vector starts right after the log's copy of the base block's first sector.
inline constexpr std::size_t kDirtyVectorOffset = kSectorSize;
inline constexpr std::size_t kDirtSignatureSize = 4;
// Each bit of the dirty vector stands for one sector of the hive bins data.
inline constexpr std::uint32_t kSectorsPerBitmapByte = 8;

// One sector plus one byte rounds up to two sectors, and an exact multiple stays as it is.
std::size_t RoundUpToSector(std::size_t n) {
  return (n + kSectorSize - 1) / kSectorSize * kSectorSize;
}

// Hash-2 covers only the header, so SealedEntrySize can trust a header without reading the entry's
// body.
bool Hash2Matches(const std::uint8_t* entry) {
  return Marvin32(entry, kHash2Length, kLogHashSeed) == Load64(entry + kEntryHash2Offset);
}

// Hash-1 covers everything after the header up to the entry's end: the references, the pages and
// the padding. Both hashes must match.
bool HashesMatch(std::span<const std::uint8_t> entry) {
  const std::uint64_t hash1 =
      Marvin32(entry.data() + kEntryHeaderSize, entry.size() - kEntryHeaderSize, kLogHashSeed);
  return hash1 == Load64(entry.data() + kEntryHash1Offset) && Hash2Matches(entry.data());
}

// A bins size that is whole pages and within the limit lets ParseEntry bound every page write by
// it.
bool IsWholePages(std::uint32_t bins_size) {
  return bins_size % kPageSize == 0 && bins_size <= kMaxBinsSize;
}

// `entry` is exactly one entry's bytes, its signature and size already checked.
std::optional<LogEntry> ParseEntry(std::span<const std::uint8_t> entry) {
  const std::uint8_t* p = entry.data();
  // The hashes are checked first, so no field of a damaged entry is trusted.
  if (!HashesMatch(entry)) return std::nullopt;
  LogEntry result{Load32(p + kEntrySequenceOffset),
                  Load32(p + kEntryFlagsOffset),
                  Load32(p + kEntryBinsSizeOffset),
                  {}};
  if (!IsWholePages(result.bins_size)) return std::nullopt;

  const std::uint32_t count = Load32(p + kEntryPageCountOffset);
  // The page count is capped by how many references fit after the header. Dividing avoids the
  // overflow that count times eight could cause.
  if (count > (entry.size() - kEntryHeaderSize) / kPageReferenceSize) return std::nullopt;
  // Page data follows the last reference, one run after another in reference order.
  std::size_t data_at = kEntryHeaderSize + std::size_t{count} * kPageReferenceSize;
  result.writes.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint8_t* ref = p + kEntryHeaderSize + std::size_t{i} * kPageReferenceSize;
    const std::uint32_t offset = Load32(ref);
    const std::uint32_t size = Load32(ref + 4);
    if (size > entry.size() - data_at) return std::nullopt;
    // The subtracting form cannot wrap. With a bins size of 8192, a page at offset 4096 of size
    // 8192 is rejected because 8192 is larger than 4096.
    if (offset > result.bins_size || size > result.bins_size - offset) return std::nullopt;
    result.writes.push_back({offset, entry.subspan(data_at, size)});
    data_at += size;
  }
  return result;
}

}  // namespace

std::optional<LogBaseBlock> ReadLogBaseBlock(std::span<const std::uint8_t> log) {
  if (log.size() < kSectorSize) return std::nullopt;
  const std::uint8_t* p = log.data();
  const std::uint32_t type = Load32(p + kFileTypeOffset);
  const std::uint32_t sequence = Load32(p + kPrimarySequenceOffset);
  const std::uint32_t bins_size = Load32(p + kBinsSizeOffset);
  if (BaseBlockFault(p, {kFileTypeOldLog, kFileTypeOldLogType2, kFileTypeNewLog}))
    return std::nullopt;
  // Unequal numbers mean the log's own header write was cut short.
  if (Load32(p + kSecondarySequenceOffset) != sequence) return std::nullopt;
  // The checksum is checked last, after the type and both sequence numbers have passed.
  if (Load32(p + kChecksumOffset) != BaseBlockChecksum(p)) return std::nullopt;
  return LogBaseBlock{type, sequence, Load64(p + kLastWrittenOffset), bins_size,
                      Load32(p + kFlagsOffset)};
}

// Reading stops at the first entry that fails a check and keeps the entries before it, so a torn
// tail only shortens the list.
std::vector<LogEntry> ReadNewFormatEntries(std::span<const std::uint8_t> log) {
  std::vector<LogEntry> entries;
  if (log.size() < kSectorSize) return entries;
  std::size_t offset = kSectorSize;
  // The loop needs room for a whole header before any field of it is read.
  while (log.size() - offset >= kEntryHeaderSize) {
    const std::uint8_t* p = log.data() + offset;
    if (Load32(p) != kEntrySignature) break;
    const std::uint32_t size = Load32(p + kEntrySizeOffset);
    // A size of 0 would never advance; sizes are whole sectors anyway.
    if (size == 0 || size % kSectorSize != 0 || size > log.size() - offset) break;
    std::optional<LogEntry> entry = ParseEntry(log.subspan(offset, size));
    if (!entry) break;
    entries.push_back(std::move(*entry));
    offset += size;
  }
  return entries;
}

std::optional<LogEntry> ReadOldFormatLog(std::span<const std::uint8_t> log,
                                         const LogBaseBlock& header) {
  // The bitmap has one bit per bins sector, rounded down. For example, bins of 64 sectors give an
  // 8-byte bitmap.
  const std::size_t bitmap_bytes = header.bins_size / kSectorSize / kSectorsPerBitmapByte;
  const std::size_t bitmap_at = kDirtyVectorOffset + kDirtSignatureSize;
  if (log.size() < bitmap_at || log.size() - bitmap_at < bitmap_bytes) return std::nullopt;
  if (Load32(log.data() + kDirtyVectorOffset) != kDirtSignature) return std::nullopt;
  const std::uint8_t* bitmap = log.data() + bitmap_at;
  // The stored sectors start at the first sector boundary after the bitmap, which is where
  // OldFormatHead ends its head.
  const std::size_t sectors_at = RoundUpToSector(bitmap_at + bitmap_bytes);

  LogEntry result{header.sequence, header.flags, header.bins_size, {}};
  std::size_t stored = 0;  // dirty sectors consumed so far
  const std::size_t bits = bitmap_bytes * kSectorsPerBitmapByte;
  auto dirty = [bitmap](std::size_t bit) { return (bitmap[bit / 8] >> (bit % 8) & 1) != 0; };
  // Each run of consecutive dirty bits becomes one write, filled from the next stored sectors. For
  // example, bits 1 to 3 set in the first byte give one write at sector 1, three sectors long,
  // taken from the first three stored sectors.
  for (std::size_t bit = 0; bit < bits;) {
    if (!dirty(bit)) {
      ++bit;
      continue;
    }
    std::size_t end = bit;
    while (end < bits && dirty(end)) ++end;
    const std::size_t run = end - bit;
    const std::size_t from = sectors_at + stored * kSectorSize;
    // A log shorter than its bitmap claims yields nullopt, not a partial entry.
    if (from > log.size() || log.size() - from < run * kSectorSize) return std::nullopt;
    result.writes.push_back(
        {static_cast<std::uint32_t>(bit * kSectorSize), log.subspan(from, run * kSectorSize)});
    stored += run;
    bit = end;
  }
  return result;
}

// Entry headers after the first sector are counted, and so are both base-block sequence numbers
// when the first sector begins with the hive signature.
std::uint32_t HighestLogSequence(std::span<const std::uint8_t> log) {
  if (log.size() < kSectorSize) return 0;
  std::uint32_t highest = HighestEntrySequence(log.subspan(kSectorSize));
  if (Load32(log.data()) == kRegfSignature) {
    highest = std::max({highest, Load32(log.data() + kPrimarySequenceOffset),
                        Load32(log.data() + kSecondarySequenceOffset)});
  }
  return highest;
}

// Only the signature is checked at each sector boundary, not the size or hashes, so leftover
// headers of older entries count too.
std::uint32_t HighestEntrySequence(std::span<const std::uint8_t> sectors) {
  std::uint32_t highest = 0;
  for (std::size_t offset = 0;
       offset < sectors.size() && sectors.size() - offset >= kEntrySequenceOffset + 4;
       offset += kSectorSize) {
    const std::uint8_t* p = sectors.data() + offset;
    if (Load32(p) == kEntrySignature) highest = std::max(highest, Load32(p + kEntrySequenceOffset));
  }
  return highest;
}

// Returns the entry's size only when the signature, a nonzero whole-sector size and Hash-2 all
// hold. Otherwise it returns 0, which never names a real size.
std::uint32_t SealedEntrySize(const std::uint8_t* header) {
  const std::uint32_t size = Load32(header + kEntrySizeOffset);
  if (Load32(header) != kEntrySignature || size == 0 || size % kSectorSize != 0) return 0;
  return Hash2Matches(header) ? size : 0;
}

std::uint64_t EntryHash1(const std::uint8_t* header) {
  return Load64(header + kEntryHash1Offset);
}

std::size_t DirtyVectorSize(const LogBaseBlock& header) {
  return kDirtSignatureSize + header.bins_size / kSectorSize / kSectorsPerBitmapByte;
}

// The caller must pass at least DirtyVectorSize(header) bytes, because only the signature is
// checked before the bitmap bytes are read.
std::optional<DirtySectors> CountDirtySectors(std::span<const std::uint8_t> vector,
                                              const LogBaseBlock& header) {
  const std::size_t size = DirtyVectorSize(header);
  if (Load32(vector.data()) != kDirtSignature) return std::nullopt;
  std::size_t count = 0;
  for (const std::uint8_t byte : vector.subspan(kDirtSignatureSize, size - kDirtSignatureSize))
    count += static_cast<std::size_t>(std::popcount(byte));
  return DirtySectors{RoundUpToSector(kDirtyVectorOffset + size), count};
}

namespace {

// The log's copy of the first sector of the base block, as `type`.
void PutLogBaseBlock(std::uint8_t* header, const std::uint8_t* base_block, std::uint32_t type) {
  // Changing the type invalidates the checksum, so the sector is sealed again.
  std::memcpy(header, base_block, kSectorSize);
  Store32(header + kFileTypeOffset, type);
  SealBaseBlock(header);
}

// The head holds the base-block sector, the entry header and the references. The caller appends
// the payload and padding counted in parts.
LogParts NewFormatHead(const std::uint8_t* base_block, std::uint32_t sequence,
                       std::span<const PageRun> runs, const std::uint8_t* bins) {
  LogParts parts;
  for (const PageRun& run : runs) parts.payload += run.size;
  const std::size_t references = runs.size() * kPageReferenceSize;
  // Windows ends every entry on a page boundary of the log file; this one
  // starts right after the first sector.
  const std::size_t entry_end = kSectorSize + kEntryHeaderSize + references + parts.payload;
  // The entry size is rounded so that the entry ends on a page boundary of the file. The sector in
  // front of the entry is then subtracted, so the size counts only the entry.
  const std::size_t entry_size = (entry_end + kPageSize - 1) / kPageSize * kPageSize - kSectorSize;
  parts.padding = entry_size - kEntryHeaderSize - references - parts.payload;
  parts.head.assign(kSectorSize + kEntryHeaderSize + references, 0);

  std::uint8_t* header = parts.head.data();
  PutLogBaseBlock(header, base_block, kFileTypeNewLog);
  // The sequence number goes into both slots, so ReadLogBaseBlock sees them equal. Sealing again
  // covers the new numbers.
  Store32(header + kPrimarySequenceOffset, sequence);
  Store32(header + kSecondarySequenceOffset, sequence);
  SealBaseBlock(header);

  std::uint8_t* entry = header + kSectorSize;
  Store32(entry, kEntrySignature);
  Store32(entry + kEntrySizeOffset, static_cast<std::uint32_t>(entry_size));
  // Of the base block's flags, only the KTM-locked bit passes into the entry.
  Store32(entry + kEntryFlagsOffset, Load32(base_block + kFlagsOffset) & kFlagKtmLocked);
  Store32(entry + kEntrySequenceOffset, sequence);
  Store32(entry + kEntryBinsSizeOffset, Load32(base_block + kBinsSizeOffset));
  Store32(entry + kEntryPageCountOffset, static_cast<std::uint32_t>(runs.size()));
  std::uint8_t* ref = entry + kEntryHeaderSize;
  for (const PageRun& run : runs) {
    Store32(ref, run.offset);
    Store32(ref + 4, run.size);
    ref += kPageReferenceSize;
  }
  // Hash-1: everything after the entry's header, the pages and padding too.
  Marvin32Hasher pages(kLogHashSeed);
  pages.Add(entry + kEntryHeaderSize, references);
  for (const PageRun& run : runs) pages.Add(bins + run.offset, run.size);
  pages.Add(kLogPadding, parts.padding);
  Store64(entry + kEntryHash1Offset, pages.Finish());
  // Hash-2 is computed last because it covers Hash-1.
  Store64(entry + kEntryHash2Offset, Marvin32(entry, kHash2Length, kLogHashSeed));
  return parts;
}

LogParts OldFormatHead(const std::uint8_t* base_block, std::span<const PageRun> runs,
                       std::uint32_t type) {
  LogParts parts;
  for (const PageRun& run : runs) parts.payload += run.size;
  // DirtyVectorSize reads only bins_size from this header.
  const LogBaseBlock sizes{kFileTypeOldLog, 0, 0, Load32(base_block + kBinsSizeOffset), 0};
  const std::size_t vector_size = DirtyVectorSize(sizes);
  // The head is padded to a sector boundary so the appended sectors start where ReadOldFormatLog
  // looks for them.
  parts.head.assign(RoundUpToSector(kDirtyVectorOffset + vector_size), 0);
  PutLogBaseBlock(parts.head.data(), base_block, type);

  std::uint8_t* vector = parts.head.data() + kDirtyVectorOffset;
  Store32(vector, kDirtSignature);
  std::uint8_t* bitmap = vector + kDirtSignatureSize;
  for (const PageRun& run : runs) {
    // Every whole sector of the run is marked. For example, a run at sector 2 that is three
    // sectors long sets bits 2, 3 and 4.
    for (std::size_t sector = run.offset / kSectorSize;
         sector < (std::size_t{run.offset} + run.size) / kSectorSize; ++sector) {
      bitmap[sector / kSectorsPerBitmapByte] |=
          static_cast<std::uint8_t>(1u << (sector % kSectorsPerBitmapByte));
    }
  }
  return parts;
}

}  // namespace

LogParts LogHead(LogFormat format, const std::uint8_t* base_block, std::uint32_t sequence,
                 std::span<const PageRun> runs, const std::uint8_t* bins) {
  // kOld leaves the switch and gets the file-type-1 old log below, as does any value the switch
  // does not name.
  switch (format) {
    case LogFormat::kNew:
      return NewFormatHead(base_block, sequence, runs, bins);
    case LogFormat::kOldType2:
      return OldFormatHead(base_block, runs, kFileTypeOldLogType2);
    case LogFormat::kOld:
      break;
  }
  return OldFormatHead(base_block, runs, kFileTypeOldLog);
}

// The full log is the head, then each run's bins bytes in run order, then zero bytes for the
// padding.
std::vector<std::uint8_t> LogBytes(LogFormat format, const std::uint8_t* base_block,
                                   std::uint32_t sequence, std::span<const PageRun> runs,
                                   const std::uint8_t* bins) {
  LogParts parts = LogHead(format, base_block, sequence, runs, bins);
  std::vector<std::uint8_t> log = std::move(parts.head);
  for (const PageRun& run : runs)
    log.insert(log.end(), bins + run.offset, bins + run.offset + run.size);
  log.resize(log.size() + parts.padding, 0);
  return log;
}

}  // namespace hive
