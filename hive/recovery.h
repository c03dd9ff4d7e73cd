#pragma once

// Bringing a dirty hive up to date from its transaction logs, in memory, the
// way Windows does when it loads the hive.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace hive {

// The contents of the transaction logs found beside a hive file (absent: nullopt).
struct Logs {
  std::optional<std::vector<std::uint8_t>> log, log1, log2;
};

enum class HiveState { Clean, Recovered, Unrecoverable };

struct Recovery {
  HiveState state;
  // 4096-byte pages of the hive bins data (index = offset / 4096) whose bytes in `hive` now
  // differ from the file's: every page a log wrote, and every page the hive grew by. Ascending.
  std::vector<std::uint32_t> changed_pages;
  // The highest sequence number found anywhere: the primary's two, each log's base block's two,
  // and the header of every log entry found (applied or not, valid hashes or not).
  std::uint32_t highest_sequence;
};

// `hive` holds the primary file's bytes. Clean: untouched. Recovered: `hive` holds the hive as
// Windows would have it in memory after loading: pages applied, grown to the last applied entry's
// hive bins data size, base block file type 0, hive bins data size and the KTM flag bit from the
// last entry applied (old format: from the log's base block), both sequence numbers equal to the
// last entry's (old format: the log's), checksum sealed. Bytes past the hive bins data that the
// file had are kept. Unrecoverable: dirty and nothing usable (no log, only logs whose base block
// is invalid or not eligible, nothing applicable), a log page landing in a hive bin that is not
// one, a page the hive grows by that no log entry writes whole (judged before the hive is grown,
// so that a size a log names costs nothing until the logs are shown to fill it), or the
// primary's base block too damaged to recover: `hive` is then unspecified and the caller
// refuses the hive.
//
// LOG1 and LOG2 are used if either holds a valid base block; the single .LOG only when they give
// nothing to apply. A valid new-format (type 6) base block in LOG1 or LOG2 makes that pair be
// read as new-format logs.
Recovery Recover(std::vector<std::uint8_t>& hive, const Logs& logs);

// A hive's bytes wherever they are held, for recovery to change in place
// and to grow at the end (the bytes it grows by being zero).
class HiveBytes {
 public:
  virtual ~HiveBytes() = default;
  virtual std::span<std::uint8_t> Bytes() = 0;
  virtual void Grow(std::size_t size) = 0;
  // Called before recovery changes `size` bytes at `bins_offset` of the
  // hive bins data (which may lie past the bytes there are yet).
  virtual void BeforeChange(std::size_t bins_offset, std::size_t size) {
    static_cast<void>(bins_offset);
    static_cast<void>(size);
  }
};
// The same recovery, of bytes held elsewhere than in a vector.
Recovery Recover(HiveBytes& hive, const Logs& logs);

}  // namespace hive
