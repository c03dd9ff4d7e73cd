// Files planted beside a hive by someone who may write its folder, or in
// its place: a few bytes that name gigabytes, or sparse files of
// gigabytes. A run may cost no more than the data the files really hold,
// on file systems that can tell where a file's holes are (ext4) and on
// those that cannot (ntfs-3g): each case runs in a child process that
// reports its peak memory, the bytes it read and its time (printed, for
// bench/profile.md, never judged).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "hive/commit.h"
#include "hive/format.h"
#include "hive/hive_file.h"
#include "hive/hive_folder.h"
#include "hive/hive_store.h"
#include "hive/marvin32.h"
#include "tests/offline/support/empty_hive.h"
#include "tests/offline/support/hive_builder.h"
#include "tests/offline/support/ntfs_mount.h"
#include "tests/offline/support/stop_commit.h"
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
  double milliseconds = 0;
};

// Runs `run` in a child process and measures it.
Cost Measure(const std::function<registry::Status()>& run) {
  int report[2];
  EXPECT_EQ(pipe(report), 0);
  const pid_t child = fork();
  if (child == 0) {
    const long start_kb = ResidentKb();
    const std::uint64_t start_read = BytesRead();
    const auto start = std::chrono::steady_clock::now();
    Cost cost;
    cost.status = run();
    cost.milliseconds =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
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

// Sets UvcFlags in the key Drv of the hive in `folder`: a read and, when
// `write`, a commit.
registry::Status SetFlag(const std::string& folder, bool write) {
  hive::HiveStore store(folder);
  KeyHandle key = 0;
  const auto status = store.OpenKey("SYSTEM\\Drv", write ? kWrite : registry::KeyRead, &key);
  if (status != 0 || !write) return status;
  if (const auto set = store.SetValue(key, "UvcFlags", registry::RegDword, kSixteen, 4); set != 0)
    return set;
  return store.CloseKey(key);
}

class PlantedLogTest : public testing::Test {
 protected:
  std::string Path(const std::string& name) const { return folder_.path() + "/" + name; }

  // Sets UvcFlags in the key Drv: a read and, when `write`, a commit.
  registry::Status Run(bool write) const { return SetFlag(folder_.path(), write); }

  void MakeHive() const {
    hive_test::HiveBuilder hive(Path("SYSTEM"));
    hive.AddKey("Drv");
    hive.Save();
  }

  // The hive left dirty by a commit stopped before it marked it clean: its
  // change is in SYSTEM.LOG1.
  void MakeDirtyHive() const {
    MakeHive();
    hive_test::StopCommit stop(hive::CommitStep::MarkClean);
    EXPECT_EQ(Run(true), registry::ErrorWriteFault);
    stop.End();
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

// One planted case: the files it makes in `folder`, then what the run
// does and what it must end with.
struct Planted {
  std::string name;
  std::function<void(const std::string& folder)> plant;
  std::function<registry::Status(const std::string& folder)> run;
  registry::Status expected;
};

std::string In(const std::string& folder, const std::string& name) {
  return folder + "/" + name;
}

void StretchFile(const std::string& path, std::uint64_t size) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
  close(fd);
}

void PutAt(const std::string& path, const Bytes& bytes, std::uint64_t at) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(at)),
            static_cast<ssize_t>(bytes.size()));
  close(fd);
}

void PlantHive(const std::string& folder) {
  hive_test::HiveBuilder hive(In(folder, "SYSTEM"));
  hive.AddKey("Drv");
  hive.Save();
}

// SOFTWARE of a Windows 7 installation: its commits go through an
// old-format SYSTEM.LOG1.
void PlantSoftware(const std::string& folder) {
  hive_test::HiveBuilder hive(In(folder, "SOFTWARE"));
  hive.PutString("Microsoft\\Windows NT\\CurrentVersion", "CurrentBuildNumber", "7601");
  hive.Save();
}

// A write that must have gone through an old-format log: the build was read.
registry::Status SetFlagThroughOldLog(const std::string& folder) {
  const registry::Status status = SetFlag(folder, true);
  if (status != 0) return status;
  const Bytes log = hive_test::ReadFileBytes(In(folder, "SYSTEM.LOG1"));
  return log.size() >= 512 && hive::Load32(log.data() + hive::kFileTypeOffset) == 1 ? 0 : -2;
}

