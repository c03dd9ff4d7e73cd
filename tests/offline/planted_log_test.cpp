// Logs planted beside a hive by someone who may write its folder: a few
// bytes that name gigabytes, or sparse files of gigabytes. A run may cost no
// more than the data the files really hold: each case runs in a child
// process that reports its peak memory and the bytes it read.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "hive/commit.h"
#include "hive/commit_fault.h"
#include "hive/format.h"
#include "hive/hive_store.h"
#include "hive/marvin32.h"
#include "tests/offline/support/empty_hive.h"
#include "tests/offline/support/hive_builder.h"
#include "tests/offline/support/temp_folder.h"
#include "tests/support/log_builder.h"

namespace {

using hive_test::Bytes;
using registry::KeyHandle;

constexpr std::uint32_t kWrite = registry::KeySetValue | registry::KeyCreateSubKey;
const std::uint8_t kSixteen[4] = {0x10, 0, 0, 0};
constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
// What a run may cost beyond the hive and the data the logs really hold.
constexpr long kFewMegabytesKb = 8 * 1024;
constexpr std::uint64_t kFewMegabytes = 8 << 20;

long ResidentKb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

std::uint64_t BytesRead() {
  std::ifstream io("/proc/self/io");
  for (std::string line; std::getline(io, line);)
    if (line.rfind("rchar:", 0) == 0) return std::stoull(line.substr(6));
  return 0;
}

struct Cost {
  long peak_growth_kb = 0;  // peak resident memory above what the child started with
  std::uint64_t bytes_read = 0;
  registry::Status status = -1;
};

// Runs `run` in a child process and measures it.
Cost Measure(const std::function<registry::Status()>& run) {
  int report[2];
  EXPECT_EQ(pipe(report), 0);
  const pid_t child = fork();
  if (child == 0) {
    const long start_kb = ResidentKb();
    const std::uint64_t start_read = BytesRead();
    Cost cost;
    cost.status = run();
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    cost.peak_growth_kb = usage.ru_maxrss - start_kb;
    cost.bytes_read = BytesRead() - start_read;
    _exit(write(report[1], &cost, sizeof cost) == sizeof cost ? 0 : 1);
  }
  close(report[1]);
  Cost cost;
  EXPECT_EQ(read(report[0], &cost, sizeof cost), static_cast<ssize_t>(sizeof cost));
  close(report[0]);
  int status = 0;
  EXPECT_EQ(waitpid(child, &status, 0), child);
  EXPECT_EQ(status, 0);
  return cost;
}

class PlantedLogTest : public testing::Test {
 protected:
  std::string Path(const std::string& name) const { return folder_.path() + "/" + name; }

  // Sets UvcFlags in the key Drv: a read and, when `write`, a commit.
  registry::Status Run(bool write) const {
    hive::HiveStore store(folder_.path());
    KeyHandle key = 0;
    const auto status = store.OpenKey("SYSTEM\\Drv", write ? kWrite : registry::KeyRead, &key);
    if (status != 0 || !write) return status;
    if (const auto set = store.SetValue(key, "UvcFlags", registry::RegDword, kSixteen, 4); set != 0)
      return set;
    return store.CloseKey(key);
  }

  void MakeHive() const {
    hive_test::HiveBuilder hive(Path("SYSTEM"));
    hive.AddKey("Drv");
    hive.Save();
  }

  // The hive left dirty by a commit stopped before it marked it clean: its
  // change is in SYSTEM.LOG1.
  void MakeDirtyHive() const {
    MakeHive();
    const hive::CommitFault previous = hive::SetCommitFaultForTesting(
        [](hive::CommitStep step) { return step == hive::CommitStep::MarkClean; });
    EXPECT_EQ(Run(true), registry::ErrorWriteFault);
    hive::SetCommitFaultForTesting(previous);
  }

  // The file `name` made `size` bytes long, its new part a hole.
  void Stretch(const std::string& name, std::uint64_t size) const {
    const int fd = open(Path(name).c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
    close(fd);
  }

  void WriteAt(const std::string& name, const Bytes& bytes, std::uint64_t at) const {
    const int fd = open(Path(name).c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(at)),
              static_cast<ssize_t>(bytes.size()));
    close(fd);
  }

