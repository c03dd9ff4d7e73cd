// The hive store in this process: names and data beyond ASCII, when and how
// writes reach the file, and what survives a commit that fails or a process
// that dies in the middle of one.

#include "hive/hive_store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "hive/commit.h"
#include "hive/format.h"
#include "hive/hive_file.h"
#include "hive/hive_folder.h"
#include "hive/log_file.h"
#include "hive/recovery.h"
#include "setting/usb_scan.h"
#include "tests/offline/support/empty_hive.h"
#include "tests/offline/support/hive_builder.h"
#include "tests/offline/support/recording_calls.h"
#include "tests/offline/support/stop_commit.h"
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
  KeyHandle Open(hive::HiveStore& store, const std::string& path, std::uint32_t access,
                 const char* file, int line) {
    KeyHandle key = 0;
    EXPECT_EQ(store.OpenKey(path.c_str(), access, &key), 0)
        << path << " from " << file << ":" << line;
    return key;
  }

  // Queries `name` into a buffer of `size` bytes pre-filled with the marker.
  registry::Status Query(hive::HiveStore& store, KeyHandle key, const char* name,
                         std::uint32_t size, Bytes* out) {
    out->assign(size + 1, kMarker);
    std::uint32_t got = size;
    const registry::Status status = store.QueryValue(key, name, out->data(), &got, nullptr);
    EXPECT_EQ((*out)[size], kMarker) << name << ": wrote past the buffer";
    out->resize(status == 0 ? got : size);
    return status;
  }

  // Writes "UvcFlags" into the key at `path` in a session of its own.
  registry::Status WriteOnce(const std::string& path) {
    hive::HiveStore store(folder_.path());
    KeyHandle key = 0;
    if (const auto status = store.OpenKey(path.c_str(), kWrite, &key); status != 0) return status;
    EXPECT_EQ(store.SetValue(key, "UvcFlags", registry::RegDword, kSixteen, 4), 0);
    return store.CloseKey(key);
  }

  hive_test::TempFolder folder_;
};

// Sets a file's modification time well into the past, so that a rewrite
// shows even within the same clock tick.
void Age(const std::string& path) {
  const timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), old, 0), 0) << path;
}

time_t ModifiedAt(const std::string& path) {
  struct stat st {};
  stat(path.c_str(), &st);
  return st.st_mtim.tv_sec;
}

#define OPEN(store, path, access) Open((store), (path), (access), __FILE__, __LINE__)

TEST_F(HiveStoreTest, NamesBeyondAsciiEnumerateInWindows1252AndOpen) {
  {
    hive_test::HiveBuilder hive(HivePath());
    hive.AddKey("Devices\\vid_04f2&pid_00\xc3\xa9\x31")  // é: stored one byte per character
        .AddKey("Devices\\\xc5\xa0koda")                 // Š: stored in UTF-16
        .AddKey("Devices\\a\xc5\x81z");                  // Ł: no Windows-1252 form
    hive.Save();
  }
  hive::HiveStore store(folder_.path());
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
  hive::HiveStore store(folder_.path());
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
  hive::HiveStore store(folder_.path());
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
  EXPECT_EQ(store.QueryValue(key, "Over", nullptr, &size, nullptr), 0);
  EXPECT_EQ(size, 4097u) << "the size a caller needs, in converted bytes";
  EXPECT_EQ(Query(store, key, "Over", 4096, &data), registry::ErrorMoreData);
  EXPECT_EQ(data, Bytes(4096, kMarker)) << "a failed read must not fill the buffer";
  store.CloseKey(key);
}

TEST_F(HiveStoreTest, WritesReachTheFileInPlaceOnceWhenTheLastKeyCloses) {
  {
    hive_test::HiveBuilder hive(HivePath());
    hive.PutString("Drv", "DriverDesc", "Camera")
        .PutString("Drv", "uvcFLAGS", "17")
        .PutDword("Drv", "After", 7)
        .AddKey("Other");
    hive.Save();
  }
  const Bytes original = hive_test::ReadFileBytes(HivePath());
  ASSERT_EQ(setxattr(HivePath().c_str(), "user.origin", "kept", 4, 0) == 0 || errno == ENOTSUP,
            true);
  struct stat before {};
  stat(HivePath().c_str(), &before);

  hive::HiveStore store(folder_.path());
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
  EXPECT_EQ(after.st_ino, before.st_ino) << "written in place";
  EXPECT_EQ(after.st_mode, before.st_mode);
  char origin[8] = {};
  if (getxattr(HivePath().c_str(), "user.origin", origin, sizeof origin) >= 0) {
    EXPECT_STREQ(origin, "kept");
  }
  // The log that carried the change first is left beside the hive.
  EXPECT_EQ(folder_.Entries(), (std::vector<std::string>{"SYSTEM", "SYSTEM.LOG1"}));
  // The value keeps its stored name and place; the others are untouched.
  const hive_test::HiveDump dump = hive_test::DumpHive(HivePath());
  ASSERT_EQ(dump.size(), 3u);
  EXPECT_EQ(dump[1].path, "Drv");
  EXPECT_EQ(dump[1].values, (std::vector<hive_test::DumpedValue>{
                                {"DriverDesc", hive_test::kRegSz, hive_test::Utf16z("Camera")},
                                {"uvcFLAGS", hive_test::kRegDword, hive_test::Dword(16)},
                                {"After", hive_test::kRegDword, hive_test::Dword(7)},
                                {"New", hive_test::kRegSz, hive_test::Utf16z("\xc3\xa9")}}));
  // Clean, numbered above the entry its log holds.
  const Bytes written = hive_test::ReadFileBytes(HivePath());
  const Bytes log = hive_test::ReadFileBytes(folder_.path() + "/SYSTEM.LOG1");
  EXPECT_EQ(hive::Load32(&written[4]), hive::Load32(&written[8]));
  EXPECT_GT(hive::Load32(&written[4]), hive::Load32(&log[512 + 12]));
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
    hive::HiveStore store(folder_.path());
    KeyHandle key = 0x5A5A;
    EXPECT_EQ(store.OpenKey("SYSTEM\\Drv", kWrite, &key), registry::ErrorAccessDenied)
        << std::oct << file_mode << " " << folder_mode;
    EXPECT_EQ(key, 0x5A5Au);
    key = OPEN(store, "SYSTEM\\Drv", registry::KeyRead);
    EXPECT_EQ(store.CloseKey(key), 0);
  }
}

