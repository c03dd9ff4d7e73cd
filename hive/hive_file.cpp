#include "hive/hive_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "hive/check.h"
#include "hive/commit.h"
#include "hive/cp1252_unicode.h"
#include "hive/file_calls.h"
#include "hive/final_check.h"
#include "hive/format.h"
#include "hive/hive_folder.h"
#include "hive/log_choice.h"
#include "hive/log_file.h"
#include "hive/log_reader.h"
#include "hive/recovery.h"
#include "platform/registry/key_path.h"

namespace hive {
namespace {

// Takes a lock that serializes runs, waiting while someone else holds it
// (anyone who can open the file can, so the wait is bounded). False, errno
// EWOULDBLOCK, when someone held it throughout.
bool Lock(int fd, int* wait_milliseconds) {
  return RetryWhileBusy(wait_milliseconds, [fd] { return flock(fd, LOCK_EX | LOCK_NB) == 0; });
}

// Whether the permission bits of the file `name` and of its folder allow
// writing (honoured even for root, as Windows honours a read-only
// attribute): looked at, not opened.
bool BitsAllowWriting(int folder_fd, const std::string& name) {
  struct stat file;
  struct stat folder;
  return fstatat(folder_fd, name.c_str(), &file, AT_SYMLINK_NOFOLLOW) == 0 &&
         (file.st_mode & 0222) != 0 && fstat(folder_fd, &folder) == 0 &&
         (folder.st_mode & 0222) != 0;
}

// Failures of an open for writing that an open for reading may not share.
bool ForWritingOnly(int cause) {
  return cause == EACCES || cause == EPERM || cause == EROFS || cause == ETXTBSY;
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

// What the choice of the log to write needs of the logs beside the hive.
std::array<LogSeen, 3> Seen(const std::array<LogState, 3>& logs) {
  std::array<LogSeen, 3> seen;
  for (std::size_t i = 0; i < logs.size(); ++i)
    seen[i] = {logs[i].name.exists, logs[i].file_type, logs[i].highest};
  return seen;
}

// The build number of the installation, from the SOFTWARE hive beside the
// hive, read only.
std::optional<std::uint32_t> InstalledBuildBeside(int folder_fd) {
  const std::vector<std::string> names = NamesLike(folder_fd, "SOFTWARE");
  if (names.size() != 1) return std::nullopt;
  const Fd fd(OpenPlainFile(folder_fd, names.front(), O_RDONLY));
  if (fd.get() < 0) return std::nullopt;
  return InstalledBuild(fd.get());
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

// Why a write failed, from the failed call's errno.
HiveError WriteFault(int cause) {
  switch (cause) {
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
      return Refused(HiveFault::NoSpace, cause);
    case EROFS:
    case EACCES:
    case EPERM:
      return Refused(HiveFault::ReadOnly, cause);
    default:
      return Refused(HiveFault::WriteFailed, cause);
  }
}

// Why the log `name` could not be opened for writing, from its errno.
HiveError LogFault(int cause, const std::string& name) {
  switch (cause) {
    case EMLINK:
      return Refused(HiveFault::LogLinked, 0, name);
    case ENOENT:
      return Refused(HiveFault::Moved, 0, name + " was removed during the run");
    case ELOOP:
    case EINVAL:
      return Refused(HiveFault::WriteFailed, 0, name + " is a link or not a regular file");
    default:
      return WriteFault(cause);
  }
}

// The check's verdict on a hive as a cause: a header that does not say
// "primary hive file" (signature, version, file type, format) is no hive;
// any other broken rule, the size its header records included (a hive cut
// short), is damage at a place in the file.
HiveError CheckFault(const CheckResult& checked) {
  if (checked.fault == Fault::kBaseBlock) {
    const HiveFault fault =
        checked.where < kBinsSizeOffset ? HiveFault::NotAHive : HiveFault::Damaged;
    return {fault, 0, checked.where, FaultName(checked.fault)};
  }
  return {HiveFault::Damaged, 0, kBaseBlockSize + std::uint64_t{checked.where},
          FaultName(checked.fault)};
}

}  // namespace

std::unique_ptr<HiveFile> HiveFile::Open(int folder, std::string_view name, bool read_only,
                                         HiveError* error, const HiveFile* sibling) {
  *error = {};
  try {
    // An open of its own (a duplicate would share the folder's lock with
    // every other), of the folder itself: "." is no path that can be
    // swapped. A sibling's is shared, lock and all.
    Fd folder_fd(sibling != nullptr ? fcntl(sibling->folder_fd_, F_DUPFD_CLOEXEC, 0)
                                    : openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder_fd.get() < 0) {
      *error = Refused(errno == EACCES ? HiveFault::Denied : HiveFault::NoFolder, errno);
      return nullptr;
    }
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
    std::unique_ptr<HiveFile> file(new HiveFile(folder_fd.release(), names.front()));
    *error = file->Load(read_only);
    if (*error) return nullptr;
    return file;
  } catch (const std::bad_alloc&) {
    *error = Refused(HiveFault::OutOfMemory);
    return nullptr;
  }
}

HiveFile::HiveFile(int folder_fd, std::string file_name)
    : folder_fd_(folder_fd), file_name_(std::move(file_name)) {}

HiveFile::~HiveFile() {
  if (fd_ >= 0) close(fd_);  // and with it the lock
  close(folder_fd_);
}

HiveError HiveFile::Load(bool read_only) {
  int wait = kLockWaitMilliseconds;  // for every lock of the load together
  // Runs on one folder wait for each other here, before either opens the
  // hive: an open held while waiting would keep the other's write lease
  // from being granted at its commit. A folder that takes no lock (some
  // network file systems) leaves the hive's own lock to serialize them.
  if (!Lock(folder_fd_, &wait) && errno == EWOULDBLOCK) return Refused(HiveFault::Locked);
  if (HiveError opened = OpenHive(read_only, &wait)) return opened;
  if (!Lock(fd_, &wait)) {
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
  // Read once into the run's own memory: whatever happens to the file from
  // now on (a writer that takes no lock, a truncation, a failing disk), the
  // bytes checked are the bytes used.
  errno = 0;  // stays 0 when the file turns out shorter than it was
  std::optional<Image> image = Image::Read(fd_, static_cast<std::size_t>(loaded_.st_size));
  if (!image) return Refused(HiveFault::ReadFailed, errno);
  as_loaded_.Start(loaded_, image->bytes());
  return LoadHive(std::move(*image));
}

// Opened once: for reading and writing from the start when the run may
// write and the bits of the file and of its folder (where a log may have
// to be made) allow it, else for reading. The run holds the file by that
// open alone until it ends: the write lease of the commit needs it to be
// the file's only one, and a lock handed from one open to another could be
// taken by another run in between. An open that another's lease holds off
// is tried again while the lock's time lasts.
HiveError HiveFile::OpenHive(bool read_only, int* wait_milliseconds) {
  const auto open_for = [&](int access) {
    return RetryWhileBusy(wait_milliseconds, [&] {
      fd_ = OpenPlainFile(folder_fd_, file_name_, access);
      return fd_ >= 0;
    });
  };
  writable_ = !read_only && BitsAllowWriting(folder_fd_, file_name_);
  bool opened = open_for(writable_ ? O_RDWR : O_RDONLY);
  if (!opened && writable_ && ForWritingOnly(errno)) {
    writable_ = false;
    opened = open_for(O_RDONLY);
  }
  if (!opened) return errno == EWOULDBLOCK ? Refused(HiveFault::Locked) : OpenFault(errno);
  // A name linked to a file elsewhere (another folder's hive) would carry
  // this run's change there.
  struct stat st;
  if (fstat(fd_, &st) != 0) return Refused(HiveFault::ReadFailed, errno);
  if (st.st_nlink > 1) return Refused(HiveFault::HiveLinked);
  if (st.st_nlink == 0) return Refused(HiveFault::Moved, 0, "removed as it was opened");
  return {};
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
  if (!hive_) return CheckFault(checked);
  hive_->KeepPagesIn(&as_loaded_);
  return {};
}

// A dirty hive as its logs recover it, Windows' way; false when they
// cannot. A log that is there but cannot be read would make this recovery
// differ from Windows' own: the hive is refused instead.
bool HiveFile::Recover(Image& image) {
  auto logs = LogsBeside(folder_fd_, registry::UpperCaseName(file_name_), LogRead::kForRecovery);
  if (!logs) return false;
  // Recovered in place; the file's bytes of each page are kept before
  // recovery first changes it, for the final check.
  class ImageBytes final : public HiveBytes {
   public:
    ImageBytes(Image& image, PageKeeper& keeper) : image_(image), keeper_(keeper) {}
    std::span<std::uint8_t> Bytes() override { return {image_.data(), image_.size()}; }
    void Grow(std::size_t size) override { image_.Grow(size); }
    void BeforeChange(std::size_t bins_offset, std::size_t size) override {
      if (size == 0) return;
      const std::size_t last = (bins_offset + size - 1) / kPageSize;
      for (std::size_t page = bins_offset / kPageSize; page <= last; ++page) {
        const std::size_t at = kBaseBlockSize + page * kPageSize;
        if (at >= image_.size()) break;
        keeper_.BeforeFirstChange(
            static_cast<std::uint32_t>(page),
            {image_.data() + at, std::min<std::size_t>(kPageSize, image_.size() - at)});
      }
    }

   private:
    Image& image_;
    PageKeeper& keeper_;
  } bytes(image, as_loaded_);
  const Recovery recovery =
      hive::Recover(bytes, Logs{std::move((*logs)[kSingleLog].bytes),
                                std::move((*logs)[kLog1].bytes), std::move((*logs)[kLog2].bytes)});
  if (recovery.state != HiveState::Recovered) return false;
  recovered_ = std::make_unique<Recovered>(Snapshot(image.bytes(), recovery.changed_pages));
  // Stale entries past what recovery read count too.
  recovered_highest_ = recovery.highest_sequence;
  for (const LogState& log : *logs) recovered_highest_ = std::max(recovered_highest_, log.highest);
  return true;
}

bool HiveFile::NothingMoved(int hive_fd, std::span<const std::uint32_t> pages) const {
  std::vector<std::uint32_t> all(pages.begin(), pages.end());
  if (recovered_) {
    all.insert(all.end(), recovered_->pages.begin(), recovered_->pages.end());
    std::sort(all.begin(), all.end());
    all.erase(std::unique(all.begin(), all.end()), all.end());
  }
  return as_loaded_.Unchanged(hive_fd, {folder_fd_, file_name_}, all);
}

CommitResult HiveFile::Write(int hive_fd, int log_fd, bool log_is_new, LogFormat format,
                             std::span<const std::uint32_t> pages, std::uint32_t sequence,
                             bool* moved) {
  const CommitResult result =
      CommitThroughLog({hive_fd, log_fd, log_is_new ? folder_fd_ : -1, format}, hive_->Bytes(),
                       pages, sequence, recovered_.get(), [&] {
                         *moved = !NothingMoved(hive_fd, pages);
                         return !*moved;
                       });
  if (result != CommitResult::HiveUntouched) recovered_.reset();
  return result;
}

// The rules the order keeps are numbered in commit.h.
HiveError HiveFile::Commit() {
  const std::vector<std::uint32_t> pages = hive_->DirtyPages();
  if (pages.empty()) return {};
  if (!writable_) return Refused(HiveFault::ReadOnly);
  // Rule 9: open for writing, and locked, since the load; the file's only
  // open, as the write lease needs.
  const int hive_fd = fd_;
  // Held off from here to the last flush, or, where no lease exists, the
  // window doc/safety.md tells of. Someone who keeps the file open keeps
  // the lease away: waited for, then nothing is written.
  const Lease lease = HoldOthersOff(hive_fd, kLockWaitMilliseconds);
  if (lease == Lease::InUse) return Refused(HiveFault::InUse);
  const struct LetGo {
    int fd;
    ~LetGo() {
      if (fd >= 0) LetOthersIn(fd);
    }
  } let_go{lease == Lease::Held ? hive_fd : -1};

  // Every log is read before one is written: the new entry must be
  // numbered above every entry in them.
  const auto logs =
      LogsBeside(folder_fd_, registry::UpperCaseName(file_name_), LogRead::kSequencesOnly);
  if (!logs) return Refused(HiveFault::WriteFailed, 0, "a log beside the hive cannot be read");
  std::uint32_t highest =
      std::max({Load32(hive_->Bytes().data() + kPrimarySequenceOffset),
                Load32(hive_->Bytes().data() + kSecondarySequenceOffset), recovered_highest_});
  for (const LogState& log : *logs) highest = std::max(highest, log.highest);
  // Sequence numbers only grow; one that cannot is a hive not to write.
  if (highest > 0xFFFFFFFF - 3) {
    return Refused(HiveFault::WriteFailed, 0, "its sequence numbers are spent");
  }

  // A first look, before any log is touched: one that moved leaves every
  // log as it was.
  if (!NothingMoved(hive_fd, pages)) return Refused(HiveFault::Moved);
  if (hive_->Bytes().size() > static_cast<std::uint64_t>(loaded_.st_size)) {
    // Space for the growth may change the file's times, which the final
    // check then takes as they are after it.
    struct stat reserved;
    if (!ReserveSpace(hive_fd, hive_->Bytes().size()) || Calls().Fstat(hive_fd, &reserved) != 0) {
      return WriteFault(errno);
    }
    as_loaded_.Retime(reserved);
  }

  const LogChoice choice =
      ChooseLog(Seen(*logs), [this] { return InstalledBuildBeside(folder_fd_); });
  const LogState& target = (*logs)[choice.log];
  struct stat log_stat;
  Fd log_fd(OpenLogForWriting(folder_fd_, target, loaded_, &log_stat));
  if (log_fd.get() < 0) return LogFault(errno, target.name.name);

  bool moved = false;
  const CommitResult result =
      Write(hive_fd, log_fd.get(), !target.name.exists, choice.format, pages, highest + 1, &moved);
  // The failed call's errno, before the clean-up below can change it.
  const int cause = errno;
  // A log this run made and never needed is not left behind; it is removed
  // only while its name still leads to it.
  struct stat by_name;
  if (result == CommitResult::HiveUntouched && !target.name.exists &&
      fstatat(folder_fd_, target.name.name.c_str(), &by_name, AT_SYMLINK_NOFOLLOW) == 0 &&
      SameFile(by_name, log_stat)) {
    unlinkat(folder_fd_, target.name.name.c_str(), 0);
  }
  if (result == CommitResult::Done) return {};
  return moved ? Refused(HiveFault::Moved) : WriteFault(cause);
}

}  // namespace hive
