#pragma once

// Putting changed pages of a hive back into its file in place, the way
// Windows does since 8.1, so that a crash at any moment leaves either the
// old hive, clean, or a dirty hive whose log recovers exactly the new one;
// and so that nothing anyone else wrote to the file is overwritten.
//
// The rules the order of a commit keeps (each is relied on by the next;
// tests/offline/commit_order_test.cpp records the real calls and replays a
// power cut after each):
//
//   1. Everything slow comes first: the logs beside the hive are read, the
//      highest sequence number found, the log chosen and opened (made, and
//      its name flushed with the folder), the log entry's bytes built, and
//      space for a growing hive reserved, before the final check.
//   2. The final check compares the file as it is now with the file as it
//      was loaded: its folder path, its name, the bytes of its base block
//      and of every page the commit will overwrite (copies kept before
//      their first change, recovered pages included), then its inode, size,
//      mtime and ctime. Any difference: the hive is not written at all.
//   3. Between the final check and the first write to the hive nothing
//      reads a file, waits for a lock or flushes.
//   4. The log entry is written whole and flushed before the hive is marked
//      dirty; a log made for the commit has its name flushed before that
//      too. A dirty hive always has a log that completes it.
//   5. The dirty mark (the base block's first sector, one sector written
//      whole: its secondary sequence number names the entry) is flushed
//      before any page is written in place.
//   6. Every page is written and flushed before the clean mark is written.
//   7. The clean mark numbers the hive above every entry any log holds, so
//      that no stale entry can ever be taken for a later change of it.
//   8. A hive recovered from its own logs is settled in place (its pages
//      written, flushed, its base block marked clean, flushed) before any
//      log is overwritten: until it is clean its own logs recover it, and
//      whatever part of the settling reached the file, they recover the
//      same hive again.
//   9. Where a write lease exists (hive_file.cpp), it is taken before the
//      final check and let go after the last flush: nobody else can open
//      the file in between. An opener that was there first keeps it from
//      being granted: waited for, then nothing is written. Where no lease
//      exists (FUSE, network file systems), a write by someone who takes
//      no lock to a byte the commit overwrites is lost if it lands after
//      the final check and before the commit's write of that byte:
//      microseconds for the base block; for the pages, the dirty mark's
//      flush and the page writes before theirs (for a recovered hive, the
//      whole settling and the log's write and flush too).
//
// The file keeps its inode, so its owner, permissions, Windows security
// descriptor, attributes and streams stay as they were (a hive with a
// second hard link is never loaded); nothing that did not change is
// rewritten.

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "hive/log_file.h"

namespace hive {

enum class CommitResult {
  Done,
  // Failed before the hive was touched (the final check included): it is
  // the hive as it was, clean or dirty with its own logs.
  HiveUntouched,
  // Failed after: the hive is dirty and its log holds the whole change.
  HiveDirty,
};

// What a recovery from the logs made of a dirty hive, kept apart from the
// changes made to it afterwards: those may only reach the file through a
// log of their own, after the recovered hive is in place.
struct Recovered {
  std::vector<std::uint8_t> base_block;  // the first sector
  std::vector<std::uint32_t> pages;      // ascending
  std::vector<std::uint8_t> page_bytes;  // 4096 bytes for each of `pages`
};

struct CommitFiles {
  int hive = -1;  // the hive file, open for writing
  int log = -1;   // the log to write, open for writing
  // The folder, when the log was made for this commit (its name must be
  // flushed); -1 when it was there.
  int new_log_folder = -1;
  // The format of the log's entry: the one the installation's Windows reads.
  LogFormat log_format = LogFormat::kNew;
};

// The final check (rule 2), called once, at the last moment before the
// hive is first written; false stops the commit with the hive untouched.
using FinalCheck = std::function<bool()>;

// `image` is the whole hive as it is to be (base block first, then the hive
// bins data); `pages` the 4096-byte pages of its hive bins data (index =
// offset / 4096) that this run changed, ascending; `recovered` (or nullptr)
// what a recovery changed before, settled first. The log entry gets the
// sequence number `sequence` (`sequence` + 1 after a recovered hive, which
// is settled clean with `sequence`), which must be above every sequence
// number in the hive and its logs; the hive ends clean with both sequence
// numbers one above the entry's.
CommitResult CommitThroughLog(const CommitFiles& files, std::span<const std::uint8_t> image,
                              std::span<const std::uint32_t> pages, std::uint32_t sequence,
                              const Recovered* recovered, const FinalCheck& final_check);

// Space for a hive of `size` bytes, taken where the file system can before
// the hive is touched, so that a full disk stops the commit while the hive
// is still the old one. False only when the disk is full. It may change the
// file's times.
bool ReserveSpace(int hive_fd, std::uint64_t size);

}  // namespace hive
