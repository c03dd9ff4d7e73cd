#pragma once

// Everything below a folder, to show that a run changed nothing: every
// entry's name, kind, permission bits, bytes and modification time,
// subfolders included.

#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

namespace hive_test {

struct EntryState {
  mode_t mode = 0;                  // S_IFREG, S_IFDIR, S_IFLNK, ... and the bits
  std::vector<std::uint8_t> bytes;  // a regular file's, or a link's target
  timespec mtime{};
  friend bool operator==(const EntryState& a, const EntryState& b) {
    return a.mode == b.mode && a.bytes == b.bytes && a.mtime.tv_sec == b.mtime.tv_sec &&
           a.mtime.tv_nsec == b.mtime.tv_nsec;
  }
};

// By path relative to the folder.
using TreeState = std::map<std::string, EntryState>;

// Files are aged first (AgeTree), so that a rewrite shows even within one
// clock tick.
TreeState CaptureTree(const std::string& folder);
void AgeTree(const std::string& folder);

// The paths whose state differs, appeared or vanished; empty when none.
std::vector<std::string> Differences(const TreeState& before, const TreeState& after);

}  // namespace hive_test
