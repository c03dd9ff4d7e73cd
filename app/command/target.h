#pragma once

// A target on the command line, found as the folder that holds the hives.
//
// The target is the folder of the hives (Windows/System32/config), the
// root of the installation or a folder on the way down (Windows,
// Windows/System32), below which the rest of Windows/System32/config is
// found in any case, or the SYSTEM hive file itself, whose folder is then
// the target. A block device or a disk image is named as such, with the
// way to mount it, or where it is mounted already. The path the user typed is opened as given;
// everything below it is opened relative to the folder above, never through a link, and the store
// is handed the folder this run opened, as that open, never its name
// again: a folder writable by others (ntfs-3g) cannot be swapped between
// the check and the use, with or without /proc.

#include <string>

#include "hive/hive_error.h"

class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  ~UniqueFd();
  UniqueFd(UniqueFd&& other) noexcept;
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  int get() const { return fd_; }

 private:
  int fd_;
};

struct ResolvedTarget {
  UniqueFd folder;           // the folder that holds the hives: what the store works in
  std::string shown_folder;  // the hive folder as the user knows it, for reports
  std::string hive_path;     // its SYSTEM hive, for reports; empty when there is none
  std::string hive_name;     // the hive's name in the folder, in its case
  // Why the target cannot be used (None when it can); its detail, when
  // set, is the whole message.
  hive::HiveError error;
};

ResolvedTarget ResolveTarget(const std::string& target);
