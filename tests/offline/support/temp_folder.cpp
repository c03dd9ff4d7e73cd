/*
 * Makes a uniquely named folder under the system temp directory with mkdtemp and removes it with
 * everything inside when the object is destroyed. The destructor passes an error_code to each
 * call, so it does not throw. LeasesHoldOn checks whether a path lies on one of four listed local
 * file system types.
 */
#include "tests/offline/support/temp_folder.h"

#include <linux/magic.h>
#include <stdlib.h>
#include <sys/vfs.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>

namespace hive_test {

namespace fs = std::filesystem;

TempFolder::TempFolder() {
  // mkdtemp replaces the XXXXXX in place, which is why the pattern lives in a mutable std::string.
  std::string pattern = (fs::temp_directory_path() / "uvcflags-test-XXXXXX").string();
  // A failure throws, so a TempFolder object always has a created folder.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a temp folder");
  path_ = pattern;
}

TempFolder::~TempFolder() {
  std::error_code ignored;
  // Owner read, write and search are added to the folder and to every directory below it. A test
  // that removed them would otherwise make remove_all fail.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
  for (const auto& entry : fs::recursive_directory_iterator(path_, ignored)) {
    if (entry.is_directory(ignored)) {
      fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
  }
  fs::remove_all(path_, ignored);
}

std::vector<std::string> TempFolder::Entries() const {
  std::vector<std::string> names;
  // Unlike the destructor, this iterator takes no error_code, so an unreadable folder throws.
  for (const auto& entry : fs::directory_iterator(path_)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

bool LeasesHoldOn(const std::string& path) {
  struct statfs file_system {};
  if (statfs(path.c_str(), &file_system) != 0) return false;
  const auto type = static_cast<unsigned long>(file_system.f_type);
  // f_type is compared with the kernel's magic numbers; if statfs fails, the answer is false.
  return type == EXT4_SUPER_MAGIC || type == TMPFS_MAGIC || type == XFS_SUPER_MAGIC ||
         type == BTRFS_SUPER_MAGIC;
}

}  // namespace hive_test
