#include "hive/hive_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "hive/file_calls.h"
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
// Never blocking on a fifo, a device or a lease, never taking a terminal.
constexpr int kOpenFlags = O_CLOEXEC | O_NONBLOCK | O_NOCTTY;

// A file handle and room for the largest one.
struct Handle {
  alignas(file_handle) unsigned char bytes[sizeof(file_handle) + MAX_HANDLE_SZ];
  file_handle* get() { return reinterpret_cast<file_handle*>(bytes); }
};

// The file open as `named` (O_PATH) opened for `flags` by its handle: no
// name and no /proc. Needs CAP_DAC_READ_SEARCH and a file system that
// hands out handles; -1 with errno EOPNOTSUPP where the handle could only
// be decoded on another mount than the folder's.
int ReopenByHandle(int folder_fd, int named, int flags) {
  Handle file;
  Handle folder;
  file.get()->handle_bytes = MAX_HANDLE_SZ;
  folder.get()->handle_bytes = MAX_HANDLE_SZ;
  int file_mount = 0;
  int folder_mount = 0;
  if (name_to_handle_at(named, "", file.get(), &file_mount, AT_EMPTY_PATH) != 0 ||
      name_to_handle_at(folder_fd, "", folder.get(), &folder_mount, AT_EMPTY_PATH) != 0) {
    return -1;
  }
  if (file_mount != folder_mount) {
    errno = EOPNOTSUPP;
    return -1;
  }
  return Calls().OpenByHandle(folder_fd, file.get(), flags);
}

// What a handle's failure says: that this way is not open to the run (no
// capability, no handles on this file system), not why the file is not.
bool NoHandles(int cause) {
  switch (cause) {
    case EPERM:
    case EOPNOTSUPP:
    case ENOSYS:
    case ESTALE:
    case EINVAL:
    case EOVERFLOW:
    case EBADF:
      return true;
    default:
      return false;
  }
}

// The file open as `named` opened for `flags` through the process's own
// descriptor table; -1 with errno ENOENT where no /proc is mounted.
int ReopenThroughProc(int named, int flags) {
  struct statfs proc;
  if (statfs("/proc/self", &proc) != 0 || proc.f_type != PROC_SUPER_MAGIC) {
    errno = ENOENT;
    return -1;
  }
  return Calls().Open(("/proc/self/fd/" + std::to_string(named)).c_str(), flags);
}

