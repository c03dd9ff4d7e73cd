#pragma once

// Which log a commit writes, and in which format: the ones the
// installation's own Windows reads when it finds the hive dirty. Windows
// 8.1 and later read new-format logs and alternate between .LOG1 and
// .LOG2; Vista to 8 read only old-format logs and write .LOG1 (.LOG2 only
// after a failed write); XP and before keep a single old-format .LOG.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

#include "hive/log_file.h"

namespace hive {

// What the choice needs to know of one log beside the hive.
struct LogSeen {
  bool exists = false;
  std::optional<std::uint32_t> file_type;  // of a first sector that starts with "regf"
  std::uint32_t highest = 0;               // the highest sequence number it holds
};

// Indexes into the logs beside a hive: SYSTEM.LOG, SYSTEM.LOG1, SYSTEM.LOG2.
inline constexpr std::size_t kSingleLogIndex = 0;
inline constexpr std::size_t kLog1Index = 1;
inline constexpr std::size_t kLog2Index = 2;

struct LogChoice {
  LogFormat format;
  std::size_t log;  // an index as above
};

// The format is the one the logs there are in (.LOG1 and .LOG2 first, a
// new-format one winning, then .LOG); where no log tells, the one the
// installation's build number (asked for only then) says; where that
// cannot be read either, the new format. New format: the one of .LOG1 and
// .LOG2 with the older entries (or the one there is; .LOG1 when there is
// none). Old format: .LOG1, or .LOG where the installation keeps a single
// log (only a .LOG there, or a build before Vista).
LogChoice ChooseLog(const std::array<LogSeen, 3>& logs,
                    const std::function<std::optional<std::uint32_t>()>& installed_build);

// The build number the SOFTWARE hive open as `software_fd` records
// (Microsoft\Windows NT\CurrentVersion, CurrentBuildNumber or else
// CurrentBuild, a REG_SZ of digits). Only its base block (checked) and the
// cells on that path are read, each reference checked against the hive
// bins data size before it is used, a bounded number of them: whatever
// the file's size, its cost is a few hundred small reads. nullopt when the
// path or the value is not there as a hive holds it, or not a number.
std::optional<std::uint32_t> InstalledBuild(int software_fd);

}  // namespace hive
