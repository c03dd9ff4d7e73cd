/*
 * Copies a hive file or log into a new file for a backup or a restore, and sums up what the copy
 * holds. StartCopy gives the empty target its owner, mode and Windows security. CopyFile then
 * jumps from one data region to the next in 64 KiB pieces; it writes each piece that is not all
 * zeros and hashes it with its offset, then ends with the size, the times and an fsync. CopyEnd
 * bounds how far a sparse file is read, and UnforeseeableName and RenameWithoutReplacing name and
 * place the result.
 */
#include "app/command/file_copy.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <vector>

#include "app/command/digest.h"
#include "hive/file_calls.h"
#include "hive/log_reader.h"
#include "hive/windows_security.h"

namespace {

using hive::Calls;

// The unit of a copy: read, tested for zeros, hashed and written whole.
constexpr std::uint64_t kPiece = std::uint64_t{1} << 16;

// Adds the number as 8 little-endian bytes: offset 65536 adds 00 00 01 00 00 00 00 00, so the
// digest depends on where each piece lies as well as on its bytes.
void AddNumber(Sha256& digest, std::uint64_t number) {
  std::uint8_t bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(number >> (8 * i));
  digest.Add(bytes, sizeof bytes);
}

// The first offset at or after `at` that may hold data: `at` itself where
// the file system cannot tell, `end` when only a hole follows.
std::uint64_t DataFrom(int fd, std::uint64_t at, std::uint64_t end) {
  const off_t data = Calls().Lseek(fd, static_cast<off_t>(at), SEEK_DATA);
  // ENXIO means there is no data at or after `at`, so only hole is left; any other failure, such
  // as no SEEK_DATA support, falls back to reading on from `at`.
  if (data < 0) return errno == ENXIO ? end : at;
  return std::min(static_cast<std::uint64_t>(data), end);
}

bool ReadWhole(int fd, std::uint8_t* data, std::size_t size, std::uint64_t at) {
  while (size > 0) {
    const ssize_t got = Calls().Pread(fd, data, size, static_cast<off_t>(at));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      if (got == 0) errno = EIO;  // shorter than it was: no copy of it as it was
      return false;
    }
    data += got;
    size -= static_cast<std::size_t>(got);
    at += static_cast<std::uint64_t>(got);
  }
  return true;
}

bool WriteWhole(int fd, const std::uint8_t* data, std::size_t size, std::uint64_t at) {
  while (size > 0) {
    const ssize_t put = Calls().Pwrite(fd, data, size, static_cast<off_t>(at));
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    data += put;
    size -= static_cast<std::size_t>(put);
    at += static_cast<std::uint64_t>(put);
  }
  return true;
}

bool SameTimes(int to, const struct stat& from_stat) {
  const timespec times[2] = {from_stat.st_atim, from_stat.st_mtim};
  return hive::Calls().Futimens(to, times) == 0;
}

}  // namespace

std::uint64_t CopyEnd(int fd, const struct stat& st, std::uint64_t hive_size) {
  const auto size = static_cast<std::uint64_t>(st.st_size);
  const auto allocated = static_cast<std::uint64_t>(st.st_blocks) * 512;
  // Example: a file of 100000 bytes over 200 blocks (102400 bytes allocated) cannot hold a hole
  // and is read to its size; fewer allocated bytes than the size mean holes.
  if (allocated >= size) return size;
  const off_t hole = Calls().Lseek(fd, 0, SEEK_HOLE);
  // A first hole at or past the size, or a failed SEEK_HOLE, means the holes cannot be found here,
  // so the read stops at the engine's log bound instead.
  const bool blind = hole < 0 || static_cast<std::uint64_t>(hole) >= size;
  return blind ? std::min(size, hive::BlindReadBound(allocated, hive_size)) : size;
}

CopyStart StartCopy(int from, const struct stat& from_stat, int to) {
  if (hive::Calls().Fchown(to, from_stat.st_uid, from_stat.st_gid) != 0) {
    // Not root: the copy stays this user's, as any new file would.
  }
  if (hive::Calls().Fchmod(to, from_stat.st_mode & 07777) != 0) return CopyStart::Failed;
  return hive::KeepWindowsSecurity(from, to) ? CopyStart::Started : CopyStart::SecurityNotKept;
}

bool CopyFile(int from, const struct stat& from_stat, std::uint64_t read_end, int to,
              CopySummary* summary) {
  const auto size = static_cast<std::uint64_t>(from_stat.st_size);
  read_end = std::min(read_end, size);
  Sha256 digest;
  std::vector<std::uint8_t> piece(kPiece);
  for (std::uint64_t at = 0; (at = DataFrom(from, at, read_end)) < read_end;) {
    // Data found at 70000 is read from 65536: pieces always start on 64 KiB boundaries, so where
    // the file system reports data does not change the digest.
    at -= at % kPiece;
    const auto length = static_cast<std::size_t>(std::min(kPiece, read_end - at));
    if (!ReadWhole(from, piece.data(), length, at)) return false;
    const bool zeros = std::all_of(piece.begin(), piece.begin() + static_cast<long>(length),
                                   [](std::uint8_t byte) { return byte == 0; });
    if (!zeros) {
      AddNumber(digest, at);
      digest.Add(piece.data(), length);
      if (to >= 0 && !WriteWhole(to, piece.data(), length, at)) return false;
    }
    at += length;
  }
  // The size closes the digest, so files that differ only in trailing zeros still digest apart.
  AddNumber(digest, size);
  if (to >= 0 && (Calls().Ftruncate(to, static_cast<off_t>(size)) != 0 ||
                  !SameTimes(to, from_stat) || Calls().Fsync(to) != 0)) {
    return false;
  }
  *summary = {size, read_end, HexDigest(digest.Finish())};
  return true;
}

std::string UnforeseeableName(const char* prefix) {
  std::uint64_t random = 0;
  if (getrandom(&random, sizeof random, 0) != sizeof random) {
    random = static_cast<std::uint64_t>(std::time(nullptr)) * 0x9E3779B97F4A7C15u ^
             static_cast<std::uint64_t>(getpid());
  }
  char digits[17];
  std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(random));
  return std::string(prefix) + digits;
}

int RenameWithoutReplacing(int folder_fd, const char* from, const char* to) {
  const int renamed = Calls().Renameat(folder_fd, from, folder_fd, to, RENAME_NOREPLACE);
  // Any failure other than an unsupported flag, EEXIST among them, is returned as it is.
  if (renamed == 0 || (errno != EINVAL && errno != ENOSYS)) return renamed;
  struct stat taken {};
  if (Calls().Fstatat(folder_fd, to, &taken, AT_SYMLINK_NOFOLLOW) == 0) {
    errno = EEXIST;
    return -1;
  }
  if (errno != ENOENT) return -1;
  return Calls().Renameat(folder_fd, from, folder_fd, to, 0);
}
