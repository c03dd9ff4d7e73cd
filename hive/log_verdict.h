#pragma once

// Why the transaction logs beside a dirty hive could not recover it, one
// log at a time, in words for whoever must decide what to do next: absent,
// no log at all, another hive's, damaged at an offset, older than the hive.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace hive {

struct LogBeside {
  std::string name;  // as found in the folder, or as it would be named
  bool exists = false;
  bool read = false;                    // false: there, but it could not be read
  std::span<const std::uint8_t> bytes;  // what was read of it
  // Where an entry starts that its reading stopped at, unread.
  std::optional<std::uint64_t> damaged_at = std::nullopt;
};

// `primary` is the hive's first sector as the file holds it. One clause per
// log, joined by "; ": "SYSTEM.LOG1 damaged at offset 0x1200".
std::string ExplainLogs(std::span<const std::uint8_t> primary, std::span<const LogBeside> logs);

}  // namespace hive
