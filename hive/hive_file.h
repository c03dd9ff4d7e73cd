#pragma once

// One hive file of the folder that stands for HKEY_LOCAL_MACHINE, held for
// as long as keys of it are open: found (hive_folder.h), locked against
// other runs, read once into the run's own memory, recovered from its
// transaction logs when Windows left it dirty, checked whole, and only then
// trusted. Its changes go back in place, through a log (commit.h), and only
// if nothing moved under the run.
//
// The hive is opened for reading; a run that may write opens it again for
// writing through that descriptor (/proc/self/fd; by name only where /proc
// is missing, and then used only if it is the same file) before it takes
// the lock, and holds it by that open alone until it ends.

#include <sys/stat.h>

#include <array>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "hive/commit.h"
#include "hive/final_check.h"
#include "hive/hive.h"
#include "hive/hive_error.h"
#include "hive/hive_folder.h"
#include "hive/image.h"

namespace hive {

class HiveFile {
 public:
  // Opens the hive `name` (a Windows-1252 key name such as "SYSTEM",
  // matched without regard to case against the names in `folder`). Refused
  // (nullptr, the cause in *error) when the folder or the file is missing,
  // a name is ambiguous, the file is no regular file or cannot be read, it
  // is locked by someone else for longer than a few seconds, the
  // installation is hibernated, the hive is damaged, or it is dirty and its
  // logs cannot recover it; and when memory runs out (OutOfMemory: the
  // caller ends the run). `read_only`: the file is never opened for
  // writing, and nothing is ever committed.
  static std::unique_ptr<HiveFile> Open(const std::string& folder, std::string_view name,
                                        bool read_only, HiveError* error);
  ~HiveFile();
  HiveFile(const HiveFile&) = delete;
  HiveFile& operator=(const HiveFile&) = delete;

  Hive& hive() { return *hive_; }
  // Whether changes may be written back: not read-only, the file carries
  // write permission (its bits, honoured even for root, as Windows honours
  // a read-only attribute) and could be opened for writing.
  bool Writable() const { return writable_; }
  // Puts the changes made through hive() into the file. No fault when they
  // are there, or when there were none (nothing is then written at all);
  // otherwise why they are not.
  HiveError Commit();

 private:
  HiveFile(std::string folder, int folder_fd, std::string file_name);
  HiveError Load(bool read_only);
  void HoldOpenForWriting();
  HiveError LoadHive(Image image, std::optional<std::array<LogState, 3>> logs);
  bool Recover(Image& image, std::optional<std::array<LogState, 3>> logs);
  std::optional<std::uint32_t> NextSequence(const std::array<LogState, 3>& logs) const;
  // The check before a commit writes (final_check.h): the file open as
  // `hive_fd` is still the one loaded, where it was, with the bytes loaded
  // wherever the recovered pages and `pages` will go.
  bool NothingMoved(int hive_fd, std::span<const std::uint32_t> pages) const;
  // Settles a recovered hive, then commits `pages` through the log `log_fd`.
  CommitResult Write(int hive_fd, int log_fd, bool log_is_new, LogFormat format,
                     std::span<const std::uint32_t> pages, std::uint32_t sequence, bool* moved);

  std::string folder_;
  int folder_fd_;
  std::string file_name_;
  int fd_ = -1;  // the hive, locked; open for writing as well when the run may write
  bool writable_ = false;
  struct stat loaded_ {};
  std::unique_ptr<Hive> hive_;
  // A dirty hive as its logs recovered it, until that reaches the file.
  std::unique_ptr<Recovered> recovered_;
  std::uint32_t recovered_highest_ = 0;  // the highest sequence number recovery saw
  // The file as loaded, where the commit will write, for its final check.
  AsLoaded as_loaded_;
};

// How long a run waits for another's lock on the hive before it gives up.
inline constexpr int kLockWaitMilliseconds = 5000;

}  // namespace hive
