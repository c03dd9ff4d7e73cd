#include "app/backup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <utility>
#include <vector>

#include "hive/file_size_signal.h"
#include "hive/hive_folder.h"
#include "platform/registry/key_path.h"

namespace {

using hive::Fd;
using hive::HiveError;
using hive::HiveFault;

constexpr int kMostTries = 100;

// "uvcflags-backup-20261214T051600Z", then "...-2" and on where taken.
std::string FolderName(int attempt) {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char name[64];
  const std::size_t length =
      std::strftime(name, sizeof name, "uvcflags-backup-%Y%m%dT%H%M%SZ", &utc);
  if (attempt == 1) return std::string(name, length);
  std::snprintf(name + length, sizeof name - length, "-%d", attempt);
  return name;
}

// Writes `length` bytes of `data` at `at`, unless they are all zeros: the
// copy keeps a hole there (its size is set at the end), so a log planted as
// a sparse file of gigabytes costs the backup no more room than it holds.
bool WriteUnlessZeros(int to, const char* data, std::size_t length, off_t at) {
  if (std::all_of(data, data + length, [](char byte) { return byte == 0; })) return true;
  for (std::size_t put = 0; put < length;) {
    const ssize_t wrote = pwrite(to, data + put, length - put, at + static_cast<off_t>(put));
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    put += static_cast<std::size_t>(wrote);
  }
  return true;
}

// The bytes of `from` in [at, end) into `to` at the same offsets.
bool CopyRange(int from, int to, off_t at, off_t end, std::vector<char>& buffer) {
  while (at < end) {
    const auto want = static_cast<std::size_t>(std::min<off_t>(end - at, std::ssize(buffer)));
    const ssize_t got = pread(from, buffer.data(), want, at);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      if (got == 0) errno = EIO;  // shorter than it was: no copy of it as it was
      return false;
    }
    if (!WriteUnlessZeros(to, buffer.data(), static_cast<std::size_t>(got), at)) return false;
    at += got;
  }
  return true;
}

// Where the data of `fd` (of `size` bytes) next starts from `at`, and where
// it ends; the whole rest where the file system cannot tell its holes.
std::pair<off_t, off_t> NextData(int fd, off_t at, off_t size) {
  const off_t data = lseek(fd, at, SEEK_DATA);
  if (data < 0) return errno == ENXIO ? std::pair{size, size} : std::pair{at, size};
  const off_t hole = lseek(fd, data, SEEK_HOLE);
  return {data, hole < 0 ? size : std::min(hole, size)};
}

// `from` whole into a new file `name` of the folder `folder_fd`, with
// `from`'s permission bits, owner (where this run may give it) and times;
// flushed. Holes are read as holes where the file system tells them.
bool CopyInto(int from, int folder_fd, const std::string& name) {
  struct stat source {};
  if (fstat(from, &source) != 0) return false;
  const Fd to(
      openat(folder_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (to.get() < 0) return false;
  std::vector<char> buffer(1 << 16);
  for (off_t at = 0; at < source.st_size;) {
    const auto [data, end] = NextData(from, at, source.st_size);
    if (!CopyRange(from, to.get(), data, end, buffer)) return false;
    at = end;
  }
  if (ftruncate(to.get(), source.st_size) != 0) return false;
  if (fchown(to.get(), source.st_uid, source.st_gid) != 0) {
    // Not root: the copy stays this user's, as any new file would.
  }
  const timespec times[2] = {source.st_atim, source.st_mtim};
  return fchmod(to.get(), source.st_mode & 07777) == 0 && futimens(to.get(), times) == 0 &&
         fsync(to.get()) == 0;
}

HiveError Failed(int cause) {
  return {HiveFault::WriteFailed, cause, 0, "the backup could not be made"};
}

// Everything made so far taken away again, while the names still lead to
// what this run made in its own new folder.
void Remove(int folder_fd, const std::string& folder_name, int backup_fd,
            const std::vector<std::string>& made) {
  for (const std::string& name : made) unlinkat(backup_fd, name.c_str(), 0);
  unlinkat(folder_fd, folder_name.c_str(), AT_REMOVEDIR);
}

}  // namespace

HiveError MakeBackup(const hive::BeforeWrite& at, std::string* folder_name) {
  // A file size limit reached while copying fails the copy, which the run
  // reports, rather than end the run before the hive is written.
  const hive::FileSizeSignalIgnored file_size_signal;
  std::string name;
  for (int attempt = 1; name.empty() && attempt <= kMostTries; ++attempt) {
    const std::string tried = FolderName(attempt);
    if (mkdirat(at.folder_fd, tried.c_str(), 0700) == 0) {
      name = tried;
    } else if (errno != EEXIST) {
      return Failed(errno);
    }
  }
  if (name.empty()) return Failed(EEXIST);
  const Fd backup(
      openat(at.folder_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (backup.get() < 0) return Failed(errno);
  std::vector<std::string> made;
  const auto fail = [&](int cause) {
    Remove(at.folder_fd, name, backup.get(), made);
    return Failed(cause);
  };
  made.push_back(at.hive_name);
  if (!CopyInto(at.hive_fd, backup.get(), at.hive_name)) return fail(errno);
  const std::string upper = registry::UpperCaseName(at.hive_name);
  for (const char* suffix : {".LOG", ".LOG1", ".LOG2"}) {
    const std::vector<std::string> logs = hive::NamesLike(at.folder_fd, upper + suffix);
    if (logs.size() > 1) return fail(EEXIST);
    if (logs.empty()) continue;
    const Fd log(hive::OpenPlainFile(at.folder_fd, logs.front(), O_RDONLY));
    if (log.get() < 0) return fail(errno);
    made.push_back(logs.front());
    if (!CopyInto(log.get(), backup.get(), logs.front())) return fail(errno);
  }
  if (fsync(backup.get()) != 0 || fsync(at.folder_fd) != 0) return fail(errno);
  *folder_name = name;
  return {};
}
