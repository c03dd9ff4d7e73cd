// The log a commit writes is one the installation's own Windows reads: the
// format and file its logs are in, or, where there are none, the ones its
// build number says. Either way a run stopped at any step of the commit
// leaves a hive that recovers to the old one or the new one.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "hive/commit.h"
#include "hive/format.h"
#include "hive/hive_store.h"
#include "hive/layout.h"
#include "hive/log_choice.h"
#include "hive/recovery.h"
#include "tests/offline/support/empty_hive.h"
#include "tests/offline/support/hive_builder.h"
#include "tests/offline/support/stop_commit.h"
#include "tests/offline/support/temp_folder.h"
#include "tests/support/log_builder.h"

namespace {

using hive::LogFormat;
using hive::LogSeen;
using hive_test::Bytes;
using registry::KeyHandle;

// Access mask that Write uses to open a key for setting values and creating subkeys.
constexpr std::uint32_t kWrite = registry::KeySetValue | registry::KeyCreateSubKey;
// The DWORD 16 as its four bytes, lowest first, which is how UvcFlags is stored.
const std::uint8_t kSixteen[4] = {0x10, 0, 0, 0};

// File-type values read from a log's base block; the fixture's FileTypeOf compares against these.
constexpr std::uint32_t kNew = hive::kFileTypeNewLog;
constexpr std::uint32_t kOld = hive::kFileTypeOldLog;

// A value-initialised LogSeen stands for a log file that is not in the folder.
LogSeen Absent() {
  return {};
}
// A log that is there: `type` is the file type its base block gives, or none when it gives none
// (an empty file). `highest` lets ChooseLog tell the older of a new-format pair: with LOG1 at 9
// and LOG2 at 4, LOG2 (index 2) is chosen.
LogSeen Present(std::optional<std::uint32_t> type, std::uint32_t highest = 0) {
  return {true, type, highest};
}

// ChooseLog takes what was seen of .LOG, .LOG1 and .LOG2 and a callback that reads the build. It
// returns a format and a log index, and calls the callback only when no log's type decides.
TEST(ChooseLog, FollowsTheLogsThereElseTheBuild) {
  struct Case {
    std::string name;
    std::array<LogSeen, 3> logs;  // .LOG, .LOG1, .LOG2
    std::optional<std::uint32_t> build;
    LogFormat format;
    std::size_t log;
  };
  const std::optional<std::uint32_t> none;
  // A log's type outranks the build: "new .LOG alone" with XP's build still gives the new format,
  // in LOG1. With neither a type nor a build, the new format in LOG1 is chosen.
  const std::vector<Case> cases = {
      {"new pair, LOG2 older",
       {Absent(), Present(kNew, 9), Present(kNew, 4)},
       none,
       LogFormat::kNew,
       2},
      {"new pair, LOG1 older",
       {Absent(), Present(kNew, 4), Present(kNew, 9)},
       none,
       LogFormat::kNew,
       1},
      {"new LOG1 beside an empty LOG2",
       {Absent(), Present(kNew, 4), Present(none)},
       7601,
       LogFormat::kNew,
       2},
      {"old LOG1, empty LOG2",
       {Absent(), Present(kOld, 4), Present(none)},
       22631,
       LogFormat::kOld,
       1},
      {"old LOG2 alone", {Absent(), Absent(), Present(kOld)}, none, LogFormat::kOld, 1},
      {"Windows 2000's old type", {Absent(), Present(2), Absent()}, none, LogFormat::kOld, 1},
      {"an old and a new one", {Absent(), Present(kOld), Present(kNew)}, none, LogFormat::kNew, 1},
      {"a dummy old .LOG beside a new pair",
       {Present(kOld), Present(kNew, 4), Present(kNew, 9)},
       none,
       LogFormat::kNew,
       1},
      {"old .LOG alone", {Present(kOld), Absent(), Absent()}, 22631, LogFormat::kOld, 0},
      {"old .LOG beside empty LOG1 and LOG2",
       {Present(kOld), Present(none), Present(none)},
       none,
       LogFormat::kOld,
       1},
      {"new .LOG alone", {Present(kNew), Absent(), Absent()}, 2600, LogFormat::kNew, 1},
      {"no logs, Windows 10", {Absent(), Absent(), Absent()}, 19045, LogFormat::kNew, 1},
      {"no logs, Windows 8.1", {Absent(), Absent(), Absent()}, 9600, LogFormat::kNew, 1},
      {"no logs, Windows 8", {Absent(), Absent(), Absent()}, 9200, LogFormat::kOld, 1},
      {"no logs, Windows 7", {Absent(), Absent(), Absent()}, 7601, LogFormat::kOld, 1},
      {"no logs, Vista", {Absent(), Absent(), Absent()}, 6000, LogFormat::kOld, 1},
      {"no logs, XP", {Absent(), Absent(), Absent()}, 2600, LogFormat::kOld, 0},
      {"no logs, Windows 2000", {Absent(), Absent(), Absent()}, 2195, LogFormat::kOldType2, 0},
      {"type-2 .LOG alone", {Present(2), Absent(), Absent()}, 7601, LogFormat::kOldType2, 0},
      {"type-2 .LOG, empty pair",
       {Present(2), Present(none), Present(none)},
       none,
       LogFormat::kOld,
       1},
      {"empty logs, Windows 7", {Absent(), Present(none), Present(none)}, 7601, LogFormat::kOld, 1},
      {"no logs, no build", {Absent(), Absent(), Absent()}, none, LogFormat::kNew, 1},
      {"empty LOG2, no build", {Absent(), Absent(), Present(none)}, none, LogFormat::kNew, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int asked = 0;
    // The callback counts its calls, so the test can check when the build was looked up.
    const hive::LogChoice choice = hive::ChooseLog(c.logs, [&] {
      ++asked;
      return c.build;
    });
    EXPECT_EQ(choice.format, c.format);
    EXPECT_EQ(choice.log, c.log);
    // The build is read only when no log tells.
    const bool told = std::any_of(c.logs.begin(), c.logs.end(), [](const LogSeen& log) {
      // Only these three types decide without the build. An empty log (type none) does not, so
      // "empty logs, Windows 7" reads the build exactly once.
      return log.file_type == kNew || log.file_type == kOld || log.file_type == 2u;
    });
    EXPECT_EQ(asked, told ? 0 : 1);
  }
}

// Each test works in its own temporary folder, which holds SYSTEM, an optional SOFTWARE and
// whatever logs a case plants or a commit writes.
class LogFormatTest : public testing::Test {
 protected:
  std::string Path(const std::string& name) const { return folder_.path() + "/" + name; }

  // Builds SYSTEM with keys Drv0 up to Drv<keys-1>, each holding a 1500-character Filler string.
  void MakeSystem(int keys) const {
    hive_test::HiveBuilder hive(Path("SYSTEM"));
    for (int i = 0; i < keys; ++i)
      hive.PutString("Drv" + std::to_string(i), "Filler", std::string(1500, 'f'));
    hive.Save();
  }

  // A SOFTWARE hive beside SYSTEM whose installation has the build `build`.
  void MakeSoftware(const std::string& build, const char* value = "CurrentBuildNumber") const {
    // The build is stored under `value`, so a test can use CurrentBuild in place of
    // CurrentBuildNumber.
    hive_test::HiveBuilder hive(Path("SOFTWARE"));
    hive.PutString("Microsoft\\Windows NT\\CurrentVersion", "ProductName", "Some Windows")
        .PutString("Microsoft\\Windows NT\\CurrentVersion", value, build);
    hive.Save();
  }

  // One whole run: a fresh store opens SYSTEM\Drv<key>, sets UvcFlags to 16 and shrinks Filler. It
  // returns the open's failure, or else CloseKey's status, the only status checked after the
  // values are set.
  registry::Status Write(int key) const {
    hive::HiveStore store(folder_.path());
    KeyHandle handle = 0;
    const std::string path = "SYSTEM\\Drv" + std::to_string(key);
    if (const auto status = store.OpenKey(path.c_str(), kWrite, &handle); status != 0)
      return status;
    store.SetValue(handle, "UvcFlags", registry::RegDword, kSixteen, 4);
    // Size 2 takes in the string's terminating zero.
    store.SetValue(handle, "Filler", registry::RegSz, reinterpret_cast<const std::uint8_t*>("g"),
                   2);
    return store.CloseKey(handle);
  }

  // Gives nullopt for a missing file and 0 for one under 512 bytes, so an empty log is told from
  // an absent one. Otherwise it gives the 32-bit type at its offset.
  std::optional<std::uint32_t> FileTypeOf(const std::string& name) const {
    if (access(Path(name).c_str(), F_OK) != 0) return std::nullopt;
    const Bytes log = hive_test::ReadFileBytes(Path(name));
    if (log.size() < 512) return 0;
    return hive::Load32(log.data() + hive::kFileTypeOffset);
  }

  // The hive the files stand for once the engine recovers them.
  hive_test::HiveDump Recovered() const {
    // Reads SYSTEM and each log that exists, then recovers them in memory. The folder's own files
    // are left as they are.
    Bytes bytes = hive_test::ReadFileBytes(Path("SYSTEM"));
    hive::Logs logs;
    for (auto [name, slot] :
         {std::pair{"SYSTEM.LOG", &logs.log}, std::pair{"SYSTEM.LOG1", &logs.log1},
          std::pair{"SYSTEM.LOG2", &logs.log2}}) {
      if (access(Path(name).c_str(), F_OK) == 0) *slot = hive_test::ReadFileBytes(Path(name));
    }
    EXPECT_NE(hive::Recover(bytes, logs).state, hive::HiveState::Unrecoverable);
    hive_test::TempFolder scratch;
    // The recovered bytes go to a scratch folder, because DumpHive reads from a file.
    hive_test::WriteFileBytes(scratch.path() + "/SYSTEM", bytes);
    return hive_test::DumpHive(scratch.path() + "/SYSTEM");
  }

  hive_test::TempFolder folder_;
};

// A stale log of `type` left by an earlier write of the installation.
Bytes StaleLog(std::uint32_t type) {
  // A log whose last-written stamp is 1 matches no hive's, so it reads as stale and gives only its
  // format.
  hive_test::BaseBlockFields fields;
  fields.last_written = 1;  // no match for the hive's
  if (type == kNew) return hive_test::NewLog(fields, {});
  Bytes log = hive_test::OldLog(fields, {});
  // The old log's type is overwritten, for instance with 2, and the base block is sealed again
  // after the change.
  hive::Store32(log.data() + hive::kFileTypeOffset, type);
  hive::SealBaseBlock(log.data());
  return log;
}

TEST_F(LogFormatTest, TheCommitWritesTheLogTheInstallationReads) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, Bytes>> logs;
    std::optional<std::string> build;
    std::string written;  // the log the commit writes
    std::uint32_t type;
  };
  // "old LOG1 and an empty LOG2" goes with Windows 10's build, yet the commit keeps the old format
  // its log shows. A build such as "76O1", which has a letter in it, counts as no build and gives
  // the new format.
  const std::vector<Case> cases = {
      {"old LOG1 and an empty LOG2",
       {{"SYSTEM.LOG1", StaleLog(kOld)}, {"SYSTEM.LOG2", {}}},
       "19045",
       "SYSTEM.LOG1",
       kOld},
      {"new LOG1", {{"SYSTEM.LOG1", StaleLog(kNew)}}, "7601", "SYSTEM.LOG1", kNew},
      {"old .LOG alone", {{"SYSTEM.LOG", StaleLog(kOld)}}, std::nullopt, "SYSTEM.LOG", kOld},
      {"none, Windows 7", {}, "7601", "SYSTEM.LOG1", kOld},
      {"none, Windows 11", {}, "22631", "SYSTEM.LOG1", kNew},
      {"none, XP", {}, "2600", "SYSTEM.LOG", kOld},
      {"none, Windows 2000", {}, "2195", "SYSTEM.LOG", hive::kFileTypeOldLogType2},
      {"type-2 .LOG", {{"SYSTEM.LOG", StaleLog(2)}}, "2600", "SYSTEM.LOG", 2},
      {"none, no SOFTWARE", {}, std::nullopt, "SYSTEM.LOG1", kNew},
      {"none, a build that is no number", {}, "76O1", "SYSTEM.LOG1", kNew},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the folder first, so no log or SOFTWARE hive from an earlier case is carried into
    // this one.
    for (const std::string& name : folder_.Entries()) unlink(Path(name).c_str());
    MakeSystem(1);
    if (c.build) MakeSoftware(*c.build);
    for (const auto& [name, bytes] : c.logs) hive_test::WriteFileBytes(Path(name), bytes);
    ASSERT_EQ(Write(0), 0);
    EXPECT_EQ(FileTypeOf(c.written), c.type);
    EXPECT_TRUE(hive_test::HiveValue(Path("SYSTEM"), "Drv0", "UvcFlags"));
  }
}

