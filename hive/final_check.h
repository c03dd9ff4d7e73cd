#pragma once

// What the run loaded of a hive file, kept so that a commit can tell, just
// before its first write, that the file is still exactly that wherever it
// will write: the same file (inode) under the same name in the same folder,
// as long, with the same times, and holding the same bytes in its base
// block and in every page the commit is about to overwrite. Times alone
// cannot show it: a write within the clock's tick leaves them as they
// were, and a file renamed over may keep the loaded file's ctime.

#include <sys/stat.h>

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "hive/hive.h"

namespace hive {

class AsLoaded final : public PageKeeper {
 public:
  // `file` is the file's status and `bytes` its bytes, as loaded (before
  // any recovery changed them): the file from its start, maybe not to its
  // end. Past what was loaded the file holds nothing of the hive.
  void Start(const struct stat& file, std::span<const std::uint8_t> bytes);
  // Keeps the page's bytes as they are now, unless kept already (the first
  // change counts) or it lies past the file's end.
  void BeforeFirstChange(std::uint32_t page, std::span<const std::uint8_t> bytes) override;
  // The file's times after a change of its own metadata by this run
  // (space reserved), to compare with from then on.
  void Retime(const struct stat& now);

  struct Place {
    int folder_fd;            // the folder the run opened
    const std::string& name;  // the file's name in it
  };
  // The final check: whether the file open as `fd` is still the one loaded,
  // at `place`, and still holds the loaded bytes in its base block and in
  // each of `pages` (ascending) that lies inside it. The file's own status
  // is asked last, so that a write landing while the bytes are compared
  // shows in its times.
  bool Unchanged(int fd, const Place& place, std::span<const std::uint32_t> pages) const;

  const struct stat& file() const { return file_; }

 private:
  struct stat file_ {};
  // Where the bytes loaded end: pages from there on were never the hive's.
  std::uint64_t loaded_end_ = 0;
  std::vector<std::uint8_t> base_block_;
  std::map<std::uint32_t, std::vector<std::uint8_t>> pages_;
  // A page could not be kept (memory ran out): nothing can be shown.
  bool incomplete_ = false;
};

enum class Lease {
  Held,     // until LetOthersIn, an open or truncation by anyone else waits
            // (for the kernel's lease-break time at most,
            // /proc/sys/fs/lease-break-time)
  NoLease,  // none exists here (FUSE, network file systems, leases
            // disabled, not the file's owner): others are not held off
  InUse,    // another open of the file kept it from being granted throughout
};

// Where the kernel can hold every other opener of the file off (a write
// lease, local file systems only): takes it on `fd`, which must then be
// the only open of the file anywhere, this run's own included. Another
// open is waited for, `wait_milliseconds` at most.
Lease HoldOthersOff(int fd, int wait_milliseconds);
void LetOthersIn(int fd);

}  // namespace hive
