#include "platform/registry/hive_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#include "platform/registry/cp1252_unicode.h"
#include "platform/registry/hive_commit.h"
#include "platform/registry/hive_header.h"
#include "platform/registry/hive_nodes.h"
#include "platform/registry/key_path.h"

namespace registry {
namespace {

// A run waiting for the lock may find, once it has it, that another run
// renamed a new hive over the name; it then locks the new file. Bounded so
// that a name that keeps changing is a refusal, not a hang.
constexpr int kLockAttempts = 100;

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The one file of `folder` whose name, in Windows-1252, equals `name`
// without regard to case. Two such files (possible on Linux, never on
// Windows) leave it unclear which one Windows would load, so neither is
// used.
Status FindHiveFile(const std::string& folder, std::string_view name, std::string* file_name) {
  if (folder.empty() || name.empty()) return ErrorFileNotFound;
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return ErrorFileNotFound;
  const std::string wanted = UpperCaseName(name);
  int matches = 0;
  while (const dirent* entry = readdir(dir)) {
    const auto converted = Utf8ToCp1252Exactly(entry->d_name);
    if (converted && UpperCaseName(*converted) == wanted && ++matches == 1) *file_name = entry->d_name;
  }
  closedir(dir);
  return matches == 1 ? ErrorSuccess : ErrorFileNotFound;
}

Status OpenFailure(int error) {
  return error == EACCES || error == EPERM ? ErrorAccessDenied : ErrorFileNotFound;
}

// Opens `path` for reading and takes the exclusive lock that serializes
// runs of this program on one hive. -1 with *status set when the file
// cannot be opened, is no regular file, or cannot be locked.
int OpenLocked(const std::string& path, Status* status) {
  for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
    // No following links, no waiting on a pipe: only a plain file will do.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
      *status = errno == ELOOP ? ErrorBadDatabase : OpenFailure(errno);
      return -1;
    }
    struct stat by_fd, by_name;
    if (fstat(fd, &by_fd) != 0 || !S_ISREG(by_fd.st_mode)) {
      close(fd);
      *status = ErrorBadDatabase;
      return -1;
    }
    int locked;
    do {
      locked = flock(fd, LOCK_EX);
    } while (locked != 0 && errno == EINTR);
    if (locked == 0 && stat(path.c_str(), &by_name) == 0 && SameFile(by_fd, by_name)) return fd;
    close(fd);
    if (locked != 0) break;
  }
  *status = ErrorAccessDenied;
  return -1;
}

bool ReadBaseBlock(int fd, std::vector<std::uint8_t>* block) {
  block->assign(kHiveBaseBlockSize, 0);
  std::size_t done = 0;
  while (done < block->size()) {
    const ssize_t got =
        pread(fd, block->data() + done, block->size() - done, static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    done += static_cast<std::size_t>(got);
  }
  block->resize(done);
  return done == kHiveBaseBlockSize;
}

// Write permission by the bits, honoured even by root, and by the system
// for this user (a read-only mount, say).
bool WritableAt(const std::string& path, const struct stat& st, int mode) {
  return (st.st_mode & 0222) != 0 && access(path.c_str(), mode) == 0;
}

}  // namespace

std::unique_ptr<HiveFile> HiveFile::Open(const std::string& folder, std::string_view name,
                                         Status* status) {
  std::string file_name;
  *status = FindHiveFile(folder, name, &file_name);
  if (*status != ErrorSuccess) return nullptr;
  const int fd = OpenLocked(folder + "/" + file_name, status);
  if (fd < 0) return nullptr;
  std::unique_ptr<HiveFile> file(new HiveFile(folder, file_name, fd));
  *status = file->Load();
  if (*status != ErrorSuccess) return nullptr;
  return file;
}

HiveFile::HiveFile(std::string folder, std::string file_name, int lock_fd)
    : folder_(std::move(folder)), file_name_(std::move(file_name)), lock_fd_(lock_fd) {}

HiveFile::~HiveFile() {
  if (hive_ != nullptr) hivex_close(hive_);  // unsaved changes are dropped
  close(lock_fd_);                           // and with it the lock
}

Status HiveFile::Load() {
  const std::string path = folder_ + "/" + file_name_;
  std::vector<std::uint8_t> block;
  if (fstat(lock_fd_, &original_) != 0) return ErrorBadDatabase;
  ReadBaseBlock(lock_fd_, &block);
  if (CheckHiveHeader(block, static_cast<std::uint64_t>(original_.st_size)) !=
      HiveHeaderCheck::Clean) {
    return ErrorBadDatabase;
  }
  // Write mode reads the whole file into memory; the file itself is only
  // ever replaced by a commit.
  hive_ = hivex_open(path.c_str(), HIVEX_OPEN_WRITE);
  if (hive_ == nullptr) return ErrorBadDatabase;
  struct stat now;
  if (stat(path.c_str(), &now) != 0 || !SameFile(now, original_)) return ErrorBadDatabase;
  root_ = hivex_root(hive_);
  if (root_ == 0 || !WholeHiveReadable(hive_, root_)) return ErrorBadDatabase;

  struct stat folder_stat;
  writable_ = stat(folder_.c_str(), &folder_stat) == 0 &&
              WritableAt(folder_, folder_stat, W_OK | X_OK) && WritableAt(path, original_, W_OK);
  return ErrorSuccess;
}

bool HiveFile::Commit() {
  return writable_ && CommitHive(hive_, folder_, file_name_, original_);
}

}  // namespace registry