TEST_F(LogFormatTest, TheBuildMayBeRecordedAsCurrentBuild) {
  MakeSystem(1);
  // CurrentBuild is read where CurrentBuildNumber is missing; 7601 then gives the old type in
  // LOG1.
  MakeSoftware("7601", "CurrentBuild");
  ASSERT_EQ(Write(0), 0);
  EXPECT_EQ(FileTypeOf("SYSTEM.LOG1"), kOld);
}

// A SOFTWARE file that is no hive tells nothing: the new format.
TEST_F(LogFormatTest, ADamagedSoftwareHiveMeansTheNewFormat) {
  MakeSystem(1);
  MakeSoftware("7601");
  Bytes software = hive_test::ReadFileBytes(Path("SOFTWARE"));
  // Overwrites bytes from offset 4096, past the first 4096 bytes, so SOFTWARE is no longer a hive
  // whose build can be read.
  std::fill(software.begin() + 4096, software.begin() + 4200, std::uint8_t{0x5A});
  hive_test::WriteFileBytes(Path("SOFTWARE"), software);
  ASSERT_EQ(Write(0), 0);
  EXPECT_EQ(FileTypeOf("SYSTEM.LOG1"), kNew);
}

// Shared by FailAtCall and the stopping test: -1 matches no step, so nothing is stopped.
int failing_call = -1;
int calls_seen = 0;
bool FailAtCall(hive::CommitStep) {
  // Counts every commit step and fails the one whose zero-based index is failing_call; with
  // failing_call 2, the third step fails.
  return calls_seen++ == failing_call;
}

