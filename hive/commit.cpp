#include "hive/commit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <vector>

#include "hive/file_calls.h"
#include "hive/file_size_signal.h"
#include "hive/format.h"
#include "hive/log_file.h"

namespace hive {
namespace {

bool Injected(CommitStep step) {
  return Calls().StopBefore(step);
}

bool WriteAll(int fd, const std::uint8_t* data, std::size_t size, std::uint64_t at) {
  while (size > 0) {
    const ssize_t done = Calls().Pwrite(fd, data, size, static_cast<off_t>(at));
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) return false;
    data += done;
    size -= static_cast<std::size_t>(done);
    at += static_cast<std::uint64_t>(done);
  }
  return true;
}

bool Sync(int fd) {
  return Calls().Fdatasync(fd) == 0;
}

// The pages as runs of contiguous pages, the unit both the log and the
// writes in place use.
std::vector<PageRun> Runs(std::span<const std::uint32_t> pages) {
  std::vector<PageRun> runs;
  for (const std::uint32_t page : pages) {
    const std::uint32_t offset = page * kPageSize;
    if (!runs.empty() && runs.back().offset + runs.back().size == offset) {
      runs.back().size += kPageSize;
    } else {
      runs.push_back({offset, kPageSize});
    }
  }
  return runs;
}

// The first sector of the base block: every field Windows reads from it,
// sequence numbers and checksum included, lies there, and a sector is
// written whole or not at all.
std::vector<std::uint8_t> BaseBlockSector(std::span<const std::uint8_t> image,
                                          std::uint32_t primary, std::uint32_t secondary) {
  std::vector<std::uint8_t> sector(image.begin(), image.begin() + kSectorSize);
  Store32(sector.data() + kPrimarySequenceOffset, primary);
  Store32(sector.data() + kSecondarySequenceOffset, secondary);
  Store32(sector.data() + kFileTypeOffset, kFileTypePrimary);
  SealBaseBlock(sector.data());
  return sector;
}

bool WriteBaseBlock(int fd, std::span<const std::uint8_t> image, std::uint32_t primary,
                    std::uint32_t secondary) {
  const std::vector<std::uint8_t> sector = BaseBlockSector(image, primary, secondary);
  return WriteAll(fd, sector.data(), sector.size(), 0);
}

bool WritePages(int fd, std::span<const std::uint8_t> image, std::span<const PageRun> runs) {
  for (const PageRun& run : runs) {
    if (Injected(CommitStep::WritePage)) return false;
    if (!WriteAll(fd, image.data() + kBaseBlockSize + run.offset, run.size,
                  kBaseBlockSize + run.offset)) {
      return false;
    }
  }
  return true;
}

// The log of one entry, built before anything is written (`log`), as the
// whole file `fd`: its head, then the pages straight from the hive (never
// copied whole into memory first: they can be megabytes), then the padding.
bool WriteLog(int fd, const LogParts& log, std::span<const PageRun> runs,
              const std::uint8_t* bins) {
  std::uint64_t at = 0;
  const auto put = [&](const std::uint8_t* data, std::size_t size) {
    if (!WriteAll(fd, data, size, at)) return false;
    at += size;
    return true;
  };
  if (!put(log.head.data(), log.head.size())) return false;
  for (const PageRun& run : runs) {
    if (!put(bins + run.offset, run.size)) return false;
  }
  return put(kLogPadding, log.padding) && Calls().Ftruncate(fd, static_cast<off_t>(at)) == 0;
}

bool WriteAndSyncLog(int fd, const LogParts& log, std::span<const PageRun> runs,
                     const std::uint8_t* bins) {
  return !Injected(CommitStep::WriteLog) && WriteLog(fd, log, runs, bins) &&
         !Injected(CommitStep::SyncLog) && Sync(fd);
}

// Rule 8: a recovered hive's pages into its dirty file in place, then its
// base block clean with both sequence numbers `sequence`. No log is
// needed: until the base block is clean, recovery from the same logs gives
// the same pages again, whatever part of them reached the file.
bool SettleRecovered(int hive_fd, const Recovered& recovered, std::uint32_t sequence) {
  for (std::size_t i = 0; i < recovered.pages.size(); ++i) {
    if (Injected(CommitStep::WritePage) ||
        !WriteAll(hive_fd, recovered.page_bytes.data() + i * kPageSize, kPageSize,
                  kBaseBlockSize + std::uint64_t{recovered.pages[i]} * kPageSize)) {
      return false;
    }
  }
  if (Injected(CommitStep::SyncPages) || !Sync(hive_fd)) return false;
  if (Injected(CommitStep::MarkClean) ||
      !WriteBaseBlock(hive_fd, recovered.base_block, sequence, sequence)) {
    return false;
  }
  return !Injected(CommitStep::SyncClean) && Sync(hive_fd);
}

}  // namespace

