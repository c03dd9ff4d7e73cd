// The check a commit makes just before it first writes the hive: another
// program's write that lands while the run works is never overwritten, the
// slow work all comes before the check, and each thing the check compares
// stops the commit on its own.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "hive/commit.h"
#include "hive/format.h"
#include "hive/hive_store.h"
#include "tests/offline/support/empty_hive.h"
#include "tests/offline/support/hive_builder.h"
#include "tests/offline/support/recording_calls.h"
#include "tests/offline/support/stop_commit.h"
#include "tests/offline/support/temp_folder.h"

namespace {

using hive_test::Bytes;
using hive_test::FileCall;
using registry::KeyHandle;

constexpr std::uint32_t kWrite = registry::KeySetValue | registry::KeyCreateSubKey;
const std::uint8_t kSixteen[4] = {0x10, 0, 0, 0};

class FinalCheckTest : public testing::Test {
 protected:
  std::string HivePath() const { return folder_.path() + "/SYSTEM"; }
  std::string Log1Path() const { return folder_.path() + "/SYSTEM.LOG1"; }

  // A small hive: everything in its one page, which every change writes.
  void MakeHive() {
    hive_test::HiveBuilder hive(HivePath());
    hive.PutString("Drv", "DriverDesc", "Camera");
    hive.Save();
  }

  // Sets UvcFlags in Drv; `between` runs after the hive is loaded and
  // before the commit starts. Returns CloseKey's status.
  template <typename Between>
  registry::Status SetFlag(Between between) {
    hive::HiveStore store(folder_.path());
    KeyHandle key = 0;
    if (const auto status = store.OpenKey("SYSTEM\\Drv", kWrite, &key); status != 0) return status;
    EXPECT_EQ(store.SetValue(key, "UvcFlags", registry::RegDword, kSixteen, 4), 0);
    between();
    return store.CloseKey(key);
  }
  registry::Status SetFlag() {
    return SetFlag([] {});
  }

  ino_t HiveInode() const {
    struct stat st {};
    stat(HivePath().c_str(), &st);
    return st.st_ino;
  }

