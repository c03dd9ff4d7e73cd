// The hive store in this process: names and data beyond ASCII, when and how
// writes reach the file, and what survives a commit that fails or a process
// that dies in the middle of one.

#include "platform/registry/hive_store.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "app/usb_scan.h"
#include "platform/registry/hive_commit.h"
#include "tests/offline/support/empty_hive.h"
#include "tests/offline/support/hive_builder.h"
#include "tests/offline/support/temp_folder.h"

namespace {

using hive_test::Bytes;
using registry::KeyHandle;

constexpr std::uint32_t kWrite = registry::KeySetValue | registry::KeyCreateSubKey;
constexpr std::uint8_t kMarker = 0xCD;
const std::uint8_t kSixteen[4] = {0x10, 0, 0, 0};

class HiveStoreTest : public testing::Test {
 protected:
  std::string HivePath() const { return folder_.path() + "/SYSTEM"; }

  // Opens `path` (below HKEY_LOCAL_MACHINE), failing the test at the
  // caller's line when it does not open.
  KeyHandle Open(registry::HiveStore& store, const std::string& path, std::uint32_t access,
                 const char* file, int line) {
    KeyHandle key = 0;
    EXPECT_EQ(store.OpenKey(path.c_str(), access, &key), 0)
        << path << " from " << file << ":" << line;
    return key;
  }

  // Queries `name` into a buffer of `size` bytes pre-filled with the marker.
  registry::Status Query(registry::HiveStore& store, KeyHandle key, const char* name,
                         std::uint32_t size, Bytes* out) {
    out->assign(size + 1, kMarker);
    std::uint32_t got = size;
    const registry::Status status = store.QueryValue(key, name, out->data(), &got);
    EXPECT_EQ((*out)[size], kMarker) << name << ": wrote past the buffer";
    out->resize(status == 0 ? got : size);
    return status;
  }

  // Writes "UvcFlags" into the key at `path` in a session of its own.
  registry::Status WriteOnce(const std::string& path) {
    registry::HiveStore store(folder_.path());
    KeyHandle key = 0;
    if (const auto status = store.OpenKey(path.c_str(), kWrite, &key); status != 0) return status;
    EXPECT_EQ(store.SetValue(key, "UvcFlags", registry::RegDword, kSixteen, 4), 0);
    return store.CloseKey(key);
  }