// The regular file open as `named`, checked, opened for `flags` without
// going by its name again wherever the system allows; only where it gives
// neither handles nor /proc (an unprivileged container without /proc), by
// name, and a file swapped in meanwhile is then opened before the caller
// refuses it (doc/safety.md).
int Reopen(int folder_fd, const std::string& name, int named, int flags) {
  const int by_handle = ReopenByHandle(folder_fd, named, flags);
  if (by_handle >= 0 || !NoHandles(errno)) return by_handle;
  const int through_proc = ReopenThroughProc(named, flags);
  if (through_proc >= 0 || errno != ENOENT) return through_proc;
  return openat(folder_fd, name.c_str(), flags | O_NOFOLLOW);
}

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
  // A path-only open runs no driver and reads nothing: it only names the
  // inode, whose type is then known before anything opens it for real.
  Fd named(openat(folder_fd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  struct stat checked;
  if (named.get() < 0 || fstat(named.get(), &checked) != 0) return -1;
  if (!S_ISREG(checked.st_mode)) {
    errno = S_ISLNK(checked.st_mode) ? ELOOP : EINVAL;
    return -1;
  }
  Calls().AfterTypeChecked(folder_fd, name.c_str());
  Fd fd(Reopen(folder_fd, name, named.get(), access | kOpenFlags));
  struct stat opened;
  if (fd.get() < 0 || fstat(fd.get(), &opened) != 0) return -1;
  if (!SameFile(opened, checked)) {
    errno = EINVAL;
    return -1;
  }
  return fd.release();
}

namespace {

struct KindWords {
  mode_t type;
  const char* words;
};

constexpr KindWords kOddKinds[] = {
    {S_IFLNK, "a symbolic link"}, {S_IFIFO, "a FIFO"},   {S_IFSOCK, "a socket"},
    {S_IFCHR, "a device"},        {S_IFBLK, "a device"}, {S_IFDIR, "a folder"},
};

constexpr std::size_t kSignatureSize = 4;

HiveError OddHibernationFile(std::string detail, int os_error = 0) {
  HiveError error;
  error.fault = HiveFault::HibernationFileOdd;
  error.os_error = os_error;
  error.detail = std::move(detail);
  return error;
}

// One hibernation file of the root open as `root_fd`, as the run finds it.
HiveError HibernationFile(int root_fd, const std::string& name) {
  struct stat seen {};
  if (fstatat(root_fd, name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0) {
    return OddHibernationFile("it cannot be looked at", errno);
  }
  for (const KindWords& kind : kOddKinds) {
    if ((seen.st_mode & S_IFMT) == kind.type)
      return OddHibernationFile(std::string("it is ") + kind.words);
  }
  Fd file(OpenPlainFile(root_fd, name, O_RDONLY));
  if (file.get() < 0) return OddHibernationFile("it cannot be opened", errno);
  std::uint8_t magic[kSignatureSize] = {};
  errno = 0;
  if (!ReadAt(file.get(), magic, sizeof magic, 0)) {
    if (errno != 0) return OddHibernationFile("it cannot be read", errno);
    struct stat opened {};
    const long long size = fstat(file.get(), &opened) == 0 ? opened.st_size : 0;
    return OddHibernationFile("it is a file of " + std::to_string(size) +
                              (size == 1 ? " byte" : " bytes") +
                              ", too short for a hibernation signature");
  }
  const std::string_view start(reinterpret_cast<const char*>(magic), sizeof magic);
  HiveError error;
  if (start == "hibr" || start == "HIBR") error.fault = HiveFault::Hibernated;
  return error;
}

}  // namespace

// Windows resumed from hibernation (or a Fast Startup shutdown) writes back
// the registry it kept in memory, so an offline change would be lost or
// mixed into a file changed under it. The installation's root is three
// folders above Windows\System32\config; its hibernation file starts with
// "hibr" (or "HIBR") while a hibernated system waits in it, and holds
// other bytes once Windows has resumed. Anything else under that name was
// not left by Windows: the run cannot tell whether the installation
// sleeps, and refuses with what it found.
HiveError Hibernation(int folder_fd) {
  Fd level(fcntl(folder_fd, F_DUPFD_CLOEXEC, 0));
  for (const char* upper : {"CONFIG", "SYSTEM32", "WINDOWS"}) {
    if (level.get() < 0) return {};
    level = Fd(ParentNaming(level.get(), upper));
  }
  if (level.get() < 0) return {};
  HiveError found;
  for (const std::string& name : NamesLike(level.get(), "HIBERFIL.SYS")) {
    HiveError file = HibernationFile(level.get(), name);
    if (file.fault == HiveFault::Hibernated) return file;
    if (file && !found) found = std::move(file);
  }
  return found;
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
    logs[i].damaged_at = read->damaged_at;
    logs[i].file_type = read->file_type;
  }
  return logs;
}

int OpenLogForWriting(int folder_fd, const LogState& log, const struct stat& hive,
                      struct stat* opened) {
  Fd fd(log.name.exists ? OpenPlainFile(folder_fd, log.name.name, O_RDWR)
                        : Calls().Openat(folder_fd, log.name.name.c_str(),
                                         O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                         hive.st_mode & 0666));
  if (fd.get() < 0 || fstat(fd.get(), opened) != 0) return -1;
  if (opened->st_nlink != 1) {
    errno = opened->st_nlink == 0 ? ENOENT : EMLINK;
    return -1;
  }
  if (!log.name.exists && Calls().Fchown(fd.get(), hive.st_uid, hive.st_gid) != 0) {
    // Not root: the new log stays this user's, as any new file would.
  }
  return fd.release();
}

}  // namespace hive