// Windows 7 (.LOG1, type 1) and Windows 2000 (.LOG, type 2): every commit
// goes through an old-format log.
TEST_F(LogFormatTest, AnOldFormatCommitStoppedAtAnyStepLeavesTheOldHiveOrOneItsLogCompletes) {
  constexpr int kKeys = 3;
  struct Case {
    const char* build;
    std::string log;
    std::uint32_t type;
  };
  // Windows 7's build commits through SYSTEM.LOG1 with the old type, and Windows 2000's through
  // SYSTEM.LOG with type 2.
  for (const Case& c : {Case{"7601", "SYSTEM.LOG1", kOld}, Case{"2195", "SYSTEM.LOG", 2}}) {
    SCOPED_TRACE(c.build);
    for (const std::string& name : folder_.Entries()) unlink(Path(name).c_str());
    MakeSystem(kKeys);
    MakeSoftware(c.build);
    const Bytes pristine = hive_test::ReadFileBytes(Path("SYSTEM"));
    // Holds the hive before any write and after each of the three runs: four states, one of which
    // every stopped commit must recover to.
    std::vector<hive_test::HiveDump> states = {hive_test::DumpHive(Path("SYSTEM"))};
    const auto write_all = [&](bool record) {
      for (int i = 0; i < kKeys; ++i) {
        if (Write(i) != 0) return false;
        if (record) states.push_back(hive_test::DumpHive(Path("SYSTEM")));
      }
      return true;
    };
    failing_call = -1;
    calls_seen = 0;
    hive_test::StopCommit stop(FailAtCall);
    // A first pass with no failure records the states and counts the steps all three runs take.
    ASSERT_TRUE(write_all(true));
    EXPECT_EQ(FileTypeOf(c.log), c.type);
    const int steps = calls_seen;
    // At least eight steps per commit.
    ASSERT_GE(steps, 8 * kKeys);

    for (failing_call = 0; failing_call < steps; ++failing_call) {
      SCOPED_TRACE(failing_call);
      // Each trial starts from the same files: the pristine hive and no log.
      hive_test::WriteFileBytes(Path("SYSTEM"), pristine);
      unlink(Path(c.log).c_str());
      calls_seen = 0;
      // Some step of the three runs fails, so write_all gives false.
      EXPECT_FALSE(write_all(false));
      const hive_test::HiveDump recovered = Recovered();
      EXPECT_NE(std::find(states.begin(), states.end(), recovered), states.end())
          << hive_test::ToText(recovered);
      if (access(Path(c.log).c_str(), F_OK) == 0) {
        EXPECT_EQ(FileTypeOf(c.log), c.type);
      }
      // The next run reads the files the same way and goes on from there.
      calls_seen = 0;
      // The offset puts the failing index out of reach, so the follow-up runs complete.
      // Subtracting it again restores the loop counter.
      failing_call += 1000000;
      EXPECT_TRUE(write_all(false));
      failing_call -= 1000000;
      // After a completed follow-up, recovery gives the last recorded state.
      EXPECT_TRUE(Recovered() == states.back());
    }
    stop.End();
  }
}

