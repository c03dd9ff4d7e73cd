#include "hive/final_check.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <signal.h>
#include <sys/vfs.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "hive/file_calls.h"
#include "hive/format.h"
#include "hive/hive_folder.h"

namespace hive {
namespace {

bool SameTime(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Whether `fd` holds `expected` at `at`: read in full, byte for byte.
bool Holds(int fd, std::span<const std::uint8_t> expected, std::uint64_t at) {
  std::uint8_t now[kPageSize];
  std::size_t done = 0;
  while (done < expected.size()) {
    const ssize_t got =
        Calls().Pread(fd, now + done, expected.size() - done, static_cast<off_t>(at + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<std::size_t>(got);
  }
  return std::memcmp(now, expected.data(), expected.size()) == 0;
}

// Only this system changes the bytes of a file on these, and only through
// opens a lease holds off; elsewhere (FUSE, network file systems) they
// may change behind the kernel's back.
bool LeaseHoldsHere(int fd) {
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

}  // namespace

void AsLoaded::Start(const struct stat& file, std::span<const std::uint8_t> bytes) {
  file_ = file;
  loaded_end_ = std::min<std::uint64_t>(bytes.size(), static_cast<std::uint64_t>(file.st_size));
  const std::size_t size = std::min<std::size_t>(bytes.size(), kBaseBlockSize);
  base_block_.assign(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(size));
}

void AsLoaded::BeforeFirstChange(std::uint32_t page, std::span<const std::uint8_t> bytes) {
  const std::uint64_t file_size = loaded_end_;
  const std::uint64_t at = kBaseBlockSize + std::uint64_t{page} * kPageSize;
  if (at >= file_size || pages_.contains(page)) return;
  const auto size =
      static_cast<std::size_t>(std::min<std::uint64_t>({bytes.size(), kPageSize, file_size - at}));
  try {
    pages_.emplace(page, std::vector<std::uint8_t>(bytes.data(), bytes.data() + size));
  } catch (const std::bad_alloc&) {
    // Told in the middle of a change, which must not stop half-way.
    incomplete_ = true;
  }
}

void AsLoaded::Retime(const struct stat& now) {
  file_.st_mtim = now.st_mtim;
  file_.st_ctim = now.st_ctim;
}

// Each condition on its own line: a test takes each away in turn and sees
// a commit that should not happen (tests/offline/final_check_test.cpp).
bool AsLoaded::Unchanged(int fd, const Place& place, std::span<const std::uint32_t> pages) const {
  if (incomplete_) return false;
  struct stat by_name, now;
  // The name, in the folder the run opened, still leads to the file loaded.
  if (Calls().Fstatat(place.folder_fd, place.name.c_str(), &by_name, AT_SYMLINK_NOFOLLOW) != 0 ||
      !SameFile(by_name, file_)) {
    return false;
  }
  // The bytes about to be overwritten are those loaded.
  if (!Holds(fd, base_block_, 0)) return false;
  for (const std::uint32_t page : pages) {
    const std::uint64_t at = kBaseBlockSize + std::uint64_t{page} * kPageSize;
    if (at >= loaded_end_) break;  // past the hive as loaded: none of it
    const auto kept = pages_.find(page);
    if (kept == pages_.end() || !Holds(fd, kept->second, at)) return false;
  }
  // Last: the file itself, so that a write that landed while its bytes
  // were read shows in its times.
  if (Calls().Fstat(fd, &now) != 0) return false;
  if (!SameFile(now, file_)) return false;
  if (now.st_size != file_.st_size) return false;
  if (!SameTime(now.st_mtim, file_.st_mtim)) return false;
  if (!SameTime(now.st_ctim, file_.st_ctim)) return false;
  return true;
}

Lease HoldOthersOff(int fd, int wait_milliseconds) {
  if (!LeaseHoldsHere(fd)) return Lease::NoLease;
  // Someone waiting to open is announced with SIGIO, whose default would
  // end the run mid-commit: ignored; they wait until the lease is let go.
  struct sigaction current {};
  if (sigaction(SIGIO, nullptr, &current) != 0) return Lease::NoLease;
  if (current.sa_handler == SIG_DFL) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    if (sigaction(SIGIO, &ignore, nullptr) != 0) return Lease::NoLease;
  }
  // EAGAIN (EWOULDBLOCK): someone else has the file open, even only for
  // reading; a write of theirs could then land after the final check.
  if (RetryWhileBusy(&wait_milliseconds, [fd] { return Calls().Lease(fd, F_WRLCK) == 0; })) {
    return Lease::Held;
  }
  return errno == EWOULDBLOCK ? Lease::InUse : Lease::NoLease;
}

void LetOthersIn(int fd) {
  Calls().Lease(fd, F_UNLCK);
}

}  // namespace hive