  hive_test::TempFolder folder_;
};

// "Camera" as the hive stores it (UTF-16), changed to "Camerb" by someone
// else: the edit a lost write would undo.
Bytes OthersEdit(Bytes file) {
  const Bytes camera = hive_test::Utf16z("Camera");
  const auto at = std::search(file.begin(), file.end(), camera.begin(), camera.end() - 2);
  if (at != file.end()) at[10] = 'b';
  return file;
}

// A program that takes no lock, has the file open from before the run's
// commit and writes while the run works, on a file system where no lease
// can keep it out (FUSE, network file systems).
struct ForeignWrite {
  const char* name;
  void (*write)(int fd, const Bytes& edited);
};

TEST_F(FinalCheckTest, AWriteByAnotherProgramWhileTheRunWorksIsNeverOverwritten) {
  const ForeignWrite writes[] = {
      {"changed in place",
       [](int fd, const Bytes& edited) {
         ASSERT_EQ(pwrite(fd, edited.data(), edited.size(), 0),
                   static_cast<ssize_t>(edited.size()));
       }},
      {"truncated and rewritten",
       [](int fd, const Bytes& edited) {
         ASSERT_EQ(ftruncate(fd, 0), 0);
         ASSERT_EQ(pwrite(fd, edited.data(), edited.size(), 0),
                   static_cast<ssize_t>(edited.size()));
       }},
  };
  for (const ForeignWrite& w : writes) {
    SCOPED_TRACE(w.name);
    unlink(Log1Path().c_str());
    MakeHive();
    const Bytes edited = OthersEdit(hive_test::ReadFileBytes(HivePath()));
    ASSERT_NE(edited, hive_test::ReadFileBytes(HivePath()));
    const int other = open(HivePath().c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(other, 0);
    hive_test::RecordingCalls calls;
    calls.leases = false;
    calls.before_final_check = [&] { w.write(other, edited); };
    EXPECT_EQ(SetFlag(), registry::ErrorWriteFault);
    close(other);
    EXPECT_TRUE(hive_test::ReadFileBytes(HivePath()) == edited) << "the other's write was lost";
    EXPECT_FALSE(hive_test::HiveValue(HivePath(), "Drv", "UvcFlags"));
    EXPECT_EQ(folder_.Entries(), std::vector<std::string>{"SYSTEM"});
  }
}

// Where the run's open for writing is the file's only one, nobody else can
// open it from before the final check to after the last flush.
TEST_F(FinalCheckTest, OthersCannotOpenTheFileFromTheFinalCheckToTheLastFlush) {
  if (!hive_test::LeasesHoldOn(folder_.path())) GTEST_SKIP() << "no leases on this file system";
  MakeHive();
  // Open while the run loads (so that it reads rather than maps), gone
  // before it commits.
  int early = open(HivePath().c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(early, 0);
  struct Probing : hive_test::RecordingCalls {
    std::string path;
    std::vector<int> errors;  // of each open tried from the check on
    void Probe() {
      const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      errors.push_back(fd < 0 ? errno : 0);
      if (fd >= 0) close(fd);
    }
    int Fdatasync(int fd) override {
      const int result = RecordingCalls::Fdatasync(fd);
      if (checking) Probe();
      return result;
    }
  } calls;
  calls.path = HivePath();
  calls.before_final_check = [&] { calls.Probe(); };
  EXPECT_EQ(SetFlag([&] { close(std::exchange(early, -1)); }), 0);
  EXPECT_GE(calls.errors.size(), 4u);
  for (const int error : calls.errors) EXPECT_EQ(error, EWOULDBLOCK);
  // Let in once the run is done.
  const int after = open(HivePath().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  EXPECT_GE(after, 0);
  close(after);
  EXPECT_TRUE(hive_test::HiveValue(HivePath(), "Drv", "UvcFlags"));
}

// A large log planted beside the hive costs its reading before the check,
// never inside the window: the logs are read (and the sequence number
// chosen) before it, and between the check and the first write to the
// hive the run only compares the bytes it is about to overwrite.
TEST_F(FinalCheckTest, PlantedLogIsReadBeforeTheFinalCheckNotInsideTheWindow) {
  MakeHive();
  const Bytes hive = hive_test::ReadFileBytes(HivePath());
  const auto log_with = [&](std::uint32_t sequence) {
    Bytes header(hive.begin(), hive.begin() + hive::kSectorSize);
    hive::Store32(header.data() + hive::kPrimarySequenceOffset, sequence);
    hive::Store32(header.data() + hive::kSecondarySequenceOffset, sequence);
    hive::Store32(header.data() + hive::kFileTypeOffset, hive::kFileTypeNewLog);
    hive::SealBaseBlock(header.data());
    return header;
  };
  const std::string planted = folder_.path() + "/SYSTEM.LOG";
  hive_test::WriteFileBytes(planted, log_with(500));
  ASSERT_EQ(truncate(planted.c_str(), off_t{64} << 20), 0);  // a hole, read as zeros

  hive_test::RecordingCalls calls;
  calls.before_final_check = [&] {
    const int fd = open(planted.c_str(), O_WRONLY | O_CLOEXEC);
    const Bytes later = log_with(9000);
    EXPECT_EQ(pwrite(fd, later.data(), later.size(), 0), static_cast<ssize_t>(later.size()));
    close(fd);
  };
  EXPECT_EQ(SetFlag(), 0);
  const Bytes written = hive_test::ReadFileBytes(HivePath());
  EXPECT_GT(hive::Load32(&written[hive::kPrimarySequenceOffset]), 500u);
  EXPECT_LT(hive::Load32(&written[hive::kPrimarySequenceOffset]), 9000u)
      << "the logs were read after the final check";

  const ino_t hive_inode = HiveInode();
  const auto check = std::find_if(calls.calls.begin(), calls.calls.end(), [](const FileCall& call) {
    return call.kind == FileCall::FinalCheck;
  });
  ASSERT_NE(check, calls.calls.end());
  std::uint64_t compared = 0;
  for (auto call = check + 1; call != calls.calls.end() && call->kind != FileCall::Write; ++call) {
    EXPECT_TRUE(call->kind == FileCall::Look || call->kind == FileCall::Read)
        << "call " << (call - calls.calls.begin()) << " of kind " << call->kind;
    if (call->kind == FileCall::Read) {
      EXPECT_EQ(call->file, hive_inode);
      compared += call->size;
    }
  }
  // The base block and each page written in place.
  std::uint64_t overwritten = 0;
  for (const FileCall& call : calls.calls) {
    if (call.kind == FileCall::Write && call.file == hive_inode && call.at >= hive::kPageSize) {
      overwritten += call.bytes.size();
    }
  }
  EXPECT_GT(overwritten, 0u);
  EXPECT_EQ(compared, hive::kPageSize + overwritten);
}

// What the final check is shown, changed in one respect only: each must
// stop the commit by itself (times kept as they were, a file renamed over
// that kept the loaded one's ctime, bytes changed within the clock's tick).
struct Disguise {
  const char* name;
  bool stops;
  void (*stat_of_file)(struct stat* st);  // the file's own status
  void (*stat_by_name)(struct stat* st);  // what its name leads to
  bool base_block_changed;                // a byte of it, as read
  bool pages_changed;                     // a byte of each page read
};

class Disguising : public hive_test::RecordingCalls {
 public:
  Disguising(const Disguise& disguise, ino_t file) : disguise_(disguise), file_(file) {}

  int Fstat(int fd, struct stat* st) override {
    const int result = RecordingCalls::Fstat(fd, st);
    if (checking && result == 0 && st->st_ino == file_ && disguise_.stat_of_file) {
      disguise_.stat_of_file(st);
    }
    return result;
  }
  int Fstatat(int folder_fd, const char* name, struct stat* st, int flags) override {
    const int result = RecordingCalls::Fstatat(folder_fd, name, st, flags);
    if (checking && result == 0 && disguise_.stat_by_name) disguise_.stat_by_name(st);
    return result;
  }
  ssize_t Pread(int fd, void* data, std::size_t size, off_t at) override {
    const ssize_t got = RecordingCalls::Pread(fd, data, size, at);
    const bool page = at >= static_cast<off_t>(hive::kBaseBlockSize);
    if (checking && got > 0x20 && (page ? disguise_.pages_changed : disguise_.base_block_changed)) {
      static_cast<std::uint8_t*>(data)[0x20] ^= 0xFF;
    }
    return got;
  }

 private:
  const Disguise& disguise_;
  ino_t file_;
};

TEST_F(FinalCheckTest, EachThingTheFinalCheckComparesStopsTheCommitOnItsOwn) {
  const Disguise disguises[] = {
      {"nothing differs", false, nullptr, nullptr, false, false},
      {"another inode", true, [](struct stat* st) { st->st_ino += 1000; }, nullptr, false, false},
      {"another size", true, [](struct stat* st) { st->st_size += 4096; }, nullptr, false, false},
      {"another mtime", true, [](struct stat* st) { st->st_mtim.tv_nsec ^= 1; }, nullptr, false,
       false},
      {"another ctime", true, [](struct stat* st) { st->st_ctim.tv_nsec ^= 1; }, nullptr, false,
       false},
      {"name leads to another file", true, nullptr, [](struct stat* st) { st->st_ino += 1000; },
       false, false},
      {"a byte of the base block changed", true, nullptr, nullptr, true, false},
      {"a byte of each page to write changed", true, nullptr, nullptr, false, true},
  };
  // A clean hive, and a dirty one whose recovered pages are written first.
  for (const bool dirty : {false, true}) {
    for (const Disguise& disguise : disguises) {
      SCOPED_TRACE(std::string(disguise.name) + (dirty ? ", dirty hive" : ", clean hive"));
      unlink(Log1Path().c_str());
      MakeHive();
      if (dirty) {
        hive_test::StopCommit stop(hive::CommitStep::MarkClean);
        SetFlag();
        stop.End();
        const Bytes file = hive_test::ReadFileBytes(HivePath());
        ASSERT_NE(hive::Load32(&file[4]), hive::Load32(&file[8]));
      }
      const Bytes before = hive_test::ReadFileBytes(HivePath());
      const bool had_log = access(Log1Path().c_str(), F_OK) == 0;
      const Bytes log_before = had_log ? hive_test::ReadFileBytes(Log1Path()) : Bytes();
      Disguising calls(disguise, HiveInode());
      hive::HiveStore store(folder_.path());
      KeyHandle key = 0;
      ASSERT_EQ(store.OpenKey("SYSTEM\\Drv", kWrite, &key), 0);
      ASSERT_EQ(store.SetValue(key, "Other", registry::RegDword, kSixteen, 4), 0);
      const registry::Status status = store.CloseKey(key);
      if (!disguise.stops) {
        EXPECT_EQ(status, 0);
        EXPECT_TRUE(hive_test::HiveValue(HivePath(), "Drv", "Other"));
        continue;
      }
      EXPECT_EQ(status, registry::ErrorWriteFault);
      EXPECT_TRUE(hive_test::ReadFileBytes(HivePath()) == before);
      if (!had_log) {
        EXPECT_EQ(access(Log1Path().c_str(), F_OK), -1);
      }
    }
  }
}

}  // namespace