bool ReserveSpace(int hive_fd, std::uint64_t size) {
  struct stat st;
  if (Calls().Fstat(hive_fd, &st) == 0 && static_cast<std::uint64_t>(st.st_size) >= size) {
    return true;
  }
  if (Calls().Fallocate(hive_fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size)) == 0) {
    return true;
  }
  return errno != ENOSPC && errno != EFBIG && errno != EDQUOT;
}

// The rules are numbered in commit.h.
CommitResult CommitThroughLog(const CommitFiles& files, std::span<const std::uint8_t> image,
                              std::span<const std::uint32_t> pages, std::uint32_t sequence,
                              const Recovered* recovered, const FinalCheck& final_check) {
  const FileSizeSignalIgnored file_size_signal;
  const std::vector<PageRun> runs = Runs(pages);
  const std::uint8_t* bins = image.data() + kBaseBlockSize;
  const std::uint32_t entry = recovered != nullptr ? sequence + 1 : sequence;
  const std::uint32_t clean = entry + 1;

  // Rule 1. The log's copy of the base block is the hive as it will be.
  std::vector<std::uint8_t> block(image.begin(), image.begin() + kBaseBlockSize);
  const std::vector<std::uint8_t> clean_sector = BaseBlockSector(image, clean, clean);
  const std::vector<std::uint8_t> dirty_sector = BaseBlockSector(image, clean, entry);
  std::copy(clean_sector.begin(), clean_sector.end(), block.begin());
  const LogParts log = LogHead(files.log_format, block.data(), entry, runs, bins);
  if (files.new_log_folder >= 0 && Calls().Fsync(files.new_log_folder) != 0) {
    return CommitResult::HiveUntouched;
  }
  // Rule 8: the logs of a recovered hive wait until it is settled.
  if (recovered == nullptr && !WriteAndSyncLog(files.log, log, runs, bins)) {
    return CommitResult::HiveUntouched;
  }

  // Rules 2 and 3.
  Calls().BeforeFinalCheck();
  if (!final_check()) return CommitResult::HiveUntouched;
  if (recovered != nullptr) {
    // Failing part way leaves the hive dirty, as it was, and its own logs
    // recover it as before: untouched as far as this run's change goes.
    if (!SettleRecovered(files.hive, *recovered, sequence) ||
        !WriteAndSyncLog(files.log, log, runs, bins)) {
      return CommitResult::HiveUntouched;
    }
  }

  // Rules 4 and 5. Dirty: recovery must take the entry just logged, and
  // only entries from it on, so the secondary sequence number names it.
  if (Injected(CommitStep::MarkDirty) ||
      !WriteAll(files.hive, dirty_sector.data(), dirty_sector.size(), 0)) {
    // A sector is written whole or not at all.
    return CommitResult::HiveUntouched;
  }
  // Rules 6 and 7.
  if (Injected(CommitStep::SyncDirty) || !Sync(files.hive) ||
      !WritePages(files.hive, image, runs) || Injected(CommitStep::SyncPages) ||
      !Sync(files.hive) || Injected(CommitStep::MarkClean) ||
      !WriteAll(files.hive, clean_sector.data(), clean_sector.size(), 0) ||
      Injected(CommitStep::SyncClean) || !Sync(files.hive)) {
    return CommitResult::HiveDirty;
  }
  return CommitResult::Done;
}

}  // namespace hive
