#include "hive/hive_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "hive/commit.h"
#include "hive/cp1252_unicode.h"
#include "hive/file_calls.h"
#include "hive/final_check.h"
#include "hive/format.h"
#include "hive/log_choice.h"
#include "hive/log_file.h"
#include "hive/log_reader.h"
#include "hive/recovery.h"
#include "platform/registry/key_path.h"

namespace hive {
namespace {

using registry::Status;

// Hive offsets are 32-bit: nothing larger is a hive.
constexpr std::uint64_t kLargestHive = kBaseBlockSize + 0xFFFFFFFFull;

// An open file descriptor, closed on every way out.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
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

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The names in the folder that equal `wanted` (upper-cased Windows-1252)
// without regard to case. Linux allows two such names, Windows never.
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

// Opens a plain file of the folder, never through a link and never
// blocking on a fifo or device; -1 otherwise.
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

bool ReadAt(int fd, std::uint8_t* data, std::size_t size, std::uint64_t at) {
  while (size > 0) {
    const ssize_t got = pread(fd, data, size, static_cast<off_t>(at));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    data += got;
    size -= static_cast<std::size_t>(got);
    at += static_cast<std::uint64_t>(got);
  }
  return true;
}

// Takes the lock that serializes runs on one hive. Anyone who can open the
// file can hold it, so the wait is bounded.
bool LockWithin(int fd, int milliseconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) return false;
    if (std::chrono::steady_clock::now() >= deadline) return false;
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

// Whether only this system changes the file's bytes, and only through opens
// that a lease holds off: local file systems. Elsewhere (FUSE, network file
// systems) the bytes of a mapping may change behind its back.
bool OnLocalFileSystem(int fd) {
  struct statfs fs;
  if (fstatfs(fd, &fs) != 0) return false;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case EXT4_SUPER_MAGIC:  // ext2, ext3 and ext4
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case F2FS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case 0x7366746e:  // the kernel's own NTFS driver ("ntfs")
      return true;
    default:
      return false;
  }
}

// A read lease on `fd` (open for reading only, by a run that holds the
// lock): while it is held, nobody can open the file for writing or truncate
// it; they wait until the lease is given up. It is granted only when nobody
// has the file open for writing. A waiting writer is announced with SIGIO,
// whose default would end the run: it is ignored, and the lease's state is
// asked for before writing instead.
bool HoldAgainstWriters(int fd) {
  if (!OnLocalFileSystem(fd)) return false;
  struct sigaction current {};
  if (sigaction(SIGIO, nullptr, &current) != 0) return false;
  if (current.sa_handler == SIG_DFL) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    if (sigaction(SIGIO, &ignore, nullptr) != 0) return false;
  }
  return fcntl(fd, F_SETLEASE, F_RDLCK) == 0;
}

// Windows resumed from hibernation (or a Fast Startup shutdown) writes back
// the registry it kept in memory, so an offline change would be lost or
// mixed into a file changed under it. The installation's root is three
// folders above Windows\System32\config; its hibernation file starts with
// "hibr" (or "HIBR") while a hibernated system waits in it.
bool Hibernated(const std::string& folder) {
  std::vector<std::string> parts;
  for (std::size_t at = 0; at <= folder.size();) {
    const std::size_t end = std::min(folder.find('/', at), folder.size());
    if (end > at) parts.push_back(folder.substr(at, end - at));
    at = end + 1;
  }
  static const char* const kTail[] = {"WINDOWS", "SYSTEM32", "CONFIG"};
  if (parts.size() < 3) return false;
  for (std::size_t i = 0; i < 3; ++i) {
    if (registry::UpperCaseName(parts[parts.size() - 3 + i]) != kTail[i]) return false;
  }
  std::string root;
  if (folder.starts_with('/')) root.push_back('/');
  for (std::size_t i = 0; i + 3 < parts.size(); ++i) {
    root.append(parts[i]);
    root.push_back('/');
  }
  if (root.empty()) root.push_back('.');
  Fd root_fd(open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root_fd.get() < 0) return false;
  for (const std::string& name : NamesLike(root_fd.get(), "HIBERFIL.SYS")) {
    Fd file(OpenPlainFile(root_fd.get(), name, O_RDONLY));
    std::uint8_t magic[4] = {};
    // One that cannot be read cannot be shown to be asleep: refused too.
    if (file.get() < 0 || !ReadAt(file.get(), magic, sizeof magic, 0)) return true;
    const std::string_view start(reinterpret_cast<const char*>(magic), sizeof magic);
    if (start == "hibr" || start == "HIBR") return true;
  }
  return false;
}