// Stale entries in any log beside a clean hive, numbered above the hive:
// the written hive must be numbered above them all, so that none of them
// can ever be taken for a later change of it.
TEST_F(HiveStoreTest, WrittenHiveIsNumberedAboveEveryLogEntry) {
  {
    hive_test::HiveBuilder hive(HivePath());
    hive.AddKey("Drv");
    hive.Save();
  }
  const Bytes image = hive_test::ReadFileBytes(HivePath());
  const hive::PageRun page[] = {{0, hive::kPageSize}};
  for (const char* name : {"SYSTEM.LOG", "SYSTEM.LOG1", "system.log2"}) {
    SCOPED_TRACE(name);
    hive_test::WriteFileBytes(HivePath(), image);
    const std::uint32_t stale = 700 + static_cast<std::uint32_t>(folder_.Entries().size());
    hive_test::WriteFileBytes(folder_.path() + "/" + name,
                              hive::NewFormatLog(image.data(), stale, page, image.data() + 4096));
    EXPECT_EQ(WriteOnce("SYSTEM\\Drv"), 0);
    const Bytes written = hive_test::ReadFileBytes(HivePath());
    EXPECT_GT(hive::Load32(&written[4]), stale);
    EXPECT_EQ(hive::Load32(&written[4]), hive::Load32(&written[8]));
  }
}

TEST_F(HiveStoreTest, OtherValuesOfTheKeyStayByteForByte) {
  const Bytes blob(20000, 0xAB);  // big data: more than one cell holds
  {
    hive_test::HiveBuilder hive(HivePath());
    hive.PutValue("Drv", "Blob", hive_test::kRegBinary, blob).PutString("Drv", "Text", "x");
    hive.Save();
  }
  EXPECT_EQ(WriteOnce("SYSTEM\\Drv"), 0);
  const hive_test::HiveDump dump = hive_test::DumpHive(HivePath());
  ASSERT_EQ(dump.size(), 2u);
  EXPECT_EQ(dump[1].values, (std::vector<hive_test::DumpedValue>{
                                {"Blob", hive_test::kRegBinary, blob},
                                {"Text", hive_test::kRegSz, hive_test::Utf16z("x")},
                                {"UvcFlags", hive_test::kRegDword, hive_test::Dword(16)}}));
}

// A hive of many megabytes, read whole and checked by two threads, with or
// without another process holding the file open for writing while it is
// read (and writing nothing, gone before the commit): every byte reads
// back, and the change lands.
TEST_F(HiveStoreTest, HiveOfManyMegabytesIsReadAndWrittenEitherWay) {
  std::vector<Bytes> blobs;
  {
    hive_test::HiveBuilder hive(HivePath());
    for (int i = 0; i < 20; ++i) {  // libhivex writes values of up to about 1 MB
      blobs.emplace_back(500000, static_cast<std::uint8_t>(0x31 + i));
      hive.PutValue("Blobs", "Blob" + std::to_string(i), hive_test::kRegBinary, blobs.back());
    }
    hive.PutString("Drv", "Text", "x");
    hive.Save();
  }
  const Bytes pristine = hive_test::ReadFileBytes(HivePath());
  ASSERT_GT(pristine.size(), std::size_t{10} << 20);
  for (const bool writer_open : {false, true}) {
    SCOPED_TRACE(writer_open ? "a writer has it open" : "nobody else has it open");
    hive_test::WriteFileBytes(HivePath(), pristine);
    const int writer = writer_open ? open(HivePath().c_str(), O_WRONLY | O_CLOEXEC) : -1;
    {
      hive::HiveStore store(folder_.path());
      KeyHandle blobs_key = OPEN(store, "SYSTEM\\Blobs", registry::KeyRead);
      Bytes got;
      ASSERT_EQ(Query(store, blobs_key, "Blob19", std::uint32_t{1} << 20, &got), 0);
      EXPECT_TRUE(got == blobs[19]);
      KeyHandle key = OPEN(store, "SYSTEM\\Drv", kWrite);
      ASSERT_EQ(store.SetValue(key, "UvcFlags", registry::RegDword, kSixteen, 4), 0);
      if (writer >= 0) close(writer);
      EXPECT_EQ(store.CloseKey(key), 0);
      EXPECT_EQ(store.CloseKey(blobs_key), 0);
    }
    EXPECT_TRUE(hive_test::HiveValue(HivePath(), "Drv", "UvcFlags"));
    const hive_test::HiveDump dump = hive_test::DumpHive(HivePath());
    ASSERT_EQ(dump.size(), 3u);
    ASSERT_EQ(dump[1].values.size(), blobs.size());
    for (std::size_t i = 0; i < blobs.size(); ++i) EXPECT_TRUE(dump[1].values[i].data == blobs[i]);
  }
}

