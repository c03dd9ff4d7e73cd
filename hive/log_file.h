#pragma once

// A hive's transaction log file, in either of its two formats, read into the
// page writes it holds; and the one log the commit writes.
//
// Old format (file type 1): the base block's first sector, then a "DIRT"
// bitmap with one bit per 512-byte sector of the hive bins data, then the
// dirty sectors in bitmap order. New format (file type 6): the base block's
// first sector, then "HvLE" entries back to back from offset 512, each
// carrying its pages and sealed by two Marvin32 hashes.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "hive/format.h"

namespace hive {

// What recovery needs from the copy of the base block a log starts with.
struct LogBaseBlock {
  std::uint32_t file_type;  // kFileTypeOldLog, kFileTypeOldLogType2 or kFileTypeNewLog
  std::uint32_t sequence;   // primary and secondary, equal in a valid log
  std::uint64_t last_written;
  std::uint32_t bins_size;
  std::uint32_t flags;
};

// The log's base block when it is one Windows would accept: signature,
// version 1, direct-load format, a log file type (2 in an old-format log
// of Windows 2000 and before), a hive bins data size in
// whole pages, equal sequence numbers and a correct checksum. nullopt otherwise.
std::optional<LogBaseBlock> ReadLogBaseBlock(std::span<const std::uint8_t> log);

// Bytes to copy to `offset` of the hive bins data.
struct PageWrite {
  std::uint32_t offset;
  std::span<const std::uint8_t> bytes;
};

// One step of recovery: after it, the hive bins data is `bins_size` long,
// holds `writes`, and the base block carries `sequence` and the KTM bit of
// `flags`. A new-format entry is one step; a whole old-format log is one.
struct LogEntry {
  std::uint32_t sequence;
  std::uint32_t flags;
  std::uint32_t bins_size;
  std::vector<PageWrite> writes;
};

// The new-format entries from offset 512 up to the first that Windows would
// stop at: a missing "HvLE" signature, a size that is not a whole number of
// sectors or overruns the file, a wrong Hash-1 or Hash-2, a hive bins data size
// not in whole pages, page references that overrun the entry or point past
// the entry's hive bins data size. Sequence numbers are not judged here.
// The writes point into `log`.
std::vector<LogEntry> ReadNewFormatEntries(std::span<const std::uint8_t> log);

// The old-format log as one step, with `header` its valid base block; nullopt
// when the dirty vector's signature is wrong or the bitmap or the sectors it
// announces overrun the file. Contiguous dirty sectors make one write.
std::optional<LogEntry> ReadOldFormatLog(std::span<const std::uint8_t> log,
                                         const LogBaseBlock& header);

// The highest sequence number the log carries anywhere: its base block's two
// (when it has a "regf" signature, valid or not) and the header of every
// "HvLE" entry at any sector boundary, including stale ones beyond the chain
// a recovery follows. 0 when there is none.
std::uint32_t HighestLogSequence(std::span<const std::uint8_t> log);
// The same over entry headers alone: `sectors` is a stretch of a log that
// starts on a sector boundary past its first sector.
std::uint32_t HighestEntrySequence(std::span<const std::uint8_t> sectors);

// What a log's reader may judge of a new-format entry from its first
// kEntryHeaderSize bytes before reading the rest: the entry's size when the
// header is one Windows would read on from ("HvLE", a size in whole sectors
// and Hash-2 right), 0 otherwise. Hash-1 needs the whole entry.
inline constexpr std::size_t kEntryHeaderSize = 40;
std::uint32_t SealedEntrySize(const std::uint8_t* header);
// The Hash-1 the header records: Marvin32 (kLogHashSeed) of the entry's
// bytes after its header.
std::uint64_t EntryHash1(const std::uint8_t* header);

// Where an old-format log's dirty sectors start and how many it announces:
// `vector` holds the log from its dirty vector's offset (512) on, at least
// DirtyVectorSize(header) bytes. nullopt when it does not start with "DIRT".
std::size_t DirtyVectorSize(const LogBaseBlock& header);
struct DirtySectors {
  std::size_t offset;  // in the log
  std::size_t count;
};
std::optional<DirtySectors> CountDirtySectors(std::span<const std::uint8_t> vector,
                                              const LogBaseBlock& header);

// A stretch of the hive bins data, in whole pages.
struct PageRun {
  std::uint32_t offset;
  std::uint32_t size;
};

// The formats a commit writes its log in: new (Windows 8.1 and later read
// it), old (Windows XP to 8 read only that one), and old with file type 2
// (Windows 2000 and before, for which type 1 is SYSTEM.ALT's, an
// alternate hive, not a log).
enum class LogFormat { kOld, kNew, kOldType2 };

// A log holding one commit, in the parts it is written in, so that the
// pages need not be copied first: `head`, then the runs' bytes straight
// from the hive bins data in the runs' order, then `padding` zero bytes.
struct LogParts {
  std::vector<std::uint8_t> head;
  std::size_t payload = 0;  // the runs' bytes
  std::size_t padding = 0;
};
// The padding's bytes: always fewer than a page of zeros.
inline constexpr std::uint8_t kLogPadding[4096] = {};

// `base_block` is the primary's base block as the primary will be (4096
// bytes); the runs must lie inside its hive bins data, `bins`.
//
// New format: the first 512 bytes of `base_block` with both sequence
// numbers set to `sequence`, file type 6 and its checksum recomputed; then
// one HvLE entry at offset 512 with that sequence number, the base block's
// KTM flag bit, its hive bins data size, the runs as page references and
// their bytes, sealed by both hashes and padded with zeros to end on a
// 4096-byte boundary of the file, as every entry Windows writes does.
//
// Old format: the first 512 bytes of `base_block`, its sequence numbers as
// they are (Windows gives the log the numbers the primary will have), file
// type 1 (kOldType2: 2) and its checksum recomputed; then the dirty vector, "DIRT" and one
// bit for each 512-byte sector of the base block's hive bins data size, set
// for the runs' sectors, padded to a whole sector; then the runs' bytes.
// `sequence` is not used.
LogParts LogHead(LogFormat format, const std::uint8_t* base_block, std::uint32_t sequence,
                 std::span<const PageRun> runs, const std::uint8_t* bins);

// The whole content of that log.
std::vector<std::uint8_t> LogBytes(LogFormat format, const std::uint8_t* base_block,
                                   std::uint32_t sequence, std::span<const PageRun> runs,
                                   const std::uint8_t* bins);
inline std::vector<std::uint8_t> NewFormatLog(const std::uint8_t* base_block,
                                              std::uint32_t sequence, std::span<const PageRun> runs,
                                              const std::uint8_t* bins) {
  return LogBytes(LogFormat::kNew, base_block, sequence, runs, bins);
}

}  // namespace hive
