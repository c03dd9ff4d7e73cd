#pragma once

// One hive file of the folder that stands for HKEY_LOCAL_MACHINE, held for
// as long as keys of it are open: found (hive_folder.h), locked against
// other runs, read once into the run's own memory, recovered from its
// transaction logs when Windows left it dirty, checked whole, and only then
// trusted. Its changes go back in place, through a log (commit.h), and only
// if nothing moved under the run.
//
// The folder is the one the caller opened, never a path. Runs on one
// folder wait for each other on the folder's lock before either opens the
// hive; the hive is then opened once, for reading and writing from the
// start when the run may write, locked, and held by that open alone until
// the run ends.

#include <sys/stat.h>

#include <array>
#include <functional>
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

// Where a commit is about to make its first write: the folder, the hive
// (open, locked, as loaded) and its name in the folder.
struct BeforeWrite {
  int folder_fd;
  int hive_fd;
  const std::string& hive_name;
};

struct HiveFileOptions {
  // Never opens the file for writing, and never commits.
  bool read_only = false;
  // Read only: a hibernated installation's hive (or one whose hibernation
  // file is odd) is read all the same, and said to be (Hibernation()),
  // instead of refused.
  bool read_hibernated = false;
  // A dirty hive whose logs cannot recover it is taken as the file holds
  // it (its header intact), instead of refused: what only the logs held is
  // not applied. AcceptedDirty() then says why the logs could not serve.
  bool accept_dirty = false;
  // Called once, before a commit's first write to any file, with the hive
  // still as loaded; a fault stops the commit with nothing written.
  std::function<HiveError(const BeforeWrite&)> before_first_write = {};
};

// Whether a hive's base block (its first sector) says the hive is dirty:
// its two sequence numbers differ, or its checksum is wrong. Such a hive is
// to be recovered from its logs before it is used.
bool BaseBlockDirty(std::span<const std::uint8_t> base_block);

class HiveFile {
 public:
  // Opens the hive `name` (a Windows-1252 key name such as "SYSTEM",
  // matched without regard to case against the names in the folder open as
  // `folder_fd`, which the caller keeps). Refused (nullptr, the cause in
  // *error) when the file is missing, a name is ambiguous, the file is no
  // regular file, has more than one hard link or cannot be read, it is
  // locked by someone else for longer than a few seconds, the installation
  // is hibernated, the hive is damaged, or it is dirty and its logs cannot
  // recover it (each as `options` allows); and when memory runs out
  // (OutOfMemory: the caller ends the run). `sibling`: another hive of the
  // same folder that this run holds open: its lock of the folder is shared,
  // not waited for.
  static std::unique_ptr<HiveFile> Open(int folder_fd, std::string_view name,
                                        const HiveFileOptions& options, HiveError* error,
                                        const HiveFile* sibling = nullptr);
  // The same with nothing but `read_only` set.
  static std::unique_ptr<HiveFile> Open(int folder_fd, std::string_view name, bool read_only,
                                        HiveError* error, const HiveFile* sibling = nullptr);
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
  // Read with read_hibernated: why the installation may be hibernated
  // (Hibernated or HibernationFileOdd); None when it is not.
  const HiveError& Hibernation() const { return hibernation_; }
  // Dirty, its logs unable to recover it, taken as the file holds it:
  // Unrecoverable with the logs' verdicts as detail; None otherwise.
  const HiveError& AcceptedDirty() const { return accepted_dirty_; }

 private:
  HiveFile(int folder_fd, std::string file_name);
  HiveError Load(bool read_only);
  HiveError OpenHive(bool read_only, int* wait_milliseconds);
  HiveError LoadHive(Image image, std::optional<std::array<LogState, 3>> logs);
  bool Recover(Image& image, std::optional<std::array<LogState, 3>> logs, std::string* why);
  std::optional<std::uint32_t> NextSequence(const std::array<LogState, 3>& logs) const;
  // The check before a commit writes (final_check.h): the file open as
  // `hive_fd` is still the one loaded, where it was, with the bytes loaded
  // wherever the recovered pages and `pages` will go.
  bool NothingMoved(int hive_fd, std::span<const std::uint32_t> pages) const;
  // Settles a recovered hive, then commits `pages` through the log `log_fd`.
  CommitResult Write(int hive_fd, int log_fd, bool log_is_new, LogFormat format,
                     std::span<const std::uint32_t> pages, std::uint32_t sequence, bool* moved);

  HiveFileOptions options_;
  HiveError hibernation_;
  HiveError accepted_dirty_;
  // This hive's open of the folder, which holds the folder's lock: its own,
  // or one shared with its siblings.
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
