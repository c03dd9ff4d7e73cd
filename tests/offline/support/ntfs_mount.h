#pragma once

// An NTFS volume made for one test and mounted with ntfs-3g, as a Windows
// disk is on Linux: a file system that cannot tell where a sparse file's
// holes are, shows every folder alike, keeps each file's Windows security
// as `system.ntfs_acl` and rejects renameat2's RENAME_NOREPLACE. Needs
// root, /dev/fuse, mkntfs and ntfs-3g; why not, when it cannot be made
// (for GTEST_SKIP). Unmounted, and its image removed, on every way out.

#include <sys/types.h>

#include <string>

#include "tests/offline/support/temp_folder.h"

namespace hive_test {

class NtfsMount {
 public:
  // `options`: ntfs-3g's -o options ("" for none), such as the
  // "uid=1000,gid=1000,dmask=022,fmask=133" a desktop mounts with.
  explicit NtfsMount(const std::string& options = "", off_t size = off_t{512} << 20);
  ~NtfsMount();
  NtfsMount(const NtfsMount&) = delete;
  NtfsMount& operator=(const NtfsMount&) = delete;

  const std::string& why_not() const { return why_not_; }
  const std::string& path() const { return point_; }

 private:
  TempFolder scratch_;
  std::string point_;
  std::string why_not_;
  bool mounted_ = false;
};

}  // namespace hive_test
