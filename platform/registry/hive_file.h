#pragma once

// One hive file of the folder that stands for HKEY_LOCAL_MACHINE, open in
// libhivex for as long as keys of it are open: found, locked against other
// runs of this program, checked, and only then trusted.

#include <hivex.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <string_view>

#include "platform/registry/registry.h"

namespace registry {

// ERROR_BADDB: the file is not a hive this store may use.
inline constexpr Status ErrorBadDatabase = 1009;

class HiveFile {
 public:
  // Opens the hive `name` (a Windows-1252 key name such as "SYSTEM", matched
  // without regard to case against the file names of `folder`). Refused
  // (nullptr, the reason in *status) when the folder or the file is
  // missing, the name is ambiguous, the file is not a regular file or
  // cannot be read, its base block is not clean, libhivex refuses it, or
  // any key or value in it cannot be read.
  static std::unique_ptr<HiveFile> Open(const std::string& folder, std::string_view name,
                                        Status* status);
  ~HiveFile();
  HiveFile(const HiveFile&) = delete;
  HiveFile& operator=(const HiveFile&) = delete;

  hive_h* Hive() const { return hive_; }
  hive_node_h Root() const { return root_; }
  // Whether changes may be written back: the file and its folder carry write
  // permission (their bits, which this store honours even for root, as
  // Windows honours a read-only attribute) and this user may write them.
  bool Writable() const { return writable_; }
  // Puts the changes made through Hive() into the file (hive_commit.h).
  bool Commit();

 private:
  HiveFile(std::string folder, std::string file_name, int lock_fd);
  Status Load();

  std::string folder_;
  std::string file_name_;
  int lock_fd_;
  struct stat original_ {};
  hive_h* hive_ = nullptr;
  hive_node_h root_ = 0;
  bool writable_ = false;
};

}  // namespace registry