bool Dirty(std::span<const std::uint8_t> bytes) {
  const std::uint8_t* block = bytes.data();
  return Load32(block + kPrimarySequenceOffset) != Load32(block + kSecondarySequenceOffset) ||
         Load32(block + kChecksumOffset) != BaseBlockChecksum(block);
}

// The log of the hive `upper_name` with the suffix `suffix`, found or not
// (then named as it would be made); nullopt when two names match it.
struct LogName {
  std::string name;
  bool exists = false;
};
std::optional<LogName> FindLog(int folder_fd, const std::string& upper_name, const char* suffix) {
  const std::vector<std::string> names = NamesLike(folder_fd, upper_name + suffix);
  if (names.size() > 1) return std::nullopt;
  if (names.empty()) return LogName{upper_name + suffix, false};
  return LogName{names.front(), true};
}

std::optional<LogFileContents> ReadLog(int folder_fd, const LogName& log, LogRead what) {
  if (!log.exists) return std::nullopt;
  Fd fd(OpenPlainFile(folder_fd, log.name, O_RDONLY));
  if (fd.get() < 0) return std::nullopt;
  return ReadLogFile(fd.get(), what);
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

// A log beside the hive: what was read of it, and the highest sequence
// number it holds.
struct LogState {
  LogName name;
  std::optional<std::vector<std::uint8_t>> bytes;
  std::uint32_t highest = 0;
  std::optional<std::uint32_t> file_type;
};
enum LogSlot { kSingleLog, kLog1, kLog2 };

// SYSTEM.LOG, SYSTEM.LOG1 and SYSTEM.LOG2 as they are, read for `what`;
// nullopt when one is there but cannot be read, or two names match one of
// them.
std::optional<std::array<LogState, 3>> LogsBeside(int folder_fd, const std::string& upper,
                                                  LogRead what) {
  std::array<LogState, 3> logs;
  const char* const suffixes[] = {".LOG", ".LOG1", ".LOG2"};
  for (std::size_t i = 0; i < logs.size(); ++i) {
    const auto name = FindLog(folder_fd, upper, suffixes[i]);
    if (!name) return std::nullopt;
    logs[i].name = *name;
    if (!name->exists) continue;
    std::optional<LogFileContents> read = ReadLog(folder_fd, *name, what);
    if (!read) return std::nullopt;
    logs[i].bytes = std::move(read->bytes);
    logs[i].highest = read->highest;
    logs[i].file_type = read->file_type;
  }
  return logs;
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

// The log opened for writing, or made (with the hive's owner and permission
// bits) when it is not there; -1 when it is not a plain file of its own: a
// log linked elsewhere would carry this run's writes there.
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

}  // namespace

std::unique_ptr<HiveFile> HiveFile::Open(const std::string& folder, std::string_view name,
                                         Status* status) {
  *status = registry::ErrorFileNotFound;
  if (folder.empty() || name.empty()) return nullptr;
  if (Hibernated(folder)) {
    *status = registry::ErrorAccessDenied;
    return nullptr;
  }
  Fd folder_fd(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder_fd.get() < 0) return nullptr;
  const std::vector<std::string> names = NamesLike(folder_fd.get(), registry::UpperCaseName(name));
  // Two files that differ only in case leave it unclear which one Windows
  // would load, so neither is used.
  if (names.size() != 1) return nullptr;
  std::unique_ptr<HiveFile> file(new HiveFile(folder, folder_fd.release(), names.front()));
  *status = file->Load();
  if (*status != registry::ErrorSuccess) return nullptr;
  return file;
}

HiveFile::HiveFile(std::string folder, int folder_fd, std::string file_name)
    : folder_(std::move(folder)), folder_fd_(folder_fd), file_name_(std::move(file_name)) {}

HiveFile::~HiveFile() {
  if (fd_ >= 0) close(fd_);  // and with it the lock
  close(folder_fd_);
}

Status HiveFile::Load() {
  // Opened for reading only: an open for writing would keep the lease below
  // from this run, and break another run's.
  fd_ = OpenPlainFile(folder_fd_, file_name_, O_RDONLY);
  if (fd_ < 0) {
    return errno == EACCES || errno == EPERM ? registry::ErrorAccessDenied
                                             : registry::ErrorBadDatabase;
  }
  if (!LockWithin(fd_, kLockWaitMilliseconds)) return registry::ErrorAccessDenied;
  // Renamed over while this run waited for the lock: the name now leads to
  // a hive this run has not locked.
  struct stat by_name;
  if (fstat(fd_, &loaded_) != 0 ||
      fstatat(folder_fd_, file_name_.c_str(), &by_name, AT_SYMLINK_NOFOLLOW) != 0 ||
      !SameFile(loaded_, by_name)) {
    return registry::ErrorAccessDenied;
  }
  if (loaded_.st_size < static_cast<off_t>(kBaseBlockSize) ||
      static_cast<std::uint64_t>(loaded_.st_size) > kLargestHive) {
    return registry::ErrorBadDatabase;
  }
  // Writable: the file carries write permission and opens for writing, and
  // so does the folder, where a log may have to be made.
  {
    const Fd probe(ReopenForWriting(fd_, folder_fd_, file_name_, loaded_));
    struct stat folder_stat;
    writable_ = probe.get() >= 0 && (loaded_.st_mode & 0222) != 0 &&
                fstat(folder_fd_, &folder_stat) == 0 && (folder_stat.st_mode & 0222) != 0;
  }
  std::optional<Image> image = LoadImage();
  if (!image) return registry::ErrorBadDatabase;
  as_loaded_.Start(loaded_, image->bytes());
  if (Dirty(image->bytes()) && !Recover(*image)) return registry::ErrorBadDatabase;
  hive_ = Hive::Load(std::move(*image));
  if (!hive_) return registry::ErrorBadDatabase;
  hive_->KeepPagesIn(&as_loaded_);
  return registry::ErrorSuccess;
}

// The hive's bytes: mapped where nobody can write the file under the run
// (no copy is made), read into memory anywhere else.
std::optional<Image> HiveFile::LoadImage() {
  const auto size = static_cast<std::size_t>(loaded_.st_size);
  if (HoldAgainstWriters(fd_)) {
    held_ = true;
    // Cut short before the lease was taken, the file would end inside the
    // mapping, and reading there would kill the run: it is read instead,
    // which finds it short and refuses it.
    struct stat now;
    if (fstat(fd_, &now) == 0 && now.st_size == loaded_.st_size) {
      if (std::optional<Image> mapped = Image::Map(fd_, size)) return mapped;
    }
  }
  return Image::Read(fd_, size);
}

// A dirty hive as its logs recover it, Windows' way; false when they
// cannot. A log that is there but cannot be read would make this recovery
// differ from Windows' own: the hive is refused instead.
bool HiveFile::Recover(Image& image) {
  auto logs = LogsBeside(folder_fd_, registry::UpperCaseName(file_name_), LogRead::kForRecovery);
  if (!logs) return false;
  // Recovered in place: a mapped hive's changed pages become the run's own
  // copies, and the file stays as it is. The file's bytes of each page are
  // kept before recovery first changes it, for the final check.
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
  return as_loaded_.Unchanged(hive_fd, {folder_fd_, folder_, file_name_}, all);
}

CommitResult HiveFile::Write(int hive_fd, int log_fd, bool log_is_new, LogFormat format,
                             std::span<const std::uint32_t> pages, std::uint32_t sequence) {
  const CommitResult result =
      CommitThroughLog({hive_fd, log_fd, log_is_new ? folder_fd_ : -1, format}, hive_->Bytes(), pages,
                       sequence, recovered_.get(), [&] { return NothingMoved(hive_fd, pages); });
  if (result != CommitResult::HiveUntouched) recovered_.reset();
  return result;
}

// The rules the order keeps are numbered in commit.h.
bool HiveFile::Commit() {
  const std::vector<std::uint32_t> pages = hive_->DirtyPages();
  if (pages.empty()) return true;
  if (!writable_) return false;
  if (held_) {
    // The lease is given up for this run's own open for writing. One no
    // longer held as it was means someone is waiting to write the file, or
    // was let in after waiting too long: nothing is written.
    if (fcntl(fd_, F_GETLEASE) != F_RDLCK || fcntl(fd_, F_SETLEASE, F_UNLCK) != 0) return false;
    held_ = false;
  }
  const Fd hive_fd(ReopenForWriting(fd_, folder_fd_, file_name_, loaded_));
  if (hive_fd.get() < 0) return false;
  // Rule 9: a write lease needs the open for writing to be the file's only
  // one, this run's open for reading included, so the lock that keeps
  // other runs out passes to it. (A mapped image keeps the open for
  // reading alive, and with it the lock: no lease then.)
  bool holding = false;
  if (!Mapped()) {
    close(fd_);
    fd_ = -1;
    if (!LockWithin(hive_fd.get(), kLockWaitMilliseconds)) return false;
    holding = HoldOthersOff(hive_fd.get());
  }
  const struct LetGo {
    int fd;
    ~LetGo() {
      if (fd >= 0) LetOthersIn(fd);
    }
  } let_go{holding ? hive_fd.get() : -1};

  // Every log is read before one is written: the new entry must be
  // numbered above every entry in them.
  const auto logs =
      LogsBeside(folder_fd_, registry::UpperCaseName(file_name_), LogRead::kSequencesOnly);
  if (!logs) return false;
  std::uint32_t highest =
      std::max({Load32(hive_->Bytes().data() + kPrimarySequenceOffset),
                Load32(hive_->Bytes().data() + kSecondarySequenceOffset), recovered_highest_});
  for (const LogState& log : *logs) highest = std::max(highest, log.highest);
  // Sequence numbers only grow; one that cannot is a hive not to write.
  if (highest > 0xFFFFFFFF - 3) return false;

  // A first look, before any log is touched: one that moved leaves every
  // log as it was.
  if (!NothingMoved(hive_fd.get(), pages)) return false;
  if (hive_->Bytes().size() > static_cast<std::uint64_t>(loaded_.st_size)) {
    // Space for the growth may change the file's times, which the final
    // check then takes as they are after it.
    struct stat reserved;
    if (!ReserveSpace(hive_fd.get(), hive_->Bytes().size()) ||
        Calls().Fstat(hive_fd.get(), &reserved) != 0) {
      return false;
    }
    as_loaded_.Retime(reserved);
  }

  const LogChoice choice =
      ChooseLog(Seen(*logs), [this] { return InstalledBuildBeside(folder_fd_); });
  const LogState& target = (*logs)[choice.log];
  struct stat log_stat;
  Fd log_fd(OpenLogForWriting(folder_fd_, target, loaded_, &log_stat));
  if (log_fd.get() < 0) return false;

  const CommitResult result =
      Write(hive_fd.get(), log_fd.get(), !target.name.exists, choice.format, pages, highest + 1);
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