TEST_F(HiveStoreTest, SettingWhatIsThereAlreadyWritesNothing) {
  {
    hive_test::HiveBuilder hive(HivePath());
    hive.PutDword("Drv", "UvcFlags", 16);
    hive.Save();
  }
  Age(HivePath());
  const Bytes original = hive_test::ReadFileBytes(HivePath());
  EXPECT_EQ(WriteOnce("SYSTEM\\Drv"), 0);
  EXPECT_TRUE(hive_test::ReadFileBytes(HivePath()) == original);
  EXPECT_EQ(ModifiedAt(HivePath()), 1000000000);
  EXPECT_EQ(folder_.Entries(), std::vector<std::string>{"SYSTEM"});
}

// The fault hook for the test running now: fails the `failing_call`-th
// step asked, counting from 0.
int failing_call = -1;
int calls_seen = 0;
bool FailAtCall(hive::CommitStep) {
  return calls_seen++ == failing_call;
}

// The hive a file and its logs stand for once recovered, as Windows loads
// it, dumped through libhivex.
hive_test::HiveDump Recovered(const std::string& folder) {
  std::vector<std::uint8_t> bytes = hive_test::ReadFileBytes(folder + "/SYSTEM");
  hive::Logs logs;
  for (auto [name, slot] :
       {std::pair{"/SYSTEM.LOG1", &logs.log1}, std::pair{"/SYSTEM.LOG2", &logs.log2}}) {
    if (access((folder + name).c_str(), F_OK) == 0) *slot = hive_test::ReadFileBytes(folder + name);
  }
  const hive::Recovery recovery = hive::Recover(bytes, logs);
  EXPECT_NE(recovery.state, hive::HiveState::Unrecoverable);
  hive_test::TempFolder scratch;
  hive_test::WriteFileBytes(scratch.path() + "/SYSTEM", bytes);
  return hive_test::DumpHive(scratch.path() + "/SYSTEM");
}

