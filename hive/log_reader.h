#pragma once

// A transaction log file read for what it really holds. Anyone who may
// write the hive's folder may plant a log beside it: a few bytes that name
// gigabytes of entries, or a sparse file of gigabytes. Nothing here takes
// memory or time for a size a log names before the file is shown to hold
// it: entries are read one by one, each header judged before its body is
// read, each body hashed a piece at a time before a byte of it is kept,
// the first entry that is not sealed ends them as it ends Windows' chain,
// a hole where an entry's header should be ends them too, holes inside
// what is read count as zeros only up to a few MB (a sparse copy of a real
// log has no more), and the search for sequence numbers reads only the
// file's data, a piece at a time. On a file system that cannot tell where
// a sparse file's holes are, no more of a sparse log is read, from its
// start, than the larger of the blocks it has allocated and twice its
// hive's size, and those few MB.

#include <cstdint>
#include <optional>
#include <vector>

namespace hive {

enum class LogRead {
  // Only what the choice of the next log needs: sequence numbers and format.
  kSequencesOnly,
  // Also the part of the log a recovery reads.
  kForRecovery,
};

struct LogFileContents {
  // From offset 0: the first sector and, asked for recovery and when the
  // first sector is a valid log base block, a new-format log's entries up to
  // the first one whose header does not hold or whose bytes are not all in
  // the file, or an old-format log's dirty vector and the sectors it
  // announces when they are all there. Recovery reads this as the log.
  std::vector<std::uint8_t> bytes;
  // HighestLogSequence over the whole file: every entry header at any
  // sector boundary of its data, stale ones included.
  std::uint32_t highest = 0;
  // The same over entry headers alone, its base block's numbers left out.
  std::uint32_t highest_entry = 0;
  // The file type of a first sector that starts with "regf", valid or not.
  std::optional<std::uint32_t> file_type;
  // Where a new-format entry starts ("HvLE") that ends the entries read:
  // its header or its body does not hold. Not kept in `bytes`.
  std::optional<std::uint64_t> damaged_at;
};

// Whether the file system is asked where a file's holes are. kUnknown
// reads the file as one that cannot tell (FUSE, ntfs-3g), as tests do.
enum class Holes { kAsked, kUnknown };

// Holes that a copy of a log may hold, read as the zeros they stand for
// (see DataMap in log_reader.cpp).
inline constexpr std::uint64_t kHoleAllowance = std::uint64_t{4} << 20;

// How far from its start a sparse file is read where the file system cannot
// tell where its holes are: the larger of its `allocated` bytes and twice
// its hive's size (`hive_size`), and kHoleAllowance. Nothing a hive's logs
// hold lies past that.
inline std::uint64_t BlindReadBound(std::uint64_t allocated, std::uint64_t hive_size) {
  return (allocated > 2 * hive_size ? allocated : 2 * hive_size) + kHoleAllowance;
}

// The open log file `fd` of a hive file of `hive_size` bytes; nullopt when
// it cannot be read (an I/O error, a file that shrinks under the reader).
// The file's read position is moved.
std::optional<LogFileContents> ReadLogFile(int fd, LogRead what, std::uint64_t hive_size = 0,
                                           Holes holes = Holes::kAsked);

}  // namespace hive
