#pragma once

// Putting changed pages of a hive back into its file in place, the way
// Windows does since 8.1, so that a crash at any moment leaves either the
// old hive, clean, or a dirty hive whose log recovers exactly the new one:
//
//   1. the changed pages go to a transaction log as one log entry, flushed;
//   2. the hive's base block is marked dirty (its sequence numbers differ,
//      the secondary one naming that entry), flushed;
//   3. the pages are written in place, flushed;
//   4. the base block is marked clean, flushed.
//
// The file keeps its inode, so its owner, permissions, Windows security
// descriptor, attributes, streams and hard links stay as they were; nothing
// that did not change is rewritten.

#include <cstdint>
#include <span>
#include <vector>

#include "hive/log_file.h"

namespace hive {

// `image` is the whole hive as it is to be (base block first, then the hive
// bins data); `pages` the 4096-byte pages of its hive bins data (index =
// offset / 4096) that differ from the file, ascending. The log entry gets
// the sequence number `sequence`, which must be above every sequence number
// in the hive and both its logs, so that no stale entry can ever follow it;
// the hive ends clean with both sequence numbers `sequence` + 1. `log_fd`
// is the log to write, `hive_fd` the hive file, both open for writing.
enum class CommitResult {
  Done,
  // Failed before the hive was touched: it is the old hive, clean.
  HiveUntouched,
  // Failed after: the hive is dirty and its log holds the whole change.
  HiveDirty,
};
// `format` is the log format the installation's Windows reads: the old one
// holds the pages and a copy of the base block with the numbers the hive
// will have (`sequence` + 1), and Windows XP to 8 recover from it.
CommitResult CommitThroughLog(int hive_fd, int log_fd, std::span<const std::uint8_t> image,
                              std::span<const std::uint32_t> pages, std::uint32_t sequence,
                              LogFormat format = LogFormat::kNew);

// What a recovery from the logs made of a dirty hive, kept apart from the
// changes made to it afterwards: those may only reach the file through a
// log of their own, after the recovered hive is in place.
struct Recovered {
  std::vector<std::uint8_t> base_block;  // the first sector
  std::vector<std::uint32_t> pages;      // ascending
  std::vector<std::uint8_t> page_bytes;  // 4096 bytes for each of `pages`
};

// Writes a recovered hive's pages into its dirty file in place, then marks
// it clean with both sequence numbers `sequence`. No log is needed: until
// the base block is clean, recovery from the same logs gives the same pages
// again, whatever part of them reached the file.
bool SettleRecovered(int hive_fd, const Recovered& recovered, std::uint32_t sequence);

// Test seam. The steps, in order; a fault hook returning true for a step
// makes it fail there, as if the process had died just before it (nothing
// of that step or after reaches the files). WritePage is asked before
// every run of contiguous pages.
enum class CommitStep {
  WriteLog,
  SyncLog,
  MarkDirty,
  SyncDirty,
  WritePage,
  SyncPages,
  MarkClean,
  SyncClean,
};
using CommitFault = bool (*)(CommitStep step);
// Installs `fault` (nullptr: none) and returns the one it replaces.
CommitFault SetCommitFaultForTesting(CommitFault fault);

}  // namespace hive
