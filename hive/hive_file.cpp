#include "hive/hive_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "hive/check.h"
#include "hive/commit.h"
#include "hive/format.h"
#include "hive/hive_folder.h"
#include "hive/log_file.h"
#include "hive/recovery.h"
#include "platform/registry/key_path.h"

namespace hive {
namespace {

bool SameTime(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Takes the lock that serializes runs on one hive. Anyone who can open the
// file can hold it, so the wait is bounded. False, errno EWOULDBLOCK, when
// someone held it throughout.
bool LockWithin(int fd, int milliseconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) return false;
    if (std::chrono::steady_clock::now() >= deadline) {
      errno = EWOULDBLOCK;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// The file open as `fd`, opened again for writing: through the process's
// own descriptor table where /proc shows it, else by name, and used only
// when it is the same file. -1 when it cannot be written.
int ReopenForWriting(int fd, int folder_fd, const std::string& name, const struct stat& file) {
  constexpr int kFlags = O_RDWR | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  const std::string own = "/proc/self/fd/" + std::to_string(fd);
  Fd reopened(open(own.c_str(), kFlags));
  if (reopened.get() < 0 && errno == ENOENT) {
    reopened = Fd(openat(folder_fd, name.c_str(), kFlags | O_NOFOLLOW));
  }
  struct stat st;
  if (reopened.get() < 0 || fstat(reopened.get(), &st) != 0 || !SameFile(st, file)) return -1;
  return reopened.release();
}

bool Dirty(std::span<const std::uint8_t> bytes) {
  const std::uint8_t* block = bytes.data();
  return Load32(block + kPrimarySequenceOffset) != Load32(block + kSecondarySequenceOffset) ||
         Load32(block + kChecksumOffset) != BaseBlockChecksum(block);
}

// The recovered pages as they are before anything else changes them.
Recovered Snapshot(std::span<const std::uint8_t> bytes, const std::vector<std::uint32_t>& pages) {
  Recovered recovered;
  recovered.base_block.assign(bytes.begin(), bytes.begin() + kSectorSize);
  recovered.pages = pages;
  recovered.page_bytes.reserve(pages.size() * kPageSize);
  for (const std::uint32_t page : pages) {
    const auto start =
        bytes.begin() + static_cast<std::ptrdiff_t>(kBaseBlockSize + std::size_t{page} * kPageSize);
    recovered.page_bytes.insert(recovered.page_bytes.end(), start, start + kPageSize);
  }
  return recovered;
}

HiveError Refused(HiveFault fault, int os_error = 0, std::string detail = {}) {
  return {fault, os_error, 0, std::move(detail)};
}

// Why a plain file of the folder could not be opened, from its errno.
HiveError OpenFault(int cause) {
  switch (cause) {
    case EACCES:
    case EPERM:
      return Refused(HiveFault::Denied, cause);
    case ENOENT:
      return Refused(HiveFault::NoHive, cause);
    default:  // a link (ELOOP), a folder, a fifo or device (EINVAL)
      return Refused(HiveFault::NotRegular, cause == EINVAL ? 0 : cause);
  }
}

// The check's verdict on a hive as a cause: a header no Windows would load
// is no hive; anything else is damage at a place in the file.
HiveError CheckFault(const CheckResult& checked) {
  if (checked.fault == Fault::kBaseBlock) {
    return {HiveFault::NotAHive, 0, checked.where, FaultName(checked.fault)};
  }
  return {HiveFault::Damaged, 0, kBaseBlockSize + std::uint64_t{checked.where},
          FaultName(checked.fault)};
}

}  // namespace

std::unique_ptr<HiveFile> HiveFile::Open(const std::string& folder, std::string_view name,
                                         bool read_only, HiveError* error) {
  *error = {};
  try {
    Fd folder_fd(OpenFolder(folder, error));
    if (folder_fd.get() < 0) return nullptr;
    if (name.empty()) {
      *error = Refused(HiveFault::NoHive);
      return nullptr;
    }
    if (Hibernated(folder_fd.get())) {
      *error = Refused(HiveFault::Hibernated);
      return nullptr;
    }
    const std::vector<std::string> names =
        NamesLike(folder_fd.get(), registry::UpperCaseName(name));
    // Two files that differ only in case leave it unclear which one Windows
    // would load, so neither is used.
    if (names.size() != 1) {
      *error = Refused(names.empty() ? HiveFault::NoHive : HiveFault::Ambiguous);
      return nullptr;
    }
    std::unique_ptr<HiveFile> file(new HiveFile(folder, folder_fd.release(), names.front()));
    *error = file->Load(read_only);
    if (*error) return nullptr;
    return file;
  } catch (const std::bad_alloc&) {
    *error = Refused(HiveFault::OutOfMemory);
    return nullptr;
  }
}

HiveFile::HiveFile(std::string folder, int folder_fd, std::string file_name)
    : folder_(std::move(folder)), folder_fd_(folder_fd), file_name_(std::move(file_name)) {}

HiveFile::~HiveFile() {
  if (fd_ >= 0) close(fd_);  // and with it the lock
  close(folder_fd_);
}

HiveError HiveFile::Load(bool read_only) {
  fd_ = OpenPlainFile(folder_fd_, file_name_, O_RDONLY);
  if (fd_ < 0) return OpenFault(errno);
  if (!LockWithin(fd_, kLockWaitMilliseconds)) {
    return errno == EWOULDBLOCK ? Refused(HiveFault::Locked) : Refused(HiveFault::Denied, errno);
  }
  // Renamed over while this run waited for the lock: the name now leads to
  // a hive this run has not locked.
  struct stat by_name;
  if (fstat(fd_, &loaded_) != 0 ||
      fstatat(folder_fd_, file_name_.c_str(), &by_name, AT_SYMLINK_NOFOLLOW) != 0 ||
      !SameFile(loaded_, by_name)) {
    return Refused(HiveFault::Moved, 0, "replaced while waiting for its lock");
  }
  if (loaded_.st_size < static_cast<off_t>(kBaseBlockSize) ||
      static_cast<std::uint64_t>(loaded_.st_size) > kLargestHive) {
    return Refused(HiveFault::NotAHive, 0, "no hive has this file's size");
  }
  // Writable: the file carries write permission and opens for writing, and
  // so does the folder, where a log may have to be made. A read-only run
  // never asks.
  if (!read_only) {
    const Fd probe(ReopenForWriting(fd_, folder_fd_, file_name_, loaded_));
    struct stat folder_stat;
    writable_ = probe.get() >= 0 && (loaded_.st_mode & 0222) != 0 &&
                fstat(folder_fd_, &folder_stat) == 0 && (folder_stat.st_mode & 0222) != 0;
  }
  // Read once into the run's own memory: whatever happens to the file from
  // now on (a writer that takes no lock, a truncation, a failing disk), the
  // bytes checked are the bytes used.
  errno = 0;  // stays 0 when the file turns out shorter than it was
  std::optional<Image> image = Image::Read(fd_, static_cast<std::size_t>(loaded_.st_size));
  if (!image) return Refused(HiveFault::ReadFailed, errno);
  return LoadHive(std::move(*image));
}

HiveError HiveFile::LoadHive(Image image) {
  // A dirty hive's header may be the log's to restore: only a hive that
  // cannot be recovered is judged by its own.
  if (Dirty(image.bytes()) && !Recover(image)) {
    return Refused(Load32(image.data()) == kRegfSignature ? HiveFault::Unrecoverable
                                                          : HiveFault::NotAHive);
  }
  CheckResult checked;
  hive_ = Hive::Load(std::move(image), &checked);
  return hive_ ? HiveError{} : CheckFault(checked);
}

// A dirty hive as its logs recover it, Windows' way; false when they
// cannot. A log that is there but cannot be read would make this recovery
// differ from Windows' own: the hive is refused instead.
bool HiveFile::Recover(Image& image) {
  auto logs = LogsBeside(folder_fd_, registry::UpperCaseName(file_name_));
  if (!logs) return false;
  class ImageBytes final : public HiveBytes {
   public:
    explicit ImageBytes(Image& image) : image_(image) {}
    std::span<std::uint8_t> Bytes() override { return {image_.data(), image_.size()}; }
    void Grow(std::size_t size) override { image_.Grow(size); }

   private:
    Image& image_;
  } bytes(image);
  const Recovery recovery =
      hive::Recover(bytes, Logs{std::move((*logs)[kSingleLog].bytes),
                                std::move((*logs)[kLog1].bytes), std::move((*logs)[kLog2].bytes)});
  if (recovery.state != HiveState::Recovered) return false;
  recovered_ = std::make_unique<Recovered>(Snapshot(image.bytes(), recovery.changed_pages));
  recovered_highest_ = recovery.highest_sequence;
  return true;
}

bool HiveFile::NothingMoved() const {
  struct stat now, by_name, folder_now, folder_by_path;
  return fstat(fd_, &now) == 0 && SameFile(now, loaded_) && now.st_size == loaded_.st_size &&
         SameTime(now.st_mtim, loaded_.st_mtim) && SameTime(now.st_ctim, loaded_.st_ctim) &&
         fstatat(folder_fd_, file_name_.c_str(), &by_name, AT_SYMLINK_NOFOLLOW) == 0 &&
         SameFile(by_name, loaded_) && fstat(folder_fd_, &folder_now) == 0 &&
         stat(folder_.c_str(), &folder_by_path) == 0 && SameFile(folder_now, folder_by_path);
}

CommitResult HiveFile::Write(int hive_fd, int log_fd, bool log_is_new,
                             std::span<const std::uint32_t> pages, std::uint32_t sequence) {
  // A new log's name must outlast a crash as surely as what it will hold: a
  // hive marked dirty whose log vanished with the crash could not be
  // recovered.
  if (log_is_new && fsync(folder_fd_) != 0) return CommitResult::HiveUntouched;
  if (recovered_) {
    // Failing part way leaves the hive dirty, as it was, and its own logs
    // recover it as before: untouched as far as this run's log goes.
    if (!SettleRecovered(hive_fd, *recovered_, sequence)) return CommitResult::HiveUntouched;
    recovered_.reset();
    ++sequence;
  }
  return CommitThroughLog(hive_fd, log_fd, hive_->Bytes(), pages, sequence);
}

bool HiveFile::Commit() {
  const std::vector<std::uint32_t> pages = hive_->DirtyPages();
  if (pages.empty()) return true;
  if (!writable_) return false;
  const Fd hive_fd(ReopenForWriting(fd_, folder_fd_, file_name_, loaded_));
  if (hive_fd.get() < 0 || !NothingMoved()) return false;

  // Every log is read before one is written: the new entry must be
  // numbered above every entry in them.
  const auto logs = LogsBeside(folder_fd_, registry::UpperCaseName(file_name_));
  if (!logs) return false;
  std::uint32_t highest =
      std::max({Load32(hive_->Bytes().data() + kPrimarySequenceOffset),
                Load32(hive_->Bytes().data() + kSecondarySequenceOffset), recovered_highest_});
  for (const LogState& log : *logs) highest = std::max(highest, log.highest);
  // Sequence numbers only grow; one that cannot is a hive not to write.
  if (highest > 0xFFFFFFFF - 3) return false;

  const LogState& target = NextLog(*logs);
  struct stat log_stat;
  Fd log_fd(OpenLogForWriting(folder_fd_, target, loaded_, &log_stat));
  if (log_fd.get() < 0) return false;

  const CommitResult result =
      Write(hive_fd.get(), log_fd.get(), !target.name.exists, pages, highest + 1);
  // A log this run made and never needed is not left behind; it is removed
  // only while its name still leads to it.
  struct stat by_name;
  if (result == CommitResult::HiveUntouched && !target.name.exists &&
      fstatat(folder_fd_, target.name.name.c_str(), &by_name, AT_SYMLINK_NOFOLLOW) == 0 &&
      SameFile(by_name, log_stat)) {
    unlinkat(folder_fd_, target.name.name.c_str(), 0);
  }
  return result == CommitResult::Done;
}

}  // namespace hive
