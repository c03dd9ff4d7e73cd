#include "hive/log_reader.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <span>

#include "hive/format.h"
#include "hive/log_file.h"
#include "hive/marvin32.h"
#include "hive/read_at.h"

namespace hive {

namespace {

// The piece the search for sequence numbers reads at a time.
constexpr std::size_t kScanPiece = std::size_t{1} << 20;

// Appends the file's bytes [bytes.size(), to) to `bytes`.
bool ReadOn(int fd, std::vector<std::uint8_t>& bytes, std::uint64_t to) {
  const std::size_t from = bytes.size();
  bytes.resize(static_cast<std::size_t>(to));
  return ReadAt(fd, bytes.data() + from, bytes.size() - from, from);
}

std::uint64_t RoundUpToSector(std::uint64_t n) {
  return (n + kSectorSize - 1) / kSectorSize * kSectorSize;
}

// Where the file holds data and where holes. A file system that cannot
// tell (FUSE, ntfs-3g among them, shows the whole file as data) is blind
// to them; a file it reports fewer blocks for than its size then has holes
// somewhere that cannot be found (or is compressed), and it is read no
// further from its start than the larger of its allocated bytes and twice
// its hive's size, and the allowance below. Entries and sequence numbers
// past that are not read: a chain of entries reaching them would have to
// fill the file, and Windows' logs of a hive are not that much larger than
// it.
class DataMap {
 public:
  DataMap(int fd, const struct stat& st, std::uint64_t hive_size, Holes holes)
      : fd_(fd), size_(static_cast<std::uint64_t>(st.st_size)) {
    const std::uint64_t allocated = static_cast<std::uint64_t>(st.st_blocks) * 512;
    const bool sparse = allocated < size_;
    blind_ = sparse && (holes == Holes::kUnknown || HoleFrom(0) >= size_);
    budget_ = BlindReadBound(allocated, hive_size);
  }

  bool blind() const { return blind_; }
  // The end of what may be read: the file's size, or where a blind read's
  // budget ends.
  std::uint64_t end() const { return blind_ ? std::min(size_, budget_) : size_; }

  // The first offset at or after `at` holding data; the file's size when
  // only a hole follows.
  std::uint64_t DataFrom(std::uint64_t at) const {
    if (at >= size_) return size_;
    if (blind_) return at;
    const off_t found = lseek(fd_, static_cast<off_t>(at), SEEK_DATA);
    if (found < 0) return errno == ENXIO ? size_ : at;
    return std::min(static_cast<std::uint64_t>(found), size_);
  }
  // The first hole at or after `at` (the file's end counts as one).
  std::uint64_t HoleFrom(std::uint64_t at) const {
    if (blind_) return size_;
    const off_t found = lseek(fd_, static_cast<off_t>(at), SEEK_HOLE);
    if (found < 0) return size_;
    return std::min(static_cast<std::uint64_t>(found), size_);
  }
  // Whether [from, to) lies in what may be read and holds no hole.
  bool AllData(std::uint64_t from, std::uint64_t to) const {
    if (to > end() || from >= to) return to <= end();
    return DataFrom(from) == from && HoleFrom(from) >= to;
  }
  // How many bytes of [from, to) (inside the file) are holes.
  std::uint64_t HoleBytes(std::uint64_t from, std::uint64_t to) const {
    std::uint64_t holes = 0;
    while (from < to) {
      const std::uint64_t data = std::min(DataFrom(from), to);
      holes += data - from;
      if (data == to) break;
      from = std::max(HoleFrom(data), data + 1);
    }
    return holes;
  }

  // A copy of a log made by a tool that leaves holes for blocks of zeros
  // (xz, cp --sparse, rsync -S) holds the zeros of its pages as holes. Those
  // are read as the zeros they stand for, up to this much in a log; beyond
  // it a hole is taken for bytes the log does not hold.
  static constexpr std::uint64_t kHoleAllowance = hive::kHoleAllowance;