TEST_F(HiveStoreTest, CommitStoppedAtAnyStepLeavesTheOldHiveOrOneItsLogCompletes) {
  constexpr int kKeys = 4;
  {
    hive_test::HiveBuilder hive(HivePath());
    for (int i = 0; i < kKeys; ++i) {
      hive.PutString("Drv" + std::to_string(i), "Filler", std::string(1500, 'f'));
    }
    hive.Save();
  }
  const Bytes pristine = hive_test::ReadFileBytes(HivePath());
  // One commit per key: each changes a value in place, adds one and grows
  // a list, so every kind of step is there. `states` collects the hive
  // after each commit; a stopped run must leave one of them.
  std::vector<hive_test::HiveDump> states = {hive_test::DumpHive(HivePath())};
  const auto write_all = [&](bool record) {
    for (int i = 0; i < kKeys; ++i) {
      hive::HiveStore store(folder_.path());
      KeyHandle key = 0;
      const std::string path = "SYSTEM\\Drv" + std::to_string(i);
      if (store.OpenKey(path.c_str(), kWrite, &key) != 0) return false;
      store.SetValue(key, "UvcFlags", registry::RegDword, kSixteen, 4);
      store.SetValue(key, "Filler", registry::RegSz, reinterpret_cast<const std::uint8_t*>("g"), 2);
      if (store.CloseKey(key) != 0) return false;
      if (record) states.push_back(hive_test::DumpHive(HivePath()));
    }
    return true;
  };
  failing_call = -1;
  calls_seen = 0;
  hive_test::StopCommit stop(FailAtCall);
  ASSERT_TRUE(write_all(true));
  const int steps = calls_seen;
  ASSERT_GE(steps, 8 * kKeys);

  for (failing_call = 0; failing_call < steps; ++failing_call) {
    SCOPED_TRACE(failing_call);
    hive_test::WriteFileBytes(HivePath(), pristine);
    unlink((folder_.path() + "/SYSTEM.LOG1").c_str());
    calls_seen = 0;
    EXPECT_FALSE(write_all(false));
    const hive_test::HiveDump recovered = Recovered(folder_.path());
    EXPECT_NE(std::find(states.begin(), states.end(), recovered), states.end())
        << hive_test::ToText(recovered);
    // The store reads the files the same way and goes on from there (a key
    // whose change the log already holds needs no write, so the file may
    // stay dirty: it is what Windows recovers that counts).
    calls_seen = 0;
    failing_call += 1000000;
    EXPECT_TRUE(write_all(false));
    failing_call -= 1000000;
    EXPECT_TRUE(Recovered(folder_.path()) == states.back());
  }
  stop.End();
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
    hive::HiveStore store(folder_.path());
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

// A hive left dirty as a crash after the pages leaves it: its newest change
// is in SYSTEM.LOG1 and, maybe partly, in the file.
TEST_F(HiveStoreTest, DirtyHiveIsReadThroughItsLogAndWrittenBackOnlyWithAChange) {
  {
    hive_test::HiveBuilder hive(HivePath());
    hive.AddKey("Drv").AddKey("Other");
    hive.Save();
  }
  hive_test::StopCommit stop(hive::CommitStep::MarkClean);
  EXPECT_EQ(WriteOnce("SYSTEM\\Drv"), registry::ErrorWriteFault);
  stop.End();
  const Bytes dirty = hive_test::ReadFileBytes(HivePath());
  const Bytes log = hive_test::ReadFileBytes(folder_.path() + "/SYSTEM.LOG1");
  ASSERT_NE(hive::Load32(&dirty[4]), hive::Load32(&dirty[8]));

  {  // Read only: the change is seen, and nothing is written.
    hive::HiveStore store(folder_.path());
    KeyHandle key = OPEN(store, "SYSTEM\\Drv", registry::KeyRead);
    Bytes data;
    EXPECT_EQ(Query(store, key, "UvcFlags", 4, &data), 0);
    EXPECT_EQ(data, Bytes(kSixteen, kSixteen + 4));
    EXPECT_EQ(store.CloseKey(key), 0);
  }
  EXPECT_TRUE(hive_test::ReadFileBytes(HivePath()) == dirty);
  EXPECT_TRUE(hive_test::ReadFileBytes(folder_.path() + "/SYSTEM.LOG1") == log);

  // A write: the recovered hive and the change, clean.
  EXPECT_EQ(WriteOnce("SYSTEM\\Other"), 0);
  const Bytes written = hive_test::ReadFileBytes(HivePath());
  EXPECT_EQ(hive::Load32(&written[4]), hive::Load32(&written[8]));
  EXPECT_EQ(hive_test::HiveValue(HivePath(), "Drv", "UvcFlags")->data, hive_test::Dword(16));
  EXPECT_EQ(hive_test::HiveValue(HivePath(), "Other", "UvcFlags")->data, hive_test::Dword(16));

  // Without its log the same dirty file is refused whole; so it is when a
  // second log is there but only as a link, which Windows would read and
  // this run must not follow.
  hive_test::WriteFileBytes(HivePath(), dirty);
  unlink((folder_.path() + "/SYSTEM.LOG1").c_str());
  const auto refused = [this] {
    hive::HiveStore store(folder_.path());
    KeyHandle key = 0;
    return store.OpenKey("SYSTEM\\Drv", registry::KeyRead, &key) == registry::ErrorBadDatabase;
  };
  EXPECT_TRUE(refused());
  hive_test::WriteFileBytes(folder_.path() + "/SYSTEM.LOG1", log);
  hive_test::WriteFileBytes(folder_.path() + "/saved", log);
  ASSERT_EQ(symlink("saved", (folder_.path() + "/SYSTEM.LOG2").c_str()), 0);
  EXPECT_TRUE(refused());
  EXPECT_TRUE(hive_test::ReadFileBytes(HivePath()) == dirty);
}

bool FailAtSyncDirty(hive::CommitStep step) {
  return step == hive::CommitStep::SyncDirty;
}

// A dirty hive whose log grows it by megabytes, more than the room the
// image was read with: recovery grows the image past that room, byte for
// byte as a plain recovery of the same files, and a run then writes the
// whole of it back with its own change.
TEST_F(HiveStoreTest, DirtyHiveGrownByItsLogPastTheImagesRoomIsRecoveredWhole) {
  {
    hive_test::HiveBuilder hive(HivePath());
    hive.AddKey("Drv").AddKey("Other");
    hive.Save();
  }
  const std::size_t file_size = hive_test::ReadFileBytes(HivePath()).size();
  Bytes large(3 << 20);
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<std::uint8_t>(i * 13 + 5);
  // Stopped once the file is marked dirty: the new bins are in the log only.
  hive_test::StopCommit stop(FailAtSyncDirty);
  {
    hive::HiveStore store(folder_.path());
    KeyHandle key = OPEN(store, "SYSTEM\\Drv", kWrite);
    EXPECT_EQ(store.SetValue(key, "Large", registry::RegBinary, large.data(),
                             static_cast<std::uint32_t>(large.size())),
              0);
    EXPECT_EQ(store.CloseKey(key), registry::ErrorWriteFault);
  }
  stop.End();
  Bytes expected = hive_test::ReadFileBytes(HivePath());
  ASSERT_EQ(expected.size(), file_size);
  ASSERT_NE(hive::Load32(&expected[4]), hive::Load32(&expected[8]));
  ASSERT_GT(hive::Load32(&expected[hive::kBinsSizeOffset]), file_size + (2 << 20));
  const hive::Logs logs{std::nullopt, hive_test::ReadFileBytes(folder_.path() + "/SYSTEM.LOG1"),
                        std::nullopt};
  ASSERT_EQ(hive::Recover(expected, logs).state, hive::HiveState::Recovered);

  {
    hive::HiveError error;
    const hive::Fd folder_fd(open(folder_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const auto file = hive::HiveFile::Open(folder_fd.get(), "SYSTEM", /*read_only=*/true, &error);
    ASSERT_NE(file, nullptr);
    const auto recovered = file->hive().Bytes();
    EXPECT_EQ(recovered.size(), expected.size());
    EXPECT_TRUE(std::equal(recovered.begin(), recovered.end(), expected.begin(), expected.end()));
  }

  EXPECT_EQ(WriteOnce("SYSTEM\\Other"), 0);
  const Bytes written = hive_test::ReadFileBytes(HivePath());
  EXPECT_EQ(hive::Load32(&written[4]), hive::Load32(&written[8]));
  const auto written_large = hive_test::HiveValue(HivePath(), "Drv", "Large");
  ASSERT_TRUE(written_large.has_value());
  EXPECT_TRUE(written_large->data == large);
  const auto flag = hive_test::HiveValue(HivePath(), "Other", "UvcFlags");
  ASSERT_TRUE(flag.has_value());
  EXPECT_EQ(flag->data, hive_test::Dword(16));
}

// Changes made to the hive's file or folder by someone else while a run
// holds it: the run's writes must land nowhere.
struct MoveCase {
  const char* name;
  void (*move)(const std::string& folder);
};

TEST_F(HiveStoreTest, WhatMovesUnderTheRunMakesItWriteNothing) {
  const std::vector<MoveCase> cases = {
      {"renamed over",
       [](const std::string& folder) {
         const Bytes other = hive_test::ReadFileBytes(folder + "/SYSTEM");
         hive_test::WriteFileBytes(folder + "/incoming", other);
         ASSERT_EQ(rename((folder + "/incoming").c_str(), (folder + "/SYSTEM").c_str()), 0);
       }},
      {"changed in place",
       [](const std::string& folder) {
         const int fd = open((folder + "/SYSTEM").c_str(), O_WRONLY | O_NONBLOCK);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(pwrite(fd, "x", 1, 4096 + 100), 1);
         close(fd);
       }},
  };
  for (const MoveCase& c : cases) {
    SCOPED_TRACE(c.name);
    hive_test::TempFolder scratch;
    for (const char* side : {"/a", "/b"}) {
      ASSERT_EQ(mkdir((scratch.path() + side).c_str(), 0755), 0);
      hive_test::HiveBuilder hive(scratch.path() + side + "/SYSTEM");
      hive.AddKey("Drv");
      hive.Save();
    }
    ASSERT_EQ(symlink("a", (scratch.path() + "/current").c_str()), 0);
    hive::HiveStore store(scratch.path() + "/current");
    KeyHandle key = OPEN(store, "SYSTEM\\Drv", kWrite);
    ASSERT_EQ(store.SetValue(key, "UvcFlags", registry::RegDword, kSixteen, 4), 0);
    c.move(scratch.path() + "/a");
    const Bytes a = hive_test::ReadFileBytes(scratch.path() + "/a/SYSTEM");
    const Bytes b = hive_test::ReadFileBytes(scratch.path() + "/b/SYSTEM");
    EXPECT_EQ(store.CloseKey(key), registry::ErrorWriteFault);
    EXPECT_TRUE(hive_test::ReadFileBytes(scratch.path() + "/a/SYSTEM") == a);
    EXPECT_TRUE(hive_test::ReadFileBytes(scratch.path() + "/b/SYSTEM") == b);
    EXPECT_EQ(access((scratch.path() + "/a/SYSTEM.LOG1").c_str(), F_OK), -1);
    EXPECT_EQ(access((scratch.path() + "/b/SYSTEM.LOG1").c_str(), F_OK), -1);
  }
}

// The folder the store was handed is the one it works in, whatever its
// path leads to later: a path re-pointed at another installation's folder
// (a link swapped in, as a user who may write above it can) never carries
// the run there.
TEST_F(HiveStoreTest, TheFolderHandedToTheStoreIsTheOneWrittenWhateverItsPathLeadsToLater) {
  hive_test::TempFolder scratch;
  for (const char* side : {"/a", "/b"}) {
    ASSERT_EQ(mkdir((scratch.path() + side).c_str(), 0755), 0);
    hive_test::HiveBuilder hive(scratch.path() + side + "/SYSTEM");
    hive.AddKey("Drv");
    hive.Save();
  }
  const Bytes b = hive_test::ReadFileBytes(scratch.path() + "/b/SYSTEM");
  const std::string current = scratch.path() + "/current";
  ASSERT_EQ(symlink("a", current.c_str()), 0);
  const hive::Fd opened(open(current.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_GE(opened.get(), 0);
  const auto repoint = [&] {
    ASSERT_EQ(unlink(current.c_str()), 0);
    ASSERT_EQ(symlink("b", current.c_str()), 0);
  };
  repoint();  // before the store is made: it is handed the open folder, not the path
  hive::HiveStore store(opened.get(), {});
  KeyHandle key = OPEN(store, "SYSTEM\\Drv", kWrite);
  ASSERT_EQ(store.SetValue(key, "UvcFlags", registry::RegDword, kSixteen, 4), 0);
  hive_test::RecordingCalls calls;
  calls.before_final_check = [&] {  // the folder itself moved while it commits
    ASSERT_EQ(rename((scratch.path() + "/a").c_str(), (scratch.path() + "/moved").c_str()), 0);
  };
  EXPECT_EQ(store.CloseKey(key), 0);
  EXPECT_TRUE(hive_test::HiveValue(scratch.path() + "/moved/SYSTEM", "Drv", "UvcFlags"));
  EXPECT_TRUE(hive_test::ReadFileBytes(scratch.path() + "/b/SYSTEM") == b);
  EXPECT_EQ(access((scratch.path() + "/b/SYSTEM.LOG1").c_str(), F_OK), -1);
}

// Another process that had the file open for writing before the run and
// writes it meanwhile, taking no lock: its change stops the run's commit
// and stays; one that writes nothing does not stop it.
TEST_F(HiveStoreTest, AnotherWritersChangeMeanwhileStopsTheCommit) {
  {
    hive_test::HiveBuilder hive(HivePath());
    hive.AddKey("Drv");
    hive.Save();
  }
  const Bytes pristine = hive_test::ReadFileBytes(HivePath());

  for (const bool writes_meanwhile : {false, true}) {
    SCOPED_TRACE(writes_meanwhile ? "writer changes the file" : "writer stays idle");
    // Where no lease exists (FUSE, network file systems) the final check
    // alone stands between the writer and the commit.
    hive_test::RecordingCalls no_lease;
    no_lease.leases = false;
    const int writer = open(HivePath().c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    Age(HivePath());
    hive::HiveStore store(folder_.path());
    KeyHandle key = OPEN(store, "SYSTEM\\Drv", kWrite);
    ASSERT_EQ(store.SetValue(key, "UvcFlags", registry::RegDword, kSixteen, 4), 0);
    if (writes_meanwhile) {
      ASSERT_EQ(pwrite(writer, "x", 1, 4096 + 100), 1);
    }
    const Bytes seen = hive_test::ReadFileBytes(HivePath());
    EXPECT_EQ(store.CloseKey(key), writes_meanwhile ? registry::ErrorWriteFault : 0);
    close(writer);
    if (writes_meanwhile) {
      EXPECT_TRUE(hive_test::ReadFileBytes(HivePath()) == seen) << "the writer's change was lost";
    } else {
      EXPECT_TRUE(hive_test::HiveValue(HivePath(), "Drv", "UvcFlags"));
    }
    hive_test::WriteFileBytes(HivePath(), pristine);
  }
}

// A log name that leads elsewhere must not carry the run's writes there.
TEST_F(HiveStoreTest, LogThatIsALinkIsNeverWrittenThrough) {
  {
    hive_test::HiveBuilder hive(HivePath());
    hive.AddKey("Drv");
    hive.Save();
  }
  const Bytes original = hive_test::ReadFileBytes(HivePath());
  hive_test::TempFolder elsewhere;
  const std::string victim = elsewhere.path() + "/victim";
  hive_test::WriteFileBytes(victim, Bytes(100, 'v'));
  chmod(victim.c_str(), 0600);
  for (const bool hard : {false, true}) {
    SCOPED_TRACE(hard ? "hard link" : "symbolic link");
    const std::string log = folder_.path() + "/SYSTEM.LOG1";
    unlink(log.c_str());
    // A hard link needs the same file system: the victim's twin in the
    // hive's folder stands for it.
    const std::string target = hard ? folder_.path() + "/twin" : victim;
    if (hard) hive_test::WriteFileBytes(target, Bytes(100, 'v'));
    ASSERT_EQ(hard ? link(target.c_str(), log.c_str()) : symlink(target.c_str(), log.c_str()), 0);
    EXPECT_EQ(WriteOnce("SYSTEM\\Drv"), registry::ErrorWriteFault);
    EXPECT_EQ(hive_test::ReadFileBytes(target), Bytes(100, 'v'));
    EXPECT_TRUE(hive_test::ReadFileBytes(HivePath()) == original);
  }
}

TEST_F(HiveStoreTest, SomeoneElsesLockIsWaitedForBoundedly) {
  {
    hive_test::HiveBuilder hive(HivePath());
    hive.AddKey("Drv");
    hive.Save();
  }
  const int holder = open(HivePath().c_str(), O_RDONLY);
  ASSERT_EQ(flock(holder, LOCK_EX), 0);
  const auto start = std::chrono::steady_clock::now();
  hive::HiveStore store(folder_.path());
  KeyHandle key = 0;
  EXPECT_EQ(store.OpenKey("SYSTEM\\Drv", registry::KeyRead, &key), registry::ErrorAccessDenied);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(hive::kLockWaitMilliseconds));
  EXPECT_EQ(store.Refusal().fault, hive::HiveFault::Locked);
  close(holder);
  // Released: the next open goes through.
  key = OPEN(store, "SYSTEM\\Drv", registry::KeyRead);
  EXPECT_EQ(store.CloseKey(key), 0);
}

// The installation's root as Windows lays it out, with the hive below it.
TEST_F(HiveStoreTest, HibernatedInstallationIsRefused) {
  const std::string config = folder_.path() + "/windows/System32/CONFIG";
  ASSERT_EQ(system(("mkdir -p '" + config + "'").c_str()), 0);
  {
    hive_test::HiveBuilder hive(config + "/SYSTEM");
    hive.AddKey("Drv");
    hive.Save();
  }
  struct Case {
    const char* content;  // of hiberfil.sys; nullptr: none
    bool refused;
  };
  for (const Case& c : {Case{nullptr, false}, Case{"hibrXXXX", true}, Case{"HIBRxxxx", true},
                        Case{"wakeXXXX", false}, Case{"\0\0\0\0", false}}) {
    SCOPED_TRACE(c.content ? c.content : "none");
    const std::string hiberfil = folder_.path() + "/HiberFil.sys";
    unlink(hiberfil.c_str());
    if (c.content) hive_test::WriteFileBytes(hiberfil, Bytes(c.content, c.content + 4));
    hive::HiveStore store(config);
    KeyHandle key = 0;
    const auto status = store.OpenKey("SYSTEM\\Drv", registry::KeyRead, &key);
    EXPECT_EQ(status != 0, c.refused);
    if (status == 0) store.CloseKey(key);
  }
}

// Runs `body` in a child process and returns how it ended: its exit
// status, or -N for signal N.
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

TEST_F(HiveStoreTest, FailedOpenReleasesTheHiveForOtherRuns) {
  {
    hive_test::HiveBuilder hive(HivePath());
    hive.AddKey("Drv");
    hive.Save();
  }
  chmod(HivePath().c_str(), 0444);
  hive::HiveStore idle(folder_.path());  // stays alive, no key open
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
  failing_call = 0;  // the log's write
  calls_seen = 0;
  hive_test::StopCommit stop(FailAtCall);
  hive::HiveStore store(folder_.path());
  int status = -2;
  { status = ScanUsbDevices(store); }
  stop.End();
  EXPECT_EQ(status, 0);
  EXPECT_EQ(store.OpenHandles(), 0u);
  EXPECT_TRUE(hive_test::ReadFileBytes(HivePath()) == original);
}

// The file cut short or rewritten by someone who took no lock, after the
// run read it: the run's bytes are its own, so reading on can neither end
// it by a signal nor see the other's bytes, and its commit, finding the
// file changed, writes nothing over them.
TEST_F(HiveStoreTest, FileCutShortOrRewrittenAfterTheLoadNeitherEndsTheRunNorIsWrittenOver) {
  const Bytes blob(200000, 0x5B);  // pages well past any cut
  {
    hive_test::HiveBuilder hive(HivePath());
    hive.PutValue("Drv", "Blob", hive_test::kRegBinary, blob);
    hive.Save();
  }
  const Bytes pristine = hive_test::ReadFileBytes(HivePath());
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> change;
  };
  const std::vector<Case> cases = {
      {"cut to nothing", [](const std::string& path) { ASSERT_EQ(truncate(path.c_str(), 0), 0); }},
      {"cut to its header",
       [](const std::string& path) { ASSERT_EQ(truncate(path.c_str(), 4096), 0); }},
      {"rewritten whole",
       [&pristine](const std::string& path) {
         hive_test::WriteFileBytes(path, Bytes(pristine.size(), 'x'));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hive_test::WriteFileBytes(HivePath(), pristine);
    // In a child: a signal there is a failure here, not the end of the tests.
    const int status = InChild([&] {
      hive::HiveStore store(folder_.path());
      KeyHandle key = 0;
      if (store.OpenKey("SYSTEM\\Drv", kWrite | registry::KeyRead, &key) != 0) _exit(10);
      c.change(HivePath());
      Bytes got(blob.size());
      std::uint32_t size = static_cast<std::uint32_t>(got.size());
      const registry::Status queried = store.QueryValue(key, "Blob", got.data(), &size, nullptr);
      if (queried != 0) _exit(30 + static_cast<int>(queried));
      if (got != blob) _exit(11);
      if (store.SetValue(key, "UvcFlags", registry::RegDword, kSixteen, 4) != 0) _exit(12);
      if (store.CloseKey(key) != registry::ErrorWriteFault) _exit(13);
      _exit(0);
    });
    EXPECT_EQ(status, 0);
    // What the other left, and nothing of the run's.
    const std::string expected = folder_.path() + "/expected";
    hive_test::WriteFileBytes(expected, pristine);
    c.change(expected);
    EXPECT_TRUE(hive_test::ReadFileBytes(HivePath()) == hive_test::ReadFileBytes(expected));
    unlink((folder_.path() + "/expected").c_str());
    EXPECT_EQ(access((folder_.path() + "/SYSTEM.LOG1").c_str(), F_OK), -1);
  }
}

// Why a hive was refused, told apart through the store: the cause, where a
// damaged hive is damaged, and the registry code the open fails with.
struct CauseCase {
  const char* name;
  // Prepares the folder (holding a sound SYSTEM) and returns the path to
  // give the store.
  std::function<std::string(const std::string& folder, Bytes& hive)> prepare;
  hive::HiveFault fault;
  registry::Status status;
  std::uint64_t offset = 0;  // where a damaged hive is damaged, in the file
};

// The file offset of the cell of the key named `name` (one byte per
// character, unique in the hive).
std::size_t KeyCellOf(const Bytes& bytes, const std::string& name) {
  const auto at = std::search(bytes.begin(), bytes.end(), name.begin(), name.end());
  const std::string nk = "nk";
  return static_cast<std::size_t>(std::find_end(bytes.begin(), at, nk.begin(), nk.end()) -
                                  bytes.begin()) -
         4;
}

TEST_F(HiveStoreTest, CausesOfARefusalAreToldApart) {
  {
    hive_test::HiveBuilder hive(HivePath());
    hive.AddKey("Drv");
    hive.Save();
  }
  const Bytes sound = hive_test::ReadFileBytes(HivePath());
  const auto put = [](const std::string& folder, const Bytes& bytes) {
    hive_test::WriteFileBytes(folder + "/SYSTEM", bytes);
    return folder;
  };
  const auto seal = [](Bytes bytes) {
    hive_test::SealBaseBlock(&bytes);
    return bytes;
  };
  using registry::ErrorAccessDenied, registry::ErrorBadDatabase, registry::ErrorFileNotFound;
  const std::vector<CauseCase> cases = {
      {"no folder", [](const std::string& f, Bytes&) { return f + "/nowhere"; },
       hive::HiveFault::NoFolder, ErrorFileNotFound},
      {"no hive", [](const std::string& f, Bytes&) { return f; }, hive::HiveFault::NoHive,
       ErrorFileNotFound},
      {"two names",
       [&](const std::string& f, Bytes& b) {
         put(f, b);
         hive_test::WriteFileBytes(f + "/system", b);
         return f;
       },
       hive::HiveFault::Ambiguous, ErrorFileNotFound},
      {"a folder",
       [](const std::string& f, Bytes&) {
         mkdir((f + "/SYSTEM").c_str(), 0755);
         return f;
       },
       hive::HiveFault::NotRegular, ErrorBadDatabase},
      {"a link",
       [&](const std::string& f, Bytes& b) {
         hive_test::WriteFileBytes(f + "/real", b);
         symlink("real", (f + "/SYSTEM").c_str());
         return f;
       },
       hive::HiveFault::NotRegular, ErrorBadDatabase},
      {"hibernated",
       [&](const std::string& f, Bytes& b) {
         const std::string config = f + "/WINDOWS/system32/Config";
         EXPECT_EQ(system(("mkdir -p '" + config + "'").c_str()), 0);
         hive_test::WriteFileBytes(f + "/hiberfil.sys", Bytes{'h', 'i', 'b', 'r'});
         return put(config, b);
       },
       hive::HiveFault::Hibernated, ErrorAccessDenied},
      {"too short",
       [&](const std::string& f, Bytes& b) { return put(f, Bytes(b.begin(), b.begin() + 100)); },
       hive::HiveFault::NotAHive, ErrorBadDatabase},
      {"no signature",
       [&](const std::string& f, Bytes& b) {
         b[0] = 'x';
         return put(f, seal(b));
       },
       hive::HiveFault::NotAHive, ErrorBadDatabase},
      {"nothing but text",
       [&](const std::string& f, Bytes& b) { return put(f, Bytes(b.size(), 'x')); },
       hive::HiveFault::NotAHive, ErrorBadDatabase},
      {"bin damaged",
       [&](const std::string& f, Bytes& b) {
         b[4096] = 'X';
         return put(f, b);
       },
       hive::HiveFault::Damaged, ErrorBadDatabase, 4096},
      {"key damaged",
       [&](const std::string& f, Bytes& b) {
         b[KeyCellOf(b, "Drv") + 4] = 'x';
         return put(f, b);
       },
       hive::HiveFault::Damaged, ErrorBadDatabase, KeyCellOf(sound, "Drv")},
      {"dirty, no logs",
       [&](const std::string& f, Bytes& b) {
         b[hive_test::kSecondarySequenceOffset] ^= 1;
         return put(f, seal(b));
       },
       hive::HiveFault::Unrecoverable, ErrorBadDatabase},
  };
  for (const CauseCase& c : cases) {
    SCOPED_TRACE(c.name);
    hive_test::TempFolder folder;
    Bytes bytes = sound;
    const std::string path = c.prepare(folder.path(), bytes);
    hive::HiveStore store(path);
    KeyHandle key = 0;
    EXPECT_EQ(store.OpenKey("SYSTEM\\Drv", registry::KeyRead, &key), c.status);
    EXPECT_EQ(store.Refusal().fault, c.fault) << hive::Describe(store.Refusal());
    EXPECT_EQ(store.Refusal().offset, c.offset);
  }
  // A sound hive is refused for nothing.
  hive::HiveStore store(folder_.path());
  KeyHandle key = OPEN(store, "SYSTEM\\Drv", registry::KeyRead);
  EXPECT_EQ(store.CloseKey(key), 0);
  EXPECT_FALSE(store.Refusal());
}

// Memory that runs out while the hive is read: the cause is told, and the
// store throws for the run to end (with its own status, by the silent end).
TEST_F(HiveStoreTest, MemoryRunningOutWhileReadingIsToldAndEndsTheRun) {
  {
    hive_test::HiveBuilder hive(HivePath());
    hive.PutValue("Drv", "Blob", hive_test::kRegBinary, Bytes(900000, 1));
    hive.PutValue("Drv", "Blob2", hive_test::kRegBinary, Bytes(900000, 2));
    hive.Save();
  }
  const Bytes pristine = hive_test::ReadFileBytes(HivePath());
  EXPECT_EQ(InChild([this] {
              hive::HiveStore store(folder_.path());
              // Room for small allocations from memory already taken, none
              // for the hive's image.
              rlimit limit{};
              long pages = 0;
              if (FILE* statm = fopen("/proc/self/statm", "r")) {
                if (fscanf(statm, "%ld", &pages) != 1) pages = 0;
                fclose(statm);
              }
              limit.rlim_cur = limit.rlim_max =
                  static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) +
                  (512 << 10);
              if (pages == 0 || setrlimit(RLIMIT_AS, &limit) != 0) _exit(20);
              KeyHandle key = 0;
              try {
                store.OpenKey("SYSTEM\\Drv", kWrite, &key);
              } catch (const std::bad_alloc&) {
                _exit(store.Refusal().fault == hive::HiveFault::OutOfMemory ? 0 : 21);
              }
              _exit(22);
            }),
            0);
  EXPECT_TRUE(hive_test::ReadFileBytes(HivePath()) == pristine);
}

// A read-only store opens nothing for writing and makes nothing, even for a
// dirty hive its logs recover: every file, and the folder's listing, stay
// as they were. (A store that may write probes the file for writing; the
// watch must see that, or it proves nothing.)
TEST_F(HiveStoreTest, ReadOnlyStoreOpensNothingForWritingAndChangesNothing) {
  {
    hive_test::HiveBuilder hive(HivePath());
    hive.PutDword("Drv", "Value", 7);
    hive.Save();
  }
  const Bytes clean = hive_test::ReadFileBytes(HivePath());
  for (const bool read_only : {true, false}) {
    SCOPED_TRACE(read_only ? "read-only" : "may write");
    hive_test::WriteFileBytes(HivePath(), clean);
    const std::vector<std::string> names = folder_.Entries();
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, folder_.path().c_str(),
                                IN_CLOSE_WRITE | IN_MODIFY | IN_CREATE | IN_DELETE | IN_ATTRIB |
                                    IN_MOVED_FROM | IN_MOVED_TO),
              0);
    {
      hive::HiveStore store(folder_.path(), {.read_only = read_only});
      KeyHandle key = OPEN(store, "SYSTEM\\Drv", registry::KeyRead);
      Bytes got;
      EXPECT_EQ(Query(store, key, "Value", 4, &got), 0);
      KeyHandle writing = 0;
      const registry::Status opened = store.OpenKey("SYSTEM\\Drv", kWrite, &writing);
      EXPECT_EQ(opened, read_only ? registry::ErrorAccessDenied : registry::ErrorSuccess);
      if (opened == 0) store.CloseKey(writing);
      EXPECT_EQ(store.CloseKey(key), 0);
    }
    char events[4096];
    const ssize_t got = read(watch, events, sizeof events);
    close(watch);
    EXPECT_EQ(got > 0, !read_only) << "what the watch saw";
    EXPECT_EQ(folder_.Entries(), names);
    EXPECT_TRUE(hive_test::ReadFileBytes(HivePath()) == clean);
  }
}

}  // namespace