  hive_test::TempFolder folder_;
};

// A hive dirty by its sequence numbers, and its first bin's page as a log
// entry would carry it.
Bytes DirtyEmptyHive() {
  Bytes hive = hive_test::EmptyHiveImage(5);
  hive::Store32(hive.data() + hive::kPrimarySequenceOffset, 6);
  hive::SealBaseBlock(hive.data());
  return hive;
}

hive_test::BaseBlockFields LogHeader(const Bytes& hive, std::uint32_t bins_size) {
  hive_test::BaseBlockFields fields;
  fields.primary_sequence = fields.secondary_sequence = 5;
  fields.bins_size = bins_size;
  fields.last_written = hive::Load64(hive.data() + hive::kLastWrittenOffset);
  return fields;
}

// One valid entry (old format: one valid dirty vector) that names a hive of
// nearly 2 GiB and writes its first page only: refused, at the cost of the
// log's few bytes.
TEST_F(PlantedLogTest, ALogNamingAHugeHiveCostsOnlyItsOwnBytes) {
  constexpr std::uint32_t kHuge = 0x80000000 - 4096;
  const Bytes hive = DirtyEmptyHive();
  const hive_test::Page first{0, hive_test::PageOf(hive, 0)};
  const std::vector<std::pair<std::string, Bytes>> logs = {
      {"new format", hive_test::NewLog(LogHeader(hive, 4096), {{5, kHuge, {first}}})},
      {"old format", hive_test::OldLog(LogHeader(hive, kHuge), {first})},
  };
  for (const auto& [name, log] : logs) {
    SCOPED_TRACE(name);
    hive_test::WriteFileBytes(Path("SYSTEM"), hive);
    hive_test::WriteFileBytes(Path("SYSTEM.LOG1"), log);
    const Cost cost = Measure([&] { return Run(false); });
    EXPECT_NE(cost.status, 0);
    EXPECT_LT(cost.peak_growth_kb, kFewMegabytesKb);
    EXPECT_LT(cost.bytes_read, log.size() + kFewMegabytes);
  }
}

// A writing run reads only what it needs of the logs for the sequence
// numbers: their data, not their holes, and every entry header in that data
// counts, however far into the file.
TEST_F(PlantedLogTest, ASparseLogBesideACleanHiveIsNotReadWhole) {
  MakeHive();
  const Bytes stale = hive_test::EntryBytes({1000, 4096, {}});
  WriteAt("SYSTEM.LOG", stale, kGiB / 2);
  Stretch("SYSTEM.LOG", kGiB);
  const Cost cost = Measure([&] { return Run(true); });
  EXPECT_EQ(cost.status, 0);
  EXPECT_LT(cost.peak_growth_kb, kFewMegabytesKb);
  EXPECT_LT(cost.bytes_read, kFewMegabytes);
  EXPECT_TRUE(hive_test::HiveValue(Path("SYSTEM"), "Drv", "UvcFlags"));
  const Bytes after = hive_test::ReadFileBytes(Path("SYSTEM"));
  EXPECT_GT(hive::Load32(after.data() + hive::kPrimarySequenceOffset), 1000u);
}

// A dirty hive's log stretched to nearly 4 GiB by a hole after its entry,
// or an entry whose header claims the hole as its body: recovery reads the
// entry it holds and stops at the hole.
TEST_F(PlantedLogTest, ASparseLogBesideADirtyHiveCostsItsData) {
  for (const bool hole_claimed : {false, true}) {
    SCOPED_TRACE(hole_claimed);
    for (const char* name : {"SYSTEM", "SYSTEM.LOG1"}) unlink(Path(name).c_str());
    MakeDirtyHive();
    const std::uint64_t end = 4 * kGiB - 512;
    const std::uint64_t entries = hive_test::ReadFileBytes(Path("SYSTEM.LOG1")).size();
    if (hole_claimed) {
      Bytes claim = hive_test::EntryBytes({9, 4096, {}});
      hive::Store32(claim.data() + 4, static_cast<std::uint32_t>(0xFFFFFE00));
      hive::Store64(claim.data() + 32, hive::Marvin32(claim.data(), 32, hive::kLogHashSeed));
      WriteAt("SYSTEM.LOG1", claim, entries);
    }
    Stretch("SYSTEM.LOG1", end);
    const Cost cost = Measure([&] { return Run(false); });
    EXPECT_EQ(cost.status, 0);
    EXPECT_LT(cost.peak_growth_kb, kFewMegabytesKb);
    EXPECT_LT(cost.bytes_read, kFewMegabytes);
  }
}

}  // namespace