// As Windows numbers its writes: each run takes the hive's sequence
// numbers one up. An old-format run also stamps the write's time in the
// base block and the first bin, and its log carries the same.
TEST_F(LogFormatTest, EachRunNumbersAndStampsTheHiveAsWindowsDoes) {
  for (const char* build : {"7601", "22631"}) {
    SCOPED_TRACE(build);
    for (const std::string& name : folder_.Entries()) unlink(Path(name).c_str());
    MakeSystem(3);
    MakeSoftware(build);
    const bool old_format = std::string(build) == "7601";
    for (int run = 0; run < 3; ++run) {
      SCOPED_TRACE(run);
      const Bytes before = hive_test::ReadFileBytes(Path("SYSTEM"));
      ASSERT_EQ(Write(run), 0);
      const Bytes after = hive_test::ReadFileBytes(Path("SYSTEM"));
      // Each run raises the primary sequence number by one and leaves the secondary equal to it.
      EXPECT_EQ(hive::Load32(after.data() + hive::kPrimarySequenceOffset),
                hive::Load32(before.data() + hive::kPrimarySequenceOffset) + 1);
      EXPECT_EQ(hive::Load32(after.data() + hive::kSecondarySequenceOffset),
                hive::Load32(after.data() + hive::kPrimarySequenceOffset));
      const std::uint64_t stamped = hive::Load64(after.data() + hive::kLastWrittenOffset);
      // The first bin starts right after the base block, and its timestamp sits at a fixed offset
      // within the bin.
      const std::uint64_t first_bin =
          hive::Load64(after.data() + hive::kBaseBlockSize + hive::layout::bin::kTimestamp);
      const Bytes log = hive_test::ReadFileBytes(Path("SYSTEM.LOG1"));
      if (old_format) {
        EXPECT_GT(stamped, hive::Load64(before.data() + hive::kLastWrittenOffset));
        EXPECT_EQ(first_bin, stamped);
        EXPECT_EQ(hive::Load64(log.data() + hive::kLastWrittenOffset), stamped);
        EXPECT_EQ(hive::Load32(log.data() + hive::kPrimarySequenceOffset),
                  hive::Load32(after.data() + hive::kPrimarySequenceOffset));
      } else {
        // In the new format the last-written stamp is left unchanged.
        EXPECT_EQ(stamped, hive::Load64(before.data() + hive::kLastWrittenOffset));
      }
    }
  }
}

