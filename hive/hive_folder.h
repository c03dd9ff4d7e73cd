#pragma once

// The folder that holds the hives (Windows\System32\config), opened once at
// the start and used only through that descriptor: its names found in any
// case, its plain files opened relative to it and never through a link, the
// transaction logs beside a hive, and whether the installation it belongs
// to is hibernated.
//
// The folder may be writable by other users (every folder of an ntfs-3g
// mount is): a file is opened once and trusted only as that open file,
// never by name again after it was checked.

#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "hive/format.h"
#include "hive/hive_error.h"
#include "hive/log_reader.h"

namespace hive {

// An open file descriptor, closed on every way out.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd();
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

bool SameFile(const struct stat& a, const struct stat& b);

// The folder `path` opened (-1 and the cause in *error when it cannot be).
int OpenFolder(const std::string& path, HiveError* error);

// The names in the folder that equal `wanted` (upper-cased Windows-1252)
// without regard to case. Linux allows two such names, Windows never.
std::vector<std::string> NamesLike(int folder_fd, const std::string& wanted);

// Opens a plain file of the folder, never through a link and never
// blocking on a fifo, a device or a lease; -1 otherwise (errno ELOOP for a
// link, EINVAL when the name leads to anything else than a regular file,
// EWOULDBLOCK while another process's lease holds the file). The file's
// type is known before it is opened for reading or writing, so nothing
// else (a device, whose open would run its driver) is ever opened; the
// open that follows goes by the checked file's handle, or through
// /proc/self/fd, never by the name again, where the system allows either.
int OpenPlainFile(int folder_fd, const std::string& name, int access);

// Whether the installation whose config folder is open as `folder_fd` is
// hibernated (Fast Startup included): fault None when it is not;
// Hibernated when its hibernation file holds a hibernated system;
// HibernationFileOdd, with what the file is as detail, when something
// under that name is no file a hibernation leaves (a link, a fifo, a
// device, a folder, a file too short for the signature, one that cannot
// be read), so that whether it is hibernated cannot be told. Decided from
// the folder itself, by walking up from it, whatever the path it was
// opened by: the folder, its parent and theirs must be named config,
// System32 and Windows (in any case) in their parents, and the hibernation
// file sits in the root above.
HiveError Hibernation(int folder_fd);

// The log of the hive `upper_name` with one suffix, found or not (then
// named as it would be made).
struct LogName {
  std::string name;
  bool exists = false;
};

// A log beside the hive: what was read of it, and the highest sequence
// number it holds.
struct LogState {
  LogName name;
  std::optional<std::vector<std::uint8_t>> bytes;
  std::uint32_t highest = 0;
  std::uint32_t highest_entry = 0;  // of its entries alone
  std::optional<std::uint32_t> file_type;
  std::optional<std::uint64_t> damaged_at;  // see LogFileContents
};
enum LogSlot { kSingleLog, kLog1, kLog2 };

// SYSTEM.LOG, SYSTEM.LOG1 and SYSTEM.LOG2 as they are, read for `what`
// (beside a hive file of `hive_size` bytes: see ReadLogFile);
// nullopt when one is there but cannot be read, or two names match one of
// them.
std::optional<std::array<LogState, 3>> LogsBeside(int folder_fd, const std::string& upper,
                                                  LogRead what, std::uint64_t hive_size);

// The log opened for writing, or made (with the hive's owner and permission
// bits) when it is not there; -1 when it is not a plain file of its own: a
// log linked elsewhere would carry this run's writes there (errno EMLINK
// for a file with more than one hard link, ENOENT for one with none left).
int OpenLogForWriting(int folder_fd, const LogState& log, const struct stat& hive,
                      struct stat* opened);

}  // namespace hive