// The hive's open as a cause: 0, or the fault's number.
registry::Status OpenHive(const std::string& folder) {
  hive::HiveError error;
  const hive::Fd folder_fd(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const std::unique_ptr<hive::HiveFile> file =
      hive::HiveFile::Open(folder_fd.get(), "SYSTEM", true, &error);
  return static_cast<registry::Status>(error.fault);
}

// The hive left dirty by a commit stopped before it marked it clean; then
// `claims` entry headers, each sealed as far as a header alone can be and
// claiming `claimed` bytes of what follows (holes), with a body whose
// Hash-1 is wrong, one after another in SYSTEM.LOG1.
void PlantDirtyHiveWithClaims(const std::string& folder, int claims, std::uint32_t claimed) {
  PlantHive(folder);
  hive_test::StopCommit stop(hive::CommitStep::MarkClean);
  EXPECT_EQ(SetFlag(folder, true), registry::ErrorWriteFault);
  stop.End();
  std::uint64_t at = hive_test::ReadFileBytes(In(folder, "SYSTEM.LOG1")).size();
  for (int i = 0; i < claims; ++i) {
    Bytes claim = hive_test::EntryBytes({static_cast<std::uint32_t>(100 + i), 4096, {}});
    claim.resize(512);
    hive::Store32(claim.data() + 4, claimed);
    hive::Store64(claim.data() + 24, 0x5A5A5A5A5A5A5A5A);  // no body hashes to it
    hive::Store64(claim.data() + 32, hive::Marvin32(claim.data(), 32, hive::kLogHashSeed));
    PutAt(In(folder, "SYSTEM.LOG1"), claim, at);
    at += claimed;
  }
  StretchFile(In(folder, "SYSTEM.LOG1"), at + 512);
}

std::vector<Planted> PlantedCases() {
  const auto write = [](const std::string& folder) { return SetFlag(folder, true); };
  const auto read = [](const std::string& folder) { return SetFlag(folder, false); };
  const auto not_a_hive = static_cast<registry::Status>(hive::HiveFault::NotAHive);
  return {
      {"1000 MB sparse SOFTWARE, no log",
       [](const std::string& folder) {
         PlantHive(folder);
         PlantSoftware(folder);
         StretchFile(In(folder, "SOFTWARE"), 1000ull << 20);
       },
       SetFlagThroughOldLog, 0},
      {"64 MB SOFTWARE of data, no log",
       [](const std::string& folder) {
         PlantHive(folder);
         PlantSoftware(folder);
         const std::uint64_t end = hive_test::ReadFileBytes(In(folder, "SOFTWARE")).size();
         const Bytes junk(1 << 20, 0xA5);
         for (std::uint64_t at = end; at < (64ull << 20); at += junk.size())
           PutAt(In(folder, "SOFTWARE"), junk, at);
       },
       SetFlagThroughOldLog, 0},
      {"4 GiB SYSTEM.LOG2 of holes, clean hive",
       [](const std::string& folder) {
         PlantHive(folder);
         StretchFile(In(folder, "SYSTEM.LOG2"), 4 * kGiB);
       },
       write, 0},
      {"dirty hive, two sealed 1 GiB entries of holes",
       [](const std::string& folder) { PlantDirtyHiveWithClaims(folder, 2, 1u << 30); }, read, 0},
      {"dirty hive, three sealed 3 MB entries of holes",
       [](const std::string& folder) { PlantDirtyHiveWithClaims(folder, 3, 3u << 20); }, read, 0},
      // A sound hive at its start: refused by the file's size alone.
      {"3 GiB sparse SYSTEM, a hive at its start",
       [](const std::string& folder) {
         PlantHive(folder);
         StretchFile(In(folder, "SYSTEM"), 3 * kGiB);
       },
       OpenHive, not_a_hive},
      {"1.5 GiB sparse SYSTEM, no base block",
       [](const std::string& folder) { StretchFile(In(folder, "SYSTEM"), 3 * kGiB / 2); }, OpenHive,
       not_a_hive},
      {"1.5 GiB SYSTEM naming 8 KB of bins",
       [](const std::string& folder) {
         PlantHive(folder);
         StretchFile(In(folder, "SYSTEM"), 3 * kGiB / 2);
       },
       write, 0},
  };
}

enum class FileSystem { kTemp, kNtfs3g };

class PlantedFileCost : public testing::TestWithParam<FileSystem> {};

// Each case costs a few MB of memory and of reading at most, whatever the
// files claim or the file system can tell.
TEST_P(PlantedFileCost, CostsOnlyWhatTheFilesHold) {
  std::optional<hive_test::NtfsMount> ntfs;
  hive_test::TempFolder temp;
  std::string root = temp.path();
  if (GetParam() == FileSystem::kNtfs3g) {
    ntfs.emplace();
    if (!ntfs->why_not().empty()) GTEST_SKIP() << ntfs->why_not();
    root = ntfs->path();
  }
  int n = 0;
  for (const Planted& c : PlantedCases()) {
    SCOPED_TRACE(c.name);
    const std::string folder = root + "/case" + std::to_string(n++);
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    c.plant(folder);
    const Cost cost = Measure([&] { return c.run(folder); });
    std::printf("| %s | %s | %ld | %ld | %llu | %.0f |\n",
                GetParam() == FileSystem::kTemp ? "ext4" : "ntfs-3g", c.name.c_str(), cost.status,
                cost.peak_growth_kb, static_cast<unsigned long long>(cost.bytes_read >> 10),
                cost.milliseconds);
    EXPECT_EQ(cost.status, c.expected);
    EXPECT_LT(cost.peak_growth_kb, kFewMegabytesKb);
    EXPECT_LT(cost.bytes_read, kFewMegabytes);
    for (const char* name : {"SYSTEM", "SYSTEM.LOG1", "SYSTEM.LOG2", "SOFTWARE"})
      unlink(In(folder, name).c_str());
  }
}

INSTANTIATE_TEST_SUITE_P(FileSystems, PlantedFileCost,
                         testing::Values(FileSystem::kTemp, FileSystem::kNtfs3g),
                         [](const testing::TestParamInfo<FileSystem>& param) {
                           return param.param == FileSystem::kTemp ? "Temp" : "Ntfs3g";
                         });

// Where the holes of a sparse log cannot be found (ntfs-3g), it is read no
// further than its hive's size allows: at the load, by the size of a hive
// file that runs past its bins; at the commit, by the bins alone. A stale
// entry between the two, seen as the dirty hive was recovered, still counts
// when the new entry is numbered: the hive written ends above it, and no
// later recovery can take the stale one for the latest.
TEST(PlantedLogOnNtfs, StaleEntrySeenAtTheLoadNumbersTheNextEntry) {
  hive_test::NtfsMount ntfs;
  if (!ntfs.why_not().empty()) GTEST_SKIP() << ntfs.why_not();
  const std::string folder = ntfs.path();
  PlantDirtyHiveWithClaims(folder, 0, 0);
  constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
  PutAt(In(folder, "SYSTEM.LOG1"), hive_test::EntryBytes({1000, 4096, {}}), 20 * kMiB);
  StretchFile(In(folder, "SYSTEM.LOG1"), 24 * kMiB);
  StretchFile(In(folder, "SYSTEM"), 16 * kMiB);
  {
    // The flag is set already, once recovered: another value is written.
    hive::HiveStore store(folder);
    KeyHandle key = 0;
    ASSERT_EQ(store.OpenKey("SYSTEM\\Drv", kWrite, &key), 0);
    ASSERT_EQ(store.SetValue(key, "Other", registry::RegDword, kSixteen, 4), 0);
    ASSERT_EQ(store.CloseKey(key), 0);
  }
  const Bytes after = hive_test::ReadFileBytes(In(folder, "SYSTEM"));
  EXPECT_GT(hive::Load32(after.data() + hive::kPrimarySequenceOffset), 1000u);
}

}  // namespace