// Windows up to 8 lays its old-format log out by the base block's
// clustering factor; one other than 1 is refused before anything is
// written. Windows 8.1 and later ignore it.
TEST_F(LogFormatTest, AClusteringFactorOtherThanOneIsRefusedForTheOldFormatOnly) {
  for (const char* build : {"7601", "22631"}) {
    SCOPED_TRACE(build);
    for (const std::string& name : folder_.Entries()) unlink(Path(name).c_str());
    MakeSystem(1);
    MakeSoftware(build);
    Bytes hive = hive_test::ReadFileBytes(Path("SYSTEM"));
    // A clustering factor of 8 goes into the base block, which is then sealed again so it is read
    // as valid.
    hive::Store32(hive.data() + hive::kClusteringFactorOffset, 8);
    hive::SealBaseBlock(hive.data());
    hive_test::WriteFileBytes(Path("SYSTEM"), hive);
    // Kept to show that an old-format run creates no file.
    const std::vector<std::string> before = folder_.Entries();
    if (std::string(build) == "7601") {
      // Windows 7's build chooses the old format, so the run is refused, and both the hive's bytes
      // and the folder's entries stay unchanged.
      EXPECT_NE(Write(0), 0);
      EXPECT_EQ(hive_test::ReadFileBytes(Path("SYSTEM")), hive);
      EXPECT_EQ(folder_.Entries(), before);
    } else {
      EXPECT_EQ(Write(0), 0);
      EXPECT_EQ(FileTypeOf("SYSTEM.LOG1"), kNew);
    }
  }
}

}  // namespace
