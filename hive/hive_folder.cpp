#include "hive/hive_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "hive/log_file.h"
#include "hive/read_at.h"
#include "platform/registry/key_path.h"

namespace hive {
namespace {

// The log of the hive `upper_name` with the suffix `suffix`, found or not
// (then named as it would be made); nullopt when two names match it.
std::optional<LogName> FindLog(int folder_fd, const std::string& upper_name, const char* suffix) {
  const std::vector<std::string> names = NamesLike(folder_fd, upper_name + suffix);
  if (names.size() > 1) return std::nullopt;
  if (names.empty()) return LogName{upper_name + suffix, false};
  return LogName{names.front(), true};
}

std::optional<LogFileContents> ReadLog(int folder_fd, const LogName& log, LogRead what,
                                       std::uint64_t hive_size) {
  if (!log.exists) return std::nullopt;
  Fd fd(OpenPlainFile(folder_fd, log.name, O_RDONLY));
  if (fd.get() < 0) return std::nullopt;
  return ReadLogFile(fd.get(), what, hive_size);
}

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

// The folder above the one open as `fd`, when `fd` is named `upper` (in any
// case) in it: the name found by the folder's identity, not by any path.
// -1 at the top, or when no name of that folder in its parent matches.
int ParentNaming(int fd, const char* upper) {
  struct stat here;
  if (fstat(fd, &here) != 0) return -1;
  Fd parent(openat(fd, "..", kFolderFlags));
  struct stat above;
  if (parent.get() < 0 || fstat(parent.get(), &above) != 0 || SameFile(above, here)) return -1;
  for (const std::string& name : NamesLike(parent.get(), upper)) {
    struct stat named;
    if (fstatat(parent.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        SameFile(named, here)) {
      return parent.release();
    }
  }
  return -1;
}

}  // namespace

Fd::~Fd() {
  if (fd_ >= 0) close(fd_);
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

int OpenFolder(const std::string& path, HiveError* error) {
  if (path.empty()) {
    *error = {HiveFault::NoFolder, 0, 0, "no folder given"};
    return -1;
  }
  const int fd = open(path.c_str(), kFolderFlags);
  if (fd < 0) {
    const int cause = errno;
    *error = {
        cause == EACCES || cause == EPERM ? HiveFault::Denied : HiveFault::NoFolder, cause, 0, {}};
  }
  return fd;
}

std::vector<std::string> NamesLike(int folder_fd, const std::string& wanted) {
  std::vector<std::string> found;
  const int listing = fcntl(folder_fd, F_DUPFD_CLOEXEC, 0);
  if (listing < 0) return found;
  DIR* dir = fdopendir(listing);
  if (dir == nullptr) {
    close(listing);
    return found;
  }
  // A duplicate shares the folder's read position with every other.
  rewinddir(dir);
  while (const dirent* entry = readdir(dir)) {
    if (registry::UpperCaseName(entry->d_name) == wanted) found.emplace_back(entry->d_name);
  }
  closedir(dir);
  return found;
}

int OpenPlainFile(int folder_fd, const std::string& name, int access) {
  const int fd =
      openat(folder_fd, name.c_str(), access | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    errno = EINVAL;
    return -1;
  }
  return fd;
}

// Windows resumed from hibernation (or a Fast Startup shutdown) writes back
// the registry it kept in memory, so an offline change would be lost or
// mixed into a file changed under it. The installation's root is three
// folders above Windows\System32\config; its hibernation file starts with
// "hibr" (or "HIBR") while a hibernated system waits in it.
bool Hibernated(int folder_fd) {
  Fd level(fcntl(folder_fd, F_DUPFD_CLOEXEC, 0));
  for (const char* upper : {"CONFIG", "SYSTEM32", "WINDOWS"}) {
    if (level.get() < 0) return false;
    level = Fd(ParentNaming(level.get(), upper));
  }
  if (level.get() < 0) return false;
  for (const std::string& name : NamesLike(level.get(), "HIBERFIL.SYS")) {
    Fd file(OpenPlainFile(level.get(), name, O_RDONLY));
    std::uint8_t magic[4] = {};
    // One that cannot be read cannot be shown to be asleep: refused too.
    if (file.get() < 0 || !ReadAt(file.get(), magic, sizeof magic, 0)) return true;
    const std::string_view start(reinterpret_cast<const char*>(magic), sizeof magic);
    if (start == "hibr" || start == "HIBR") return true;
  }
  return false;
}

std::optional<std::array<LogState, 3>> LogsBeside(int folder_fd, const std::string& upper,
                                                  LogRead what, std::uint64_t hive_size) {
  std::array<LogState, 3> logs;
  const char* const suffixes[] = {".LOG", ".LOG1", ".LOG2"};
  for (std::size_t i = 0; i < logs.size(); ++i) {
    const auto name = FindLog(folder_fd, upper, suffixes[i]);
    if (!name) return std::nullopt;
    logs[i].name = *name;
    if (!name->exists) continue;
    std::optional<LogFileContents> read = ReadLog(folder_fd, *name, what, hive_size);
    if (!read) return std::nullopt;
    logs[i].bytes = std::move(read->bytes);
    logs[i].highest = read->highest;
    logs[i].highest_entry = read->highest_entry;
    logs[i].file_type = read->file_type;
  }
  return logs;
}

int OpenLogForWriting(int folder_fd, const LogState& log, const struct stat& hive,
                      struct stat* opened) {
  Fd fd(log.name.exists
            ? OpenPlainFile(folder_fd, log.name.name, O_RDWR)
            : openat(folder_fd, log.name.name.c_str(),
                     O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, hive.st_mode & 0666));
  if (fd.get() < 0 || fstat(fd.get(), opened) != 0 || opened->st_nlink != 1) return -1;
  if (!log.name.exists && fchown(fd.get(), hive.st_uid, hive.st_gid) != 0) {
    // Not root: the new log stays this user's, as any new file would.
  }
  return fd.release();
}

}  // namespace hive
