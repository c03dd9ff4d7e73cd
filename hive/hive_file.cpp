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
#include "hive/log_verdict.h"
#include "hive/read_at.h"
#include "hive/recovery.h"
#include "hive/structure.h"
#include "hive/windows_security.h"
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

// A new log that could not take its hive's Windows security (removed
// again, nothing written).
HiveError SecurityFault(int cause, const std::string& name) {
  return Refused(HiveFault::WriteFailed, 0,
                 "the new " + name +
                     " could not be given the hive's Windows security (its NTFS security "
                     "descriptor, system.ntfs_acl: " +
                     std::strerror(cause) +
                     ") and would have been open to every Windows account; it was removed "
                     "again. Check the volume (chkdsk /f from Windows, or ntfsfix), then run "
                     "again");
}

// How much of the hive file the run reads (`base` its base block, `logs`
// those of a dirty hive): the base block and the hive bins data it names
// when its checksum holds and it says it is a hive; for a dirty hive also
// what a valid base block in a log names, whose copy recovery may take
// instead (a log entry's growth is zeros until the entry writes it); never
// more than the file holds. A base block that says nothing trustworthy
// costs nothing more: the check refuses it from its own bytes.
std::size_t BytesToLoad(std::span<const std::uint8_t> base,
                        const std::optional<std::array<LogState, 3>>& logs, off_t file_size) {
  std::uint32_t bins_size = 0;
  if (Load32(base.data() + kChecksumOffset) == BaseBlockChecksum(base.data()) &&
      !BaseBlockFault(base.data(), {kFileTypePrimary})) {
    bins_size = Load32(base.data() + kBinsSizeOffset);
  }
  if (logs) {
    for (const LogState& log : *logs) {
      if (!log.bytes) continue;
      if (const std::optional<LogBaseBlock> header = ReadLogBaseBlock(*log.bytes))
        bins_size = std::max(bins_size, header->bins_size);
    }
  }
  return static_cast<std::size_t>(
      std::min(kBaseBlockSize + std::uint64_t{bins_size}, static_cast<std::uint64_t>(file_size)));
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

bool BaseBlockDirty(std::span<const std::uint8_t> base_block) {
  const std::uint8_t* block = base_block.data();
  return Load32(block + kPrimarySequenceOffset) != Load32(block + kSecondarySequenceOffset) ||
         Load32(block + kChecksumOffset) != BaseBlockChecksum(block);
}

std::unique_ptr<HiveFile> HiveFile::Open(int folder, std::string_view name, bool read_only,
                                         HiveError* error, const HiveFile* sibling) {
  HiveFileOptions options;
  options.read_only = read_only;
  return Open(folder, name, options, error, sibling);
}

std::unique_ptr<HiveFile> HiveFile::Open(int folder, std::string_view name,
                                         const HiveFileOptions& options, HiveError* error,
                                         const HiveFile* sibling) {
  *error = {};
  const bool read_only = options.read_only;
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
    HiveError hibernation = hive::Hibernation(folder_fd.get());
    if (hibernation && !(read_only && options.read_hibernated)) {
      *error = std::move(hibernation);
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
    file->options_ = options;
    file->hibernation_ = std::move(hibernation);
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
  // Larger than the format allows: refused before a byte of it is read.
  if (loaded_.st_size < static_cast<off_t>(kBaseBlockSize) ||
      static_cast<std::uint64_t>(loaded_.st_size) > kLargestHiveFile) {
    return Refused(HiveFault::NotAHive, 0, "no hive has this file's size");
  }
  // Read once into the run's own memory: whatever happens to the file from
  // now on (a writer that takes no lock, a truncation, a failing disk), the
  // bytes checked are the bytes used. Its base block first, then only what
  // the hive is: the hive bins data it names (a dirty hive's logs may name
  // more), not whatever the file holds past it.
  errno = 0;  // stays 0 when the file turns out shorter than it was
  std::array<std::uint8_t, kBaseBlockSize> base;
  if (!ReadAt(fd_, base.data(), base.size(), 0)) return Refused(HiveFault::ReadFailed, errno);
  std::optional<std::array<LogState, 3>> logs;
  if (BaseBlockDirty(base)) {
    logs = LogsBeside(folder_fd_, registry::UpperCaseName(file_name_), LogRead::kForRecovery,
                      static_cast<std::uint64_t>(loaded_.st_size));
  }
  errno = 0;
  std::optional<Image> image = Image::Read(fd_, BytesToLoad(base, logs, loaded_.st_size));
  if (!image) return Refused(HiveFault::ReadFailed, errno);
  // Everything above was decided from this base block: it must be the one
  // loaded.
  if (!std::equal(base.begin(), base.end(), image->data())) {
    return Refused(HiveFault::ReadFailed, 0, "it changed while it was read");
  }
  as_loaded_.Start(loaded_, image->bytes());
  return LoadHive(std::move(*image), std::move(logs));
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

HiveError HiveFile::LoadHive(Image image, std::optional<std::array<LogState, 3>> logs) {
  // A dirty hive's header may be the log's to restore: only a hive that
  // cannot be recovered is judged by its own.
  if (BaseBlockDirty(image.bytes())) {
    const bool is_regf = Load32(image.data()) == kRegfSignature;
    const bool header_sound =
        Load32(image.data() + kChecksumOffset) == BaseBlockChecksum(image.data());
    // Recovery changes the image in place, even when it fails part way: the
    // file's bytes are kept apart for a hive that may be taken as it is.
    std::optional<Image> as_file;
    if (options_.accept_dirty && is_regf && header_sound) as_file = Image::Copy(image.bytes());
    std::string why;
    if (!Recover(image, std::move(logs), &why)) {
      if (!is_regf) return Refused(HiveFault::NotAHive);
      if (!as_file) {
        if (options_.accept_dirty)
          why +=
              "; its header's checksum is wrong, so not even the file "
              "as it is can be taken";
        return Refused(HiveFault::Unrecoverable, 0, why);
      }
      image = std::move(*as_file);
      accepted_dirty_ = Refused(HiveFault::Unrecoverable, 0, why);
    }
  }
  CheckResult checked;
  hive_ = Hive::Load(std::move(image), &checked);
  if (!hive_) return CheckFault(checked);
  hive_->KeepPagesIn(&as_loaded_);
  return {};
}

// A dirty hive as its logs (`logs`, read for recovery) recover it,
// Windows' way; false, and why in *why, when they cannot. A log that is
// there but cannot be read (nullopt) would make this recovery differ from
// Windows' own: the hive is refused instead.
bool HiveFile::Recover(Image& image, std::optional<std::array<LogState, 3>> logs,
                       std::string* why) {
  if (!logs) {
    const std::string upper = registry::UpperCaseName(file_name_);
    *why = "a log beside it (" + upper + ".LOG, .LOG1 or .LOG2) cannot be read, or two names " +
           "differ only in case";
    return false;
  }
  const std::vector<std::uint8_t> primary(image.data(), image.data() + kSectorSize);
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
  const Logs read{std::move((*logs)[kSingleLog].bytes), std::move((*logs)[kLog1].bytes),
                  std::move((*logs)[kLog2].bytes)};
  const Recovery recovery = hive::Recover(bytes, read);
  if (recovery.state != HiveState::Recovered) {
    const auto beside = [&](LogSlot slot,
                            const std::optional<std::vector<std::uint8_t>>& read_bytes) {
      const LogName& name = (*logs)[slot].name;
      return LogBeside{
          name.name, name.exists, read_bytes.has_value(),
          read_bytes ? std::span<const std::uint8_t>(*read_bytes) : std::span<const std::uint8_t>(),
          (*logs)[slot].damaged_at};
    };
    const LogBeside all[] = {beside(kLog1, read.log1), beside(kLog2, read.log2),
                             beside(kSingleLog, read.log)};
    *why = ExplainLogs(primary, all);
    return false;
  }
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

// The sequence number of the commit's log entry: the hive's own, as
// Windows numbers it (the hive ends one above), unless an entry in a log
// has it already; then one above every entry. An old-format log's base
// block numbers are no entry's (Windows gives them the numbers the hive
// ends with). After a recovery, the settled hive takes one above every
// number recovery saw too. nullopt when the numbers are spent.
std::optional<std::uint32_t> HiveFile::NextSequence(const std::array<LogState, 3>& logs) const {
  const std::uint8_t* base = hive_->Bytes().data();
  const std::uint64_t own =
      std::max(Load32(base + kPrimarySequenceOffset), Load32(base + kSecondarySequenceOffset));
  std::uint64_t logged = recovered_highest_;
  for (const LogState& log : logs) {
    const bool old_format =
        log.file_type == kFileTypeOldLog || log.file_type == kFileTypeOldLogType2;
    logged = std::max<std::uint64_t>(logged, old_format ? log.highest_entry : log.highest);
  }
  const std::uint64_t next = recovered_ ? std::max(own, logged) + 1 : std::max(own, logged + 1);
  if (next > 0xFFFFFFFF - 3) return std::nullopt;
  return static_cast<std::uint32_t>(next);
}

// The rules the order keeps are numbered in commit.h.
HiveError HiveFile::Commit() {
  std::vector<std::uint32_t> pages = hive_->DirtyPages();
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
  const auto logs = LogsBeside(folder_fd_, registry::UpperCaseName(file_name_),
                               LogRead::kSequencesOnly, hive_->Bytes().size());
  if (!logs) return Refused(HiveFault::WriteFailed, 0, "a log beside the hive cannot be read");
  const std::optional<std::uint32_t> sequence = NextSequence(*logs);
  // Sequence numbers only grow; one that cannot is a hive not to write.
  if (!sequence) return Refused(HiveFault::WriteFailed, 0, "its sequence numbers are spent");

  const LogChoice choice =
      ChooseLog(Seen(*logs), [this] { return InstalledBuildBeside(folder_fd_); });
  if (choice.format != LogFormat::kNew) {
    // The old format's layout follows the base block's clustering factor,
    // which Windows 8 and later always set to 1; any other is refused
    // rather than written in a layout no recoverer would read alike.
    if (Load32(hive_->Bytes().data() + kClusteringFactorOffset) != 1) {
      return Refused(HiveFault::WriteFailed, 0,
                     "its clustering factor is not 1: no log its Windows reads can be written");
    }
    // As Windows up to 8 does at each write: the log's copy of the base
    // block carries the same time.
    hive_->StampWritten(FileTimeNow());
    pages = hive_->DirtyPages();
  }

  // A first look, before any log is touched: one that moved leaves every
  // log as it was.
  if (!NothingMoved(hive_fd, pages)) return Refused(HiveFault::Moved);
  if (options_.before_first_write) {
    if (HiveError refused = options_.before_first_write({folder_fd_, hive_fd, file_name_})) {
      return refused;
    }
  }
  if (hive_->Bytes().size() > static_cast<std::uint64_t>(loaded_.st_size)) {
    // Space for the growth may change the file's times, which the final
    // check then takes as they are after it.
    struct stat reserved;
    if (!ReserveSpace(hive_fd, hive_->Bytes().size()) || Calls().Fstat(hive_fd, &reserved) != 0) {
      return WriteFault(errno);
    }
    as_loaded_.Retime(reserved);
  }

  const LogState& target = (*logs)[choice.log];
  struct stat log_stat;
  Fd log_fd(OpenLogForWriting(folder_fd_, target, loaded_, &log_stat));
  if (log_fd.get() < 0) return LogFault(errno, target.name.name);
  // A log this run makes takes the hive's Windows security before anything
  // goes into it: on NTFS it would otherwise be open to every account.
  const bool secured = target.name.exists || KeepWindowsSecurity(hive_fd, log_fd.get());
  const int security_cause = errno;

  bool moved = false;
  const CommitResult result = secured ? Write(hive_fd, log_fd.get(), !target.name.exists,
                                              choice.format, pages, *sequence, &moved)
                                      : CommitResult::HiveUntouched;
  // The failed call's errno, before the clean-up below can change it.
  const int cause = secured ? errno : security_cause;
  // A log this run made and never needed is not left behind; it is removed
  // only while its name still leads to it.
  struct stat by_name;
  if (result == CommitResult::HiveUntouched && !target.name.exists &&
      fstatat(folder_fd_, target.name.name.c_str(), &by_name, AT_SYMLINK_NOFOLLOW) == 0 &&
      SameFile(by_name, log_stat)) {
    Calls().Unlinkat(folder_fd_, target.name.name.c_str(), 0);
  }
  if (result == CommitResult::Done) return {};
  if (!secured) return SecurityFault(cause, target.name.name);
  return moved ? Refused(HiveFault::Moved) : WriteFault(cause);
}

}  // namespace hive
