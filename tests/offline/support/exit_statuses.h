#pragma once

// The Linux command's exit statuses as its man page lists them: what the
// process tests expect, written down apart from the code that returns them.

namespace hive_test::exit_statuses {

inline constexpr int kOk = 0;
inline constexpr int kWouldChange = 1;
inline constexpr int kUsage = 2;
inline constexpr int kOutOfMemory = 3;
inline constexpr int kNoTarget = 4;
inline constexpr int kRefused = 5;
inline constexpr int kHibernated = 6;
inline constexpr int kLocked = 7;
inline constexpr int kNoUsbKey = 8;
inline constexpr int kNotSaved = 9;
inline constexpr int kMixed = 10;
inline constexpr int kNotNextBoot = 12;

}  // namespace hive_test::exit_statuses