 private:
  int fd_;
  std::uint64_t size_;
  bool blind_ = false;
  std::uint64_t budget_ = 0;
};

// Whether [from, to) is held by the file, holes within the allowance left.
bool Held(const DataMap& map, std::uint64_t from, std::uint64_t to, std::uint64_t& allowance) {
  if (to > map.end()) return false;
  const std::uint64_t holes = map.HoleBytes(from, to);
  if (holes > allowance) return false;
  allowance -= holes;
  return true;
}

// Hash-1 of the entry at `at` of `size` bytes (its header `header`), over
// its body read a piece at a time into `piece`: nothing is kept of an
// entry before it is shown whole and sealed. nullopt when a read fails.
std::optional<bool> BodySealed(int fd, const std::uint8_t* header, std::uint64_t at,
                               std::uint32_t size, std::vector<std::uint8_t>& piece) {
  Marvin32Hasher body(kLogHashSeed);
  for (std::uint64_t from = at + kEntryHeaderSize; from < at + size;) {
    const auto length =
        static_cast<std::size_t>(std::min<std::uint64_t>(kScanPiece, at + size - from));
    piece.resize(length);
    if (!ReadAt(fd, piece.data(), length, from)) return std::nullopt;
    body.Add(piece.data(), length);
    from += length;
  }
  return body.Finish() == EntryHash1(header);
}

// A new-format log's entries from offset 512, each header judged before its
// body is read and each body's Hash-1 before it is kept; a hole where an
// entry's header should be, or the first entry Windows would stop at, ends
// them.
bool ReadEntries(int fd, const DataMap& map, std::vector<std::uint8_t>& bytes,
                 std::optional<std::uint64_t>* damaged_at) {
  std::uint64_t allowance = DataMap::kHoleAllowance;
  std::vector<std::uint8_t> piece;
  for (std::uint64_t at = bytes.size(); at + kEntryHeaderSize <= map.end();) {
    if (!map.AllData(at, at + kEntryHeaderSize)) return true;
    std::uint8_t header[kEntryHeaderSize];
    if (!ReadAt(fd, header, sizeof header, at)) return false;
    // An entry starts here, but it is not one Windows would read on from.
    const auto damaged = [&] {
      if (std::memcmp(header, "HvLE", 4) == 0) *damaged_at = at;
      return true;
    };
    const std::uint32_t entry_size = SealedEntrySize(header);
    if (entry_size == 0 || !Held(map, at, at + entry_size, allowance)) return damaged();
    const std::optional<bool> sealed = BodySealed(fd, header, at, entry_size, piece);
    if (!sealed) return false;
    if (!*sealed) return damaged();
    if (!ReadOn(fd, bytes, at + entry_size)) return false;
    at += entry_size;
  }
  return true;
}

// An old-format log's dirty vector, then the sectors it announces, each
// read only when the file holds all of it.
bool ReadDirtySectors(int fd, const DataMap& map, const LogBaseBlock& header,
                      std::vector<std::uint8_t>& bytes) {
  std::uint64_t allowance = DataMap::kHoleAllowance;
  const std::uint64_t vector_end = kSectorSize + DirtyVectorSize(header);
  if (!Held(map, kSectorSize, vector_end, allowance)) return true;
  if (!ReadOn(fd, bytes, vector_end)) return false;
  const std::optional<DirtySectors> dirty =
      CountDirtySectors(std::span(bytes).subspan(kSectorSize), header);
  if (!dirty) return true;
  const std::uint64_t end = dirty->offset + std::uint64_t{dirty->count} * kSectorSize;
  if (!Held(map, dirty->offset, end, allowance)) return true;
  return ReadOn(fd, bytes, end);
}

// The highest entry sequence number in the file's data from `from` (a
// sector boundary) on, read a piece at a time; holes are skipped unread.
std::optional<std::uint32_t> HighestInData(int fd, const DataMap& map, std::uint64_t from) {
  std::uint32_t highest = 0;
  std::vector<std::uint8_t> piece;
  const std::uint64_t size = map.end();
  while (from < size) {
    const std::uint64_t data = map.DataFrom(from);
    if (data >= size) break;
    const std::uint64_t start = data / kSectorSize * kSectorSize;
    const std::uint64_t end = std::min(size, RoundUpToSector(map.HoleFrom(data)));
    for (std::uint64_t at = start; at < end;) {
      const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(kScanPiece, end - at));
      piece.resize(length);
      if (!ReadAt(fd, piece.data(), length, at)) return std::nullopt;
      highest = std::max(highest, HighestEntrySequence(piece));
      at += length;
    }
    from = std::max(end, from + kSectorSize);
  }
  return highest;
}

}  // namespace

std::optional<LogFileContents> ReadLogFile(int fd, LogRead what, std::uint64_t hive_size,
                                           Holes holes) {
  struct stat st;
  if (fstat(fd, &st) != 0 || st.st_size < 0) return std::nullopt;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  const DataMap map(fd, st, hive_size, holes);

  LogFileContents log;
  if (!ReadOn(fd, log.bytes, std::min<std::uint64_t>(size, kSectorSize))) return std::nullopt;
  if (log.bytes.size() >= kFileTypeOffset + 4 && Load32(log.bytes.data()) == kRegfSignature)
    log.file_type = Load32(log.bytes.data() + kFileTypeOffset);

  if (what == LogRead::kForRecovery) {
    if (const std::optional<LogBaseBlock> header = ReadLogBaseBlock(log.bytes)) {
      const bool read = header->file_type == kFileTypeNewLog
                            ? ReadEntries(fd, map, log.bytes, &log.damaged_at)
                            : ReadDirtySectors(fd, map, *header, log.bytes);
      if (!read) return std::nullopt;
    }
  }
  // What was read is searched in memory; the rest of the file where it
  // holds data.
  const std::optional<std::uint32_t> rest = HighestInData(
      fd, map, std::max<std::uint64_t>(kSectorSize, log.bytes.size() / kSectorSize * kSectorSize));
  if (!rest) return std::nullopt;
  log.highest = std::max(HighestLogSequence(log.bytes), *rest);
  log.highest_entry =
      log.bytes.size() > kSectorSize
          ? std::max(HighestEntrySequence(std::span(log.bytes).subspan(kSectorSize)), *rest)
          : *rest;
  return log;
}

}  // namespace hive