  hive_test::TempFolder folder_;
};

#define OPEN(store, path, access) Open((store), (path), (access), __FILE__, __LINE__)

TEST_F(HiveStoreTest, NamesBeyondAsciiEnumerateInWindows1252AndOpen) {
  {
    hive_test::HiveBuilder hive(HivePath());
    hive.AddKey("Devices\\vid_04f2&pid_00\xc3\xa9\x31")  // é: stored one byte per character
        .AddKey("Devices\\\xc5\xa0koda")                 // Š: stored in UTF-16
        .AddKey("Devices\\a\xc5\x81z");                  // Ł: no Windows-1252 form
    hive.Save();
  }
  registry::HiveStore store(folder_.path());
  KeyHandle devices = OPEN(store, "SYSTEM\\Devices", registry::KeyRead);
  std::uint32_t count = 0;
  ASSERT_EQ(store.QuerySubkeyCount(devices, &count), 0);
  ASSERT_EQ(count, 3u);

  const std::vector<std::string> expected = {"a?z", "vid_04f2&pid_00\xe9\x31", "\x8akoda"};
  const std::vector<bool> opens = {false, true, true};
  for (std::uint32_t i = 0; i < count; ++i) {
    char name[64];
    std::memset(name, kMarker, sizeof name);
    ASSERT_EQ(store.EnumKeyName(devices, i, name, sizeof name), 0);
    EXPECT_EQ(std::string(name), expected[i]) << i;
    // The size counts converted bytes: the name and its NUL exactly fit.
    char exact[64];
    EXPECT_EQ(store.EnumKeyName(devices, i, exact, static_cast<std::uint32_t>(expected[i].size())),
              registry::ErrorMoreData);
    EXPECT_EQ(
        store.EnumKeyName(devices, i, exact, static_cast<std::uint32_t>(expected[i].size() + 1)),
        0);
    KeyHandle child = 0;
    const std::string path = "SYSTEM\\Devices\\" + std::string(name);
    EXPECT_EQ(store.OpenKey(path.c_str(), registry::KeyRead, &child) == 0, opens[i]) << path;
    if (opens[i]) store.CloseKey(child);
  }
  // Upper case beyond ASCII matches too.
  KeyHandle upper = OPEN(store, "SYSTEM\\DEVICES\\VID_04F2&PID_00\xc9\x31", registry::KeyRead);
  store.CloseKey(upper);
  store.CloseKey(devices);
}

TEST_F(HiveStoreTest, OpensFindTheFirstOfSubkeysNamedAlikeWhateverWasLookedUpBefore) {
  // libhivex folds ASCII only, so it keeps "é1" and "É1" apart; Windows-1252
  // upper-casing makes them one name, and the first in the hive's order is
  // the key that name opens.
  {
    hive_test::HiveBuilder hive(HivePath());
    hive.PutString("Devices\\\xc3\xa9\x31", "Which", "small")
        .PutString("Devices\\\xc3\x89\x31", "Which", "capital")
        .AddKey("Devices\\Other");
    hive.Save();
  }
  registry::HiveStore store(folder_.path());
  KeyHandle devices = OPEN(store, "SYSTEM\\Devices", registry::KeyRead);
  std::uint32_t count = 0;
  ASSERT_EQ(store.QuerySubkeyCount(devices, &count), 0);
  ASSERT_EQ(count, 3u) << "both spellings must be keys of their own";
  // The first of the two in enumeration order is the one both spellings open.
  std::string first;
  for (std::uint32_t i = 0; i < count && first.empty(); ++i) {
    char name[64];
    ASSERT_EQ(store.EnumKeyName(devices, i, name, sizeof name), 0);
    if (std::string(name) != "Other") first = name;
  }
  const std::string text = first == "\xe9\x31" ? "small" : "capital";
  const Bytes expected(text.c_str(), text.c_str() + text.size() + 1);

  // Each spelling, again and again in one session, after other lookups.
  for (const char* spelling : {"\xe9\x31", "\xc9\x31", "OTHER", "\xe9\x31", "\xc9\x31"}) {
    KeyHandle key = OPEN(store, "SYSTEM\\Devices\\" + std::string(spelling), registry::KeyRead);
    Bytes which;
    if (std::string(spelling) != "OTHER") {
      EXPECT_EQ(Query(store, key, "Which", 64, &which), 0) << spelling;
      EXPECT_EQ(which, expected) << spelling;
    }
    store.CloseKey(key);
  }
  KeyHandle untouched = 0x5A5A;
  EXPECT_EQ(store.OpenKey("SYSTEM\\Devices\\\xe9\x32", registry::KeyRead, &untouched),
            registry::ErrorFileNotFound);
  EXPECT_EQ(untouched, 0x5A5Au);
  store.CloseKey(devices);
}

TEST_F(HiveStoreTest, StringDataComesInWindows1252AndIsSizedAfterConversion) {
  {
    hive_test::HiveBuilder hive(HivePath());
    hive.PutString("K", "Caf\xc3\xa9", "\xc3\xa9\xe2\x82\xac\xc5\x81")  // é € Ł
        .PutValue("K", "Multi", hive_test::kRegMultiSz,
                  hive_test::Utf16(std::string("a\0\xc3\xbc\0\0", 6)))
        .PutValue("K", "Expand", hive_test::kRegExpandSz, hive_test::Utf16z("%x%"))
        .PutValue("K", "Wide", hive_test::kRegBinary, hive_test::Utf16z("ab"))
        // 4095 characters and a NUL: 8192 bytes stored, 4096 handed over.
        .PutString("K", "Fits", std::string(4095, 'f'))
        .PutString("K", "Over", std::string(4096, 'o'));
    hive.Save();
  }
  registry::HiveStore store(folder_.path());
  KeyHandle key = OPEN(store, "SYSTEM\\K", registry::KeyRead);
  struct Case {
    const char* name;
    std::string bytes;
  };
  for (const Case& c :
       {Case{"CAF\xc9", std::string("\xe9\x80?\0", 4)},
        Case{"multi", std::string("a\0\xfc\0\0", 5)}, Case{"Expand", std::string("%x%\0", 4)},
        Case{"Wide", std::string("a\0b\0\0\0", 6)},
        Case{"Fits", std::string(4095, 'f') + std::string(1, '\0')}}) {
    Bytes data;
    ASSERT_EQ(Query(store, key, c.name, 4096, &data), 0) << c.name;
    EXPECT_EQ(std::string(data.begin(), data.end()), c.bytes) << c.name;
  }
  Bytes data;
  std::uint32_t size = 4096;
  EXPECT_EQ(store.QueryValue(key, "Over", nullptr, &size), 0);
  EXPECT_EQ(size, 4097u) << "the size a caller needs, in converted bytes";
  EXPECT_EQ(Query(store, key, "Over", 4096, &data), registry::ErrorMoreData);
  EXPECT_EQ(data, Bytes(4096, kMarker)) << "a failed read must not fill the buffer";
  store.CloseKey(key);
}

TEST_F(HiveStoreTest, WritesReachTheFileOnceWhenTheLastKeyCloses) {
  {
    hive_test::HiveBuilder hive(HivePath());
    hive.PutString("Drv", "DriverDesc", "Camera")
        .PutString("Drv", "uvcFLAGS", "17")
        .PutDword("Drv", "After", 7)
        .AddKey("Other");
    hive.Save();
  }
  const Bytes original = hive_test::ReadFileBytes(HivePath());
  struct stat before {};
  stat(HivePath().c_str(), &before);

  registry::HiveStore store(folder_.path());
  KeyHandle other = OPEN(store, "SYSTEM\\Other", registry::KeyRead);
  KeyHandle driver = OPEN(store, "SYSTEM\\Drv", kWrite);
  ASSERT_EQ(store.SetValue(driver, "UvcFlags", registry::RegDword, kSixteen, 4), 0);
  ASSERT_EQ(store.SetValue(driver, "New", registry::RegSz,
                           reinterpret_cast<const std::uint8_t*>("\xe9"), 2),
            0);
  EXPECT_EQ(store.CloseKey(driver), 0);

  // Still one key open: nothing in the file yet, but the session sees it.
  EXPECT_TRUE(hive_test::ReadFileBytes(HivePath()) == original);
  KeyHandle reread = OPEN(store, "SYSTEM\\Drv", registry::KeyRead);
  Bytes data;
  ASSERT_EQ(Query(store, reread, "uvcflags", 4096, &data), 0);
  EXPECT_EQ(data, Bytes(kSixteen, kSixteen + 4));
  store.CloseKey(reread);
  EXPECT_EQ(store.CloseKey(other), 0);

  struct stat after {};
  stat(HivePath().c_str(), &after);
  EXPECT_NE(after.st_ino, before.st_ino) << "a new file, renamed over the old one";
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_EQ(folder_.Entries(), std::vector<std::string>{"SYSTEM"});
  // The value keeps its stored name and place; the others are untouched.
  const hive_test::HiveDump dump = hive_test::DumpHive(HivePath());
  ASSERT_EQ(dump.size(), 3u);
  EXPECT_EQ(dump[1].path, "Drv");
  EXPECT_EQ(dump[1].values, (std::vector<hive_test::DumpedValue>{
                                {"DriverDesc", hive_test::kRegSz, hive_test::Utf16z("Camera")},
                                {"uvcFLAGS", hive_test::kRegDword, hive_test::Dword(16)},
                                {"After", hive_test::kRegDword, hive_test::Dword(7)},
                                {"New", hive_test::kRegSz, hive_test::Utf16z("\xc3\xa9")}}));
}

TEST_F(HiveStoreTest, ReadOnlyFileOrFolderRefusesWriteAccessOnly) {
  {
    hive_test::HiveBuilder hive(HivePath());
    hive.AddKey("Drv");
    hive.Save();
  }
  for (const auto& [file_mode, folder_mode] : {std::pair{0444, 0755}, std::pair{0644, 0555}}) {
    chmod(HivePath().c_str(), static_cast<mode_t>(file_mode));
    chmod(folder_.path().c_str(), static_cast<mode_t>(folder_mode));
    registry::HiveStore store(folder_.path());
    KeyHandle key = 0x5A5A;
    EXPECT_EQ(store.OpenKey("SYSTEM\\Drv", kWrite, &key), registry::ErrorAccessDenied)
        << std::oct << file_mode << " " << folder_mode;
    EXPECT_EQ(key, 0x5A5Au);
    key = OPEN(store, "SYSTEM\\Drv", registry::KeyRead);
    EXPECT_EQ(store.CloseKey(key), 0);
  }
}

TEST_F(HiveStoreTest, KeyWithAValueLibhivexCannotRewriteRefusesTheWrite) {
  {
    hive_test::HiveBuilder hive(HivePath());
    hive.PutValue("Drv", "Blob", hive_test::kRegBinary, Bytes(20000, 0xAB));
    hive.Save();
  }
  const Bytes original = hive_test::ReadFileBytes(HivePath());
  registry::HiveStore store(folder_.path());
  KeyHandle key = OPEN(store, "SYSTEM\\Drv", kWrite);
  EXPECT_EQ(store.SetValue(key, "UvcFlags", registry::RegDword, kSixteen, 4),
            registry::ErrorWriteFault);
  EXPECT_EQ(store.CloseKey(key), 0);
  EXPECT_TRUE(hive_test::ReadFileBytes(HivePath()) == original);
}

// The fault hook for the test running now.
registry::CommitStep failing_step;
bool FailAtStep(registry::CommitStep step) {
  return step == failing_step;
}

TEST_F(HiveStoreTest, FailedCommitLeavesTheOriginalAndNoTemporaryFile) {
  {
    hive_test::HiveBuilder hive(HivePath());
    hive.AddKey("Drv");
    hive.Save();
  }
  const Bytes original = hive_test::ReadFileBytes(HivePath());
  for (const auto step : {registry::CommitStep::CreateTemp, registry::CommitStep::WriteTemp,
                          registry::CommitStep::CopyMode, registry::CommitStep::SyncTemp,
                          registry::CommitStep::Rename}) {
    SCOPED_TRACE(static_cast<int>(step));
    failing_step = step;
    const registry::CommitFault previous = registry::SetCommitFaultForTesting(FailAtStep);
    EXPECT_EQ(WriteOnce("SYSTEM\\Drv"), registry::ErrorWriteFault);
    registry::SetCommitFaultForTesting(previous);
    EXPECT_TRUE(hive_test::ReadFileBytes(HivePath()) == original);
    EXPECT_EQ(folder_.Entries(), std::vector<std::string>{"SYSTEM"});
  }
  // Nothing stuck: the next run writes.
  EXPECT_EQ(WriteOnce("SYSTEM\\Drv"), 0);
  EXPECT_EQ(hive_test::HiveValue(HivePath(), "Drv", "UvcFlags")->data, hive_test::Dword(16));
}

// Runs `body` in a child process and returns how it ended (see
// RunProgram's convention: -N for signal N).
template <typename Body>
int InChild(Body body) {
  const pid_t child = fork();
  if (child == 0) {
    body();
    _exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFSIGNALED(status) ? -WTERMSIG(status) : WEXITSTATUS(status);
}

bool KillAtSync(registry::CommitStep step) {
  if (step == registry::CommitStep::SyncTemp) raise(SIGKILL);
  return false;
}
bool TerminateAtSync(registry::CommitStep step) {
  if (step == registry::CommitStep::SyncTemp) raise(SIGTERM);
  return false;
}

TEST_F(HiveStoreTest, KilledMidCommitLeavesTheOriginalAndTheNextCommitClearsUp) {
  {
    hive_test::HiveBuilder hive(HivePath());
    hive.AddKey("Drv").AddKey("Other");
    hive.Save();
  }
  const Bytes original = hive_test::ReadFileBytes(HivePath());
  EXPECT_EQ(InChild([this] {
              registry::SetCommitFaultForTesting(KillAtSync);
              WriteOnce("SYSTEM\\Drv");
            }),
            -SIGKILL);
  EXPECT_TRUE(hive_test::ReadFileBytes(HivePath()) == original);
  // What a kill cannot clean: the new file, unfinished, beside the hive.
  const std::vector<std::string> left = folder_.Entries();
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[1].rfind("SYSTEM.uvcflags.", 0), 0u) << left[1];
  // Files of other names stay, whatever they look like.
  for (const char* name : {"SYSTEM.uvcflags.abc", "SYSTEM.LOG1", "SOFTWARE.uvcflags.Ab12Cd"}) {
    hive_test::WriteFileBytes(folder_.path() + "/" + name, {1});
  }
  const std::vector<std::string> others = {"SOFTWARE.uvcflags.Ab12Cd", "SYSTEM", "SYSTEM.LOG1",
                                           "SYSTEM.uvcflags.abc"};

  EXPECT_EQ(WriteOnce("SYSTEM\\Other"), 0);
  EXPECT_EQ(folder_.Entries(), others);
  EXPECT_EQ(hive_test::HiveValue(HivePath(), "Other", "UvcFlags")->data, hive_test::Dword(16));
  EXPECT_FALSE(hive_test::HiveValue(HivePath(), "Drv", "UvcFlags"));
}

TEST_F(HiveStoreTest, TerminationSignalWaitsUntilTheCommitIsDone) {
  {
    hive_test::HiveBuilder hive(HivePath());
    hive.AddKey("Drv");
    hive.Save();
  }
  EXPECT_EQ(InChild([this] {
              registry::SetCommitFaultForTesting(TerminateAtSync);
              WriteOnce("SYSTEM\\Drv");
              _exit(3);  // not reached: the signal ends the process first
            }),
            -SIGTERM);
  EXPECT_EQ(folder_.Entries(), std::vector<std::string>{"SYSTEM"});
  EXPECT_EQ(hive_test::HiveValue(HivePath(), "Drv", "UvcFlags")->data, hive_test::Dword(16));
}

TEST_F(HiveStoreTest, ConcurrentRunsWaitForEachOtherAndLoseNothing) {
  {
    hive_test::HiveBuilder hive(HivePath());
    hive.AddKey("First").AddKey("Second");
    hive.Save();
  }
  int holding[2], release[2];
  ASSERT_EQ(pipe(holding), 0);
  ASSERT_EQ(pipe(release), 0);
  const pid_t first = fork();
  if (first == 0) {
    registry::HiveStore store(folder_.path());
    KeyHandle key = 0;
    if (store.OpenKey("SYSTEM\\First", kWrite, &key) != 0) _exit(1);
    store.SetValue(key, "UvcFlags", registry::RegDword, kSixteen, 4);
    char byte = 0;
    if (write(holding[1], &byte, 1) != 1 || read(release[0], &byte, 1) != 1) _exit(2);
    _exit(store.CloseKey(key) == 0 ? 0 : 3);
  }
  char byte = 0;
  ASSERT_EQ(read(holding[0], &byte, 1), 1);
  const pid_t second = fork();
  if (second == 0) _exit(WriteOnce("SYSTEM\\Second") == 0 ? 0 : 4);
  usleep(200 * 1000);
  int status = 0;
  EXPECT_EQ(waitpid(second, &status, WNOHANG), 0) << "the second run did not wait";
  ASSERT_EQ(write(release[1], &byte, 1), 1);
  ASSERT_EQ(waitpid(first, &status, 0), first);
  EXPECT_EQ(status, 0);
  ASSERT_EQ(waitpid(second, &status, 0), second);
  EXPECT_EQ(status, 0);
  for (const int fd : {holding[0], holding[1], release[0], release[1]}) close(fd);

  EXPECT_TRUE(hive_test::HiveValue(HivePath(), "First", "UvcFlags"));
  EXPECT_TRUE(hive_test::HiveValue(HivePath(), "Second", "UvcFlags"));
}

TEST_F(HiveStoreTest, FailedOpenReleasesTheHiveForOtherRuns) {
  {
    hive_test::HiveBuilder hive(HivePath());
    hive.AddKey("Drv");
    hive.Save();
  }
  chmod(HivePath().c_str(), 0444);
  registry::HiveStore idle(folder_.path());  // stays alive, no key open
  KeyHandle key = 0;
  ASSERT_EQ(idle.OpenKey("SYSTEM\\Missing", registry::KeyRead, &key), registry::ErrorFileNotFound);
  ASSERT_EQ(idle.OpenKey("SYSTEM\\Drv", kWrite, &key), registry::ErrorAccessDenied);
  chmod(HivePath().c_str(), 0644);
  // Another run gets the hive's lock at once; a held one would stall it.
  EXPECT_EQ(InChild([this] {
              alarm(10);
              _exit(WriteOnce("SYSTEM\\Drv") == 0 ? 0 : 1);
            }),
            0);
}

TEST_F(HiveStoreTest, InjectedCommitFailureInAWholeRunExitsZeroAndKeepsTheHive) {
  {
    hive_test::HiveBuilder hive(HivePath());
    const std::string instance = "ControlSet001\\Enum\\USB\\VID_04F2&PID_B001\\1";
    hive.PutString(instance, "Class", "Image").PutString(instance, "Driver", "{cam}\\0000");
    hive.AddKey("ControlSet001\\Control\\Class\\{cam}\\0000");
    hive.Save();
  }
  const Bytes original = hive_test::ReadFileBytes(HivePath());
  failing_step = registry::CommitStep::Rename;
  const registry::CommitFault previous = registry::SetCommitFaultForTesting(FailAtStep);
  registry::HiveStore store(folder_.path());
  int status = -2;
  {
    registry::ScopedStore scoped(store);
    status = ScanUsbDevices();
  }
  registry::SetCommitFaultForTesting(previous);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(store.OpenHandles(), 0u);
  EXPECT_TRUE(hive_test::ReadFileBytes(HivePath()) == original);
  EXPECT_EQ(folder_.Entries(), std::vector<std::string>{"SYSTEM"});
}

}  // namespace
