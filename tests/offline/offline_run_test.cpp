// The offline tool run as a process over hive files: what it changes in a
// hive, and that everything it must refuse leaves the file as it was.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "hive/format.h"
#include "tests/offline/support/empty_hive.h"
#include "tests/offline/support/exit_statuses.h"
#include "tests/offline/support/hive_builder.h"
#include "tests/offline/support/run_program.h"
#include "tests/offline/support/temp_folder.h"

namespace {

using hive_test::Bytes;
using hive_test::HiveBuilder;
using hive_test::RunOptions;

const std::string kUsb = "ControlSet001\\Enum\\USB";
const std::string kClass = "ControlSet001\\Control\\Class";
using namespace hive_test::exit_statuses;

// A run that fails: nothing on standard output, and one line on standard
// error, "uvcflags: <folder>: <cause>".
struct FailedRun {
  int status;
  std::string line;  // the one line, without "uvcflags: <shown>: "
};

// The run's status and its line, checked for form; nullopt when the tool
// could not be started as asked.
std::optional<FailedRun> RunFailing(const RunOptions& options, const std::string& prefix,
                                    long lines = 1) {
  const hive_test::ProgramRun run = hive_test::RunProgram(UVCFLAGS_EXE, options);
  if (run.status == hive_test::kCannotRun) return std::nullopt;
  EXPECT_EQ(run.output, "") << "written to standard output";
  EXPECT_TRUE(run.errors.starts_with(prefix)) << run.errors;
  EXPECT_EQ(std::count(run.errors.begin(), run.errors.end(), '\n'), lines) << run.errors;
  const std::size_t start = run.errors.starts_with(prefix) ? prefix.size() : 0;
  return FailedRun{run.status, run.errors.substr(start, run.errors.find('\n') - start)};
}

// Every file of a folder with its bytes and modification time: equal before
// and after a run that must not have written anything.
struct FolderState {
  std::vector<std::string> names;
  std::vector<Bytes> contents;
  std::vector<timespec> mtimes;
};

FolderState Capture(const hive_test::TempFolder& folder) {
  FolderState state;
  for (const std::string& name : folder.Entries()) {
    const std::string path = folder.path() + "/" + name;
    struct stat st {};
    lstat(path.c_str(), &st);
    state.names.push_back(name);
    Bytes contents;
    try {
      if (S_ISREG(st.st_mode)) contents = hive_test::ReadFileBytes(path);
    } catch (const std::runtime_error&) {
      // Unreadable to the tests too: its modification time still shows a rewrite.
    }
    state.contents.push_back(std::move(contents));
    state.mtimes.push_back(st.st_mtim);
  }
  return state;
}

void ExpectUnchanged(const FolderState& before, const FolderState& after, const char* file,
                     int line) {
  SCOPED_TRACE(testing::Message() << "checked from " << file << ":" << line);
  ASSERT_EQ(after.names, before.names) << "files appeared or vanished";
  for (std::size_t i = 0; i < before.names.size(); ++i) {
    EXPECT_TRUE(after.contents[i] == before.contents[i]) << before.names[i] << " changed";
    EXPECT_EQ(after.mtimes[i].tv_sec, before.mtimes[i].tv_sec) << before.names[i] << " rewritten";
    EXPECT_EQ(after.mtimes[i].tv_nsec, before.mtimes[i].tv_nsec) << before.names[i] << " rewritten";
  }
}
#define EXPECT_UNCHANGED(before, after) ExpectUnchanged((before), (after), __FILE__, __LINE__)

// Sets a file's modification time well into the past, so that a rewrite
// shows even within the same clock tick.
void Age(const std::string& path) {
  const timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), old, 0), 0) << path;
}

// The tool is silent when it succeeds: nothing on either stream.
int RunTool(const RunOptions& options) {
  const hive_test::ProgramRun run = hive_test::RunProgram(UVCFLAGS_EXE, options);
  EXPECT_EQ(run.output, "") << "written to standard output";
  EXPECT_EQ(run.errors, "") << "written to standard error";
  return run.status;
}

// A camera instance: Class and Driver strings, and the driver key.
void AddCamera(HiveBuilder& hive, const std::string& device, const std::string& instance,
               const std::string& driver) {
  const std::string key = kUsb + "\\" + device + "\\" + instance;
  hive.PutString(key, "Class", "Image").PutString(key, "Driver", driver);
  hive.PutString(kClass + "\\" + driver, "DriverDesc", "Camera " + instance);
}

// The Wine test's table, as a hive: which instances qualify and which
// driver keys they name.
void BuildCaseTable(HiveBuilder& hive) {
  const std::string cam = "{6bdd1fc6-810f-11d0-bec7-08002be2092f}";
  hive.PutString(kClass + "\\" + cam, "Class", "Image");  // the class root itself
  AddCamera(hive, "VID_04F2&PID_B001", "1", cam + "\\0000");
  AddCamera(hive, "vid_04f2&pid_b002", "1", cam + "\\0001");
  AddCamera(hive, "VID_04F2", "1", cam + "\\0002");
  AddCamera(hive, "VID_04F", "1", cam + "\\0003");
  AddCamera(hive, "XVID_04F2&PID_0001", "1", cam + "\\0004");
  AddCamera(hive, "VID_046D&PID_0825", "1", cam + "\\0005");

  const std::string dev = kUsb + "\\VID_04F2&PID_C000";
  struct ClassCase {
    const char* instance;
    std::uint32_t type;
    Bytes data;
    const char* driver;
  };
  const std::vector<ClassCase> classes = {
      {"a", hive_test::kRegSz, hive_test::Utf16z("IMAGES"), "\\0006"},
      {"b", hive_test::kRegSz, hive_test::Utf16z("Imag"), "\\0007"},
      {"c", hive_test::kRegSz, hive_test::Utf16z("Image "), "\\0008"},
      {"d", hive_test::kRegSz, hive_test::Utf16z(""), "\\0009"},
      {"e", hive_test::kRegMultiSz, hive_test::Utf16(std::string("Image\0Camera\0\0", 14)),
       "\\0010"},
      // Text up to the first NUL is "Image", but the whole value, converted,
      // is over 4096 bytes: it does not fit the buffer and counts as missing.
      {"f", hive_test::kRegSz,
       hive_test::Utf16z("Image" + std::string(1, '\0') + std::string(4100, 'x')), "\\0011"},
      {"g", hive_test::kRegBinary, Bytes{'I', 'm', 'a', 'g', 'e', 0}, "\\0015"},
      {"h", hive_test::kRegBinary, hive_test::Utf16z("Image"), "\\0016"},
      {"i", hive_test::kRegExpandSz, hive_test::Utf16z("image"), "\\0017"},
  };
  for (const ClassCase& c : classes) {
    const std::string key = dev + "\\" + c.instance;
    hive.PutValue(key, "Class", c.type, c.data).PutString(key, "Driver", cam + c.driver);
    hive.AddKey(kClass + "\\" + cam + c.driver);
  }

  hive.PutString(dev + "\\j", "Class", "Image");  // no Driver at all
  hive.PutString(dev + "\\k", "Class", "Image").PutString(dev + "\\k", "Driver", cam + "\\9999");
  hive.PutString(dev + "\\l", "Class", "Image").PutString(dev + "\\l", "Driver", "");
  // Driver values that name no key below a class: passed over, whatever key
  // they would reach (the class key and 0019 to 0021 exist).
  const std::pair<const char*, std::string> no_key[] = {{"r", "\\"},
                                                        {"s", cam},
                                                        {"t", cam + "\\"},
                                                        {"u", "\\" + cam + "\\0019"},
                                                        {"v", cam + "\\\\0020"},
                                                        {"w", cam + "\\0021\\"}};
  for (const auto& [instance, driver] : no_key) {
    hive.PutString(dev + "\\" + instance, "Class", "Image")
        .PutString(dev + "\\" + instance, "Driver", driver);
  }
  for (const char* key : {"\\0019", "\\0020", "\\0021"}) hive.AddKey(kClass + "\\" + cam + key);
  AddCamera(hive, "VID_04F2&PID_C000", "m", cam + "\\0012");
  hive.PutString(kClass + "\\" + cam + "\\0012", "UvcFlags", "17");
  AddCamera(hive, "VID_04F2&PID_C000", "n", cam + "\\0013");
  hive.PutDword(kClass + "\\" + cam + "\\0013", "uvcflags", 17);
  AddCamera(hive, "VID_04F2&PID_C000", "o", cam + "\\0014");
  AddCamera(hive, "VID_04F2&PID_C000", "p", cam + "\\0014");  // the same driver twice
  // The driver reference in other case than the key.
  hive.PutString(dev + "\\q", "Class", "Image")
      .PutString(dev + "\\q", "Driver", "{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}\\0018");
  hive.AddKey(kClass + "\\" + cam + "\\0018");

  // Names beyond ASCII: stored in one byte per character (é, ü) and in
  // UTF-16 (Ł, which Windows-1252 lacks: it reaches the program as '?' and
  // its key cannot be opened by that name, as on Windows).
  AddCamera(hive, "vid_04f2&pid_00\xc3\xa9\x31", "0000", "{cam-\xc3\xbc}\\0000");
  AddCamera(hive, "VID_04F2&PID_\xc5\x81\x30\x30\x31", "0000", "{cam}\\0001");
}

TEST(OfflineRun, SetsTheFlagInExactlyTheQualifyingDriverKeys) {
  hive_test::TempFolder folder;
  const std::string hive_path = folder.path() + "/SYSTEM";
  {
    HiveBuilder hive(hive_path);
    BuildCaseTable(hive);
    hive.Save();
  }
  const hive_test::HiveDump before = hive_test::DumpHive(hive_path);

  ASSERT_EQ(RunTool({.hive_dir = folder.path()}), 0);

  hive_test::HiveDump expected = before;
  const std::string cam = kClass + "\\{6bdd1fc6-810f-11d0-bec7-08002be2092f}";
  for (const char* driver : {"\\0000", "\\0001", "\\0002", "\\0010", "\\0012", "\\0013", "\\0014",
                             "\\0015", "\\0017", "\\0018"}) {
    hive_test::PutDumpedValue(&expected, cam + driver, "UvcFlags", hive_test::kRegDword,
                              hive_test::Dword(16));
  }
  hive_test::PutDumpedValue(&expected, kClass + "\\{cam-\xc3\xbc}\\0000", "UvcFlags",
                            hive_test::kRegDword, hive_test::Dword(16));
  EXPECT_EQ(hive_test::ToText(hive_test::DumpHive(hive_path)), hive_test::ToText(expected));
  // The log the change went through first stays, as Windows leaves its own.
  EXPECT_EQ(folder.Entries(), (std::vector<std::string>{"SYSTEM", "SYSTEM.LOG1"}));
}

TEST(OfflineRun, RunThatWritesNothingLeavesTheFileUntouched) {
  hive_test::TempFolder folder;
  const std::string hive_path = folder.path() + "/SYSTEM";
  {
    HiveBuilder hive(hive_path);
    AddCamera(hive, "VID_046D&PID_0825", "1", "{cam}\\0000");  // another vendor only
    hive.Save();
  }
  Age(hive_path);
  const FolderState before = Capture(folder);
  EXPECT_EQ(RunTool({.hive_dir = folder.path()}), 0);
  EXPECT_UNCHANGED(before, Capture(folder));
}

TEST(OfflineRun, SecondRunLeavesTheFileByteForByte) {
  hive_test::TempFolder folder;
  const std::string hive_path = folder.path() + "/SYSTEM";
  {
    HiveBuilder hive(hive_path);
    BuildCaseTable(hive);
    hive.Save();
  }
  ASSERT_EQ(RunTool({.hive_dir = folder.path()}), 0);
  Age(hive_path);
  Age(folder.path() + "/SYSTEM.LOG1");
  const FolderState before = Capture(folder);
  EXPECT_EQ(RunTool({.hive_dir = folder.path()}), 0);
  EXPECT_UNCHANGED(before, Capture(folder));
}

// Started with its standard streams closed, the tool's first files would
// take their numbers; and libhivex, were it still in use, would print its
// debugging text into one of them.
TEST(OfflineRun, ClosedStandardStreamsLeaveNothingStrayInTheHive) {
  hive_test::TempFolder folder;
  const std::string hive_path = folder.path() + "/SYSTEM";
  {
    HiveBuilder hive(hive_path);
    AddCamera(hive, "VID_04F2&PID_B001", "1", "{cam}\\0000");
    hive.Save();
  }
  hive_test::HiveDump expected = hive_test::DumpHive(hive_path);
  hive_test::PutDumpedValue(&expected, kClass + "\\{cam}\\0000", "UvcFlags", hive_test::kRegDword,
                            hive_test::Dword(16));
  const hive_test::ProgramRun run =
      hive_test::RunProgram(UVCFLAGS_EXE, {.hive_dir = folder.path(),
                                           .environment = {"HIVEX_DEBUG=1"},
                                           .standard_streams_closed = true});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(hive_test::ToText(hive_test::DumpHive(hive_path)), hive_test::ToText(expected));
  const Bytes bytes = hive_test::ReadFileBytes(hive_path);
  for (const std::string stray : {"hivex", "debug", "uvcflags"}) {
    EXPECT_EQ(std::search(bytes.begin(), bytes.end(), stray.begin(), stray.end()), bytes.end())
        << stray;
  }
}

// Hive folders that cannot be written, or whose write fails on the way:
// the run says why, ends with kNotSaved, and the file is as it was, with
// nothing left beside it.
struct UnwritableCase {
  const char* name;
  mode_t file_mode;
  mode_t folder_mode;
  RunOptions options;
  const char* cause;          // words the line must hold
  bool engine_cause = false;  // told only by the engine's own causes
};

void PrintTo(const UnwritableCase& c, std::ostream* out) {
  *out << c.name;
}

class OfflineRunUnwritable : public testing::TestWithParam<UnwritableCase> {
 protected:
  // Runs on a hive with one camera as the case asks; the run's status and
  // line, the folder checked unchanged.
  std::optional<FailedRun> RunOnUnwritable() {
    const UnwritableCase& c = GetParam();
    const std::string hive_path = folder_.path() + "/SYSTEM";
    {
      HiveBuilder hive(hive_path);
      AddCamera(hive, "VID_04F2&PID_B001", "1", "{cam}\\0000");
      hive.Save();
    }
    Age(hive_path);
    EXPECT_EQ(chmod(hive_path.c_str(), c.file_mode), 0);
    EXPECT_EQ(chmod(folder_.path().c_str(), c.folder_mode), 0);
    const FolderState before = Capture(folder_);

    RunOptions options = c.options;
    options.arguments = {folder_.path()};
    const std::optional<FailedRun> run = RunFailing(options, "uvcflags: " + folder_.path() + ": ");
    if (run) EXPECT_UNCHANGED(before, Capture(folder_));
    return run;
  }

  hive_test::TempFolder folder_;
};

TEST_P(OfflineRunUnwritable, WriteFailsWithItsLineAndTheFileStays) {
  const std::optional<FailedRun> run = RunOnUnwritable();
  if (!run) GTEST_SKIP() << "cannot run the tool as asked here";
  EXPECT_EQ(run->status, kNotSaved) << run->line;
  EXPECT_NE(run->line.find("not "), std::string::npos) << run->line;
}

TEST_P(OfflineRunUnwritable, LineNamesTheCause) {
  const std::optional<FailedRun> run = RunOnUnwritable();
  if (!run) GTEST_SKIP() << "cannot run the tool as asked here";
  EXPECT_NE(run->line.find(GetParam().cause), std::string::npos) << run->line;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OfflineRunUnwritable,
    testing::Values(
        UnwritableCase{"ReadOnlyFile", 0444, 0755, {}, "the hive file is read-only"},
        UnwritableCase{"ReadOnlyFolder", 0644, 0555, {}, "the folder is read-only"},
        UnwritableCase{
            "ReadOnlyFolderUnprivileged", 0644, 0555, {.unprivileged = true}, "read-only"},
        UnwritableCase{
            "HiveOfAnotherUser", 0644, 0755, {.unprivileged = true}, "permission denied"},
        // Too small for the log the change goes to first: its write fails
        // part way, as on a full disk, before the hive is touched.
        UnwritableCase{"DiskFull", 0644, 0755, {.file_size_limit = 4000}, "no space", true}),
    [](const testing::TestParamInfo<UnwritableCase>& case_info) { return case_info.param.name; });

// Everything the run must refuse: it says why on one line, ends with the
// cause's status, and the folder is as it was.
struct RefusalCase {
  const char* name;
  // Prepares `folder` and returns the value for UVCFLAGS_HIVE_DIR (nullopt:
  // unset).
  std::function<std::optional<std::string>(const std::string& folder)> prepare;
  int status;
  const char* cause;  // words the line must hold
  bool unprivileged = false;
  bool engine_cause = false;  // status and cause told only by the engine's own causes
};

// A valid hive with a camera the run would otherwise set the flag for.
Bytes CameraHive(const std::string& folder) {
  const std::string path = folder + "/camera.hive";
  {
    HiveBuilder hive(path);
    AddCamera(hive, "VID_04F2&PID_B001", "1", "{cam}\\0000");
    hive.Save();
  }
  Bytes bytes = hive_test::ReadFileBytes(path);
  std::remove(path.c_str());
  return bytes;
}

// Puts `bytes` as SYSTEM in `folder`, changed by `damage` first.
std::optional<std::string> PutSystem(const std::string& folder, Bytes bytes,
                                     const std::function<void(Bytes&)>& damage) {
  damage(bytes);
  hive_test::WriteFileBytes(folder + "/SYSTEM", bytes);
  return folder;
}

// Damages the cell signature `signature` ("nk", "vk", "lf", "lh") of the
// cell that holds `marker` (a name in the hive, one byte per character).
void DamageCellOf(Bytes& bytes, const std::string& signature, const std::string& marker) {
  const auto at = std::search(bytes.begin(), bytes.end(), marker.begin(), marker.end());
  ASSERT_NE(at, bytes.end()) << marker;
  auto cell = std::find_end(bytes.begin(), at, signature.begin(), signature.end());
  ASSERT_NE(cell, at) << signature;
  cell[0] = 'x';
  cell[1] = 'x';
}

// Makes the key named `to` take over the subkey list of the key named
// `from` (both names unique in the hive, one byte per character).
void ShareSubkeysOf(Bytes& bytes, const std::string& from, const std::string& to) {
  const auto key_of = [&bytes](const std::string& name) {
    const auto at = std::search(bytes.begin(), bytes.end(), name.begin(), name.end());
    const std::string nk = "nk";
    return std::find_end(bytes.begin(), at, nk.begin(), nk.end());
  };
  const auto source = key_of(from);
  const auto target = key_of(to);
  ASSERT_NE(source, bytes.end());
  ASSERT_NE(target, bytes.end());
  std::copy(source + 20, source + 24, target + 20);  // number of subkeys
  std::copy(source + 28, source + 32, target + 28);  // subkeys list offset
}

std::vector<RefusalCase> RefusalCases() {
  using Damage = std::function<void(Bytes&)>;
  auto damaged = [](Damage damage) {
    return [damage](const std::string& folder) {
      return PutSystem(folder, CameraHive(folder), damage);
    };
  };
  auto seal = [](Bytes& b) { hive_test::SealBaseBlock(&b); };
  return {
      {"VariableUnset",
       [](const std::string& folder) -> std::optional<std::string> {
         PutSystem(folder, CameraHive(folder), [](Bytes&) {});
         return std::nullopt;
       },
       kUsage, "no target", false},
      {"VariableEmpty",
       [](const std::string& folder) -> std::optional<std::string> {
         PutSystem(folder, CameraHive(folder), [](Bytes&) {});
         return std::string();
       },
       kUsage, "no target", false},
      {"FolderMissing",
       [](const std::string& folder) -> std::optional<std::string> {
         PutSystem(folder, CameraHive(folder), [](Bytes&) {});
         return folder + "/nowhere";
       },
       kNoTarget, "no such folder", false},
      {"VariableNamesAFile",
       [](const std::string& folder) -> std::optional<std::string> {
         PutSystem(folder, CameraHive(folder), [](Bytes&) {});
         hive_test::WriteFileBytes(folder + "/notes.txt", Bytes(100, 'x'));
         return folder + "/notes.txt";
       },
       kNoTarget, "not a folder", false},
      {"VariableNamesAnotherHive",
       [](const std::string& folder) -> std::optional<std::string> {
         PutSystem(folder, CameraHive(folder), [](Bytes&) {});
         hive_test::WriteFileBytes(folder + "/SOFTWARE", CameraHive(folder));
         return folder + "/SOFTWARE";
       },
       kNoTarget, "a registry hive, but not one named SYSTEM", false},
      {"HiveMissing",
       [](const std::string& folder) -> std::optional<std::string> {
         hive_test::WriteFileBytes(folder + "/SOFTWARE", CameraHive(folder));
         return folder;
       },
       kNoTarget, "no SYSTEM hive", false},
      {"HiveIsAFolder",
       [](const std::string& folder) -> std::optional<std::string> {
         mkdir((folder + "/SYSTEM").c_str(), 0755);
         return folder;
       },
       kNoTarget, "not a regular file", false, true},
      {"HiveIsALink",
       [](const std::string& folder) -> std::optional<std::string> {
         hive_test::WriteFileBytes(folder + "/real", CameraHive(folder));
         symlink("real", (folder + "/SYSTEM").c_str());
         return folder;
       },
       kNoTarget, "not a regular file", false, true},
      {"TwoFilesNameTheHive",
       [](const std::string& folder) -> std::optional<std::string> {
         hive_test::WriteFileBytes(folder + "/system", CameraHive(folder));
         return PutSystem(folder, CameraHive(folder), [](Bytes&) {});
       },
       kNoTarget, "more than one", false, true},
      {"HiveUnreadable",
       [](const std::string& folder) -> std::optional<std::string> {
         PutSystem(folder, CameraHive(folder), [](Bytes&) {});
         chmod((folder + "/SYSTEM").c_str(), 0);
         chmod(folder.c_str(), 0755);
         return folder;
       },
       kNoTarget, "permission denied", true},
      {"EmptyFile", damaged([](Bytes& b) { b.clear(); }), kRefused, "not a registry hive", false,
       true},
      {"NotAHive", damaged([](Bytes& b) { std::fill(b.begin(), b.end(), 'x'); }), kRefused,
       "not a registry hive", false, true},
      {"WrongSignature", damaged([seal](Bytes& b) { b[0] = 'R', seal(b); }), kRefused,
       "not a registry hive", false, true},
      {"BadChecksum", damaged([](Bytes& b) { b[0x30] ^= 1; }), kRefused, "logs cannot recover",
       false, true},
      {"LogFileNotHive", damaged([seal](Bytes& b) { b[0x1C] = 1, seal(b); }), kRefused,
       "not a registry hive", false, true},
      {"Dirty", damaged([seal](Bytes& b) {
         b[hive_test::kSecondarySequenceOffset] ^= 1;
         seal(b);
       }),
       kRefused, "logs cannot recover", false, true},
      {"TruncatedInsideABin", damaged([](Bytes& b) { b.resize(b.size() - 100); }), kRefused,
       "damaged", false},
      {"TruncatedAtABin", damaged([](Bytes& b) { b.resize(b.size() - 4096); }), kRefused, "damaged",
       false},
      {"BinDamaged", damaged([](Bytes& b) { b[hive_test::kBaseBlockSize] = 'X'; }), kRefused,
       "damaged", false},
      {"KeyCellDamaged", damaged([](Bytes& b) { DamageCellOf(b, "nk", "0000"); }), kRefused,
       "damaged", false},
      // One subkey list (and the key in it) referenced from two keys: a
      // write through either would free what the other still uses.
      {"CrossLinkedSubkeyList",
       damaged([](Bytes& b) { ShareSubkeysOf(b, "VID_04F2&PID_B001", "0000"); }), kRefused,
       "damaged", false},
      {"Hibernated",
       [](const std::string& folder) -> std::optional<std::string> {
         const std::string config = folder + "/Windows/System32/config";
         if (system(("mkdir -p '" + config + "'").c_str()) != 0) return std::nullopt;
         PutSystem(config, CameraHive(folder), [](Bytes&) {});
         hive_test::WriteFileBytes(folder + "/hiberfil.sys", Bytes{'H', 'I', 'B', 'R', 0, 0});
         return config;
       },
       kHibernated, "hibernated", false},
      {"NoUsbKey",
       [](const std::string& folder) -> std::optional<std::string> {
         HiveBuilder hive(folder + "/SYSTEM");
         hive.PutString(kClass + "\\{cam}\\0000", "DriverDesc", "Camera");
         hive.Save();
         return folder;
       },
       kNoUsbKey, "ControlSet001\\Enum\\USB"},
      {"ValueCellDamaged", damaged([](Bytes& b) { DamageCellOf(b, "vk", "DriverDesc"); }), kRefused,
       "damaged", false},
  };
}

void PrintTo(const RefusalCase& c, std::ostream* out) {
  *out << c.name;
}

class OfflineRunRefusal : public testing::TestWithParam<RefusalCase> {};

TEST_P(OfflineRunRefusal, RunSaysWhyAndChangesNothing) {
  const RefusalCase& c = GetParam();
  hive_test::TempFolder folder;
  const std::optional<std::string> hive_dir = c.prepare(folder.path());
  if (HasFatalFailure()) return;
  const FolderState before = Capture(folder);

  const std::string prefix =
      c.status == kUsage ? std::string("uvcflags: ") : "uvcflags: " + hive_dir.value_or("") + ": ";
  const std::optional<FailedRun> run =
      RunFailing({.hive_dir = hive_dir, .unprivileged = c.unprivileged}, prefix,
                 c.status == kUsage ? 2 : 1);  // a usage error adds where help is
  if (!run) GTEST_SKIP() << "cannot run the tool as asked here";
  EXPECT_UNCHANGED(before, Capture(folder));
  EXPECT_EQ(run->status, c.status) << run->line;
  EXPECT_NE(run->line.find(c.cause), std::string::npos) << "line: " << run->line;
  // The cause said once: no system error text repeating it.
  for (const char* again : {"(Permission denied)", "(No such file or directory)"}) {
    EXPECT_EQ(run->line.find(again), std::string::npos) << "line: " << run->line;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, OfflineRunRefusal, testing::ValuesIn(RefusalCases()),
                         [](const testing::TestParamInfo<RefusalCase>& case_info) {
                           return std::string(case_info.param.name);
                         });

// A hibernated installation is refused however its config folder is
// spelled: the run decides from the folder it opened, not from the text.
// Every file stays byte for byte, and nothing appears beside the hive.
TEST(OfflineRun, HibernatedInstallationIsRefusedWhateverTheFoldersSpelling) {
  hive_test::TempFolder folder;
  const std::string root = folder.path() + "/root";
  const std::string config = root + "/Windows/System32/config";
  ASSERT_EQ(system(("mkdir -p '" + config + "'").c_str()), 0);
  PutSystem(config, CameraHive(folder.path()), [](Bytes&) {});
  hive_test::WriteFileBytes(root + "/HIBERFIL.SYS", Bytes{'h', 'i', 'b', 'r', 0, 0});
  ASSERT_EQ(symlink(config.c_str(), (folder.path() + "/link").c_str()), 0);
  Age(config + "/SYSTEM");
  const Bytes hive = hive_test::ReadFileBytes(config + "/SYSTEM");
  struct Spelling {
    const char* name;
    std::string working_directory;
    std::string hive_dir;
  };
  const std::vector<Spelling> spellings = {
      {"as it is", folder.path(), config},
      {"dot, run inside it", config, "."},
      {"relative", root + "/Windows/System32", "config"},
      {"through a link", folder.path(), folder.path() + "/link"},
      {"with dot-dots", folder.path(), config + "/../../System32/./config"},
      {"with a trailing dot", folder.path(), config + "/."},
  };
  for (const Spelling& spelling : spellings) {
    SCOPED_TRACE(spelling.name);
    const std::optional<FailedRun> run =
        RunFailing({.hive_dir = spelling.hive_dir, .working_directory = spelling.working_directory},
                   "uvcflags: " + spelling.hive_dir + ": ");
    ASSERT_TRUE(run);
    EXPECT_EQ(run->status, kHibernated);
    EXPECT_NE(run->line.find("hibernated"), std::string::npos) << run->line;
    EXPECT_TRUE(hive_test::ReadFileBytes(config + "/SYSTEM") == hive);
    struct stat st {};
    stat((config + "/SYSTEM").c_str(), &st);
    EXPECT_EQ(st.st_mtim.tv_sec, 1000000000) << "rewritten";
    EXPECT_EQ(access((config + "/SYSTEM.LOG1").c_str(), F_OK), -1);
  }
  // Awake, the same folder is written: the refusal came from hiberfil.sys.
  hive_test::WriteFileBytes(root + "/HIBERFIL.SYS", Bytes(6, 0));
  EXPECT_EQ(RunTool({.hive_dir = ".", .working_directory = config}), 0);
  EXPECT_FALSE(hive_test::ReadFileBytes(config + "/SYSTEM") == hive);
}

// The address sanitizer reserves terabytes of address space for its own
// use: a limit on it says nothing about the tool in that build.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSpaceLimitsApply = false;
#else
constexpr bool kAddressSpaceLimitsApply = true;
#endif

// Memory is taken in proportion to the hive: under an address-space limit
// (ulimit -v) of the hive's size and 200 MB, a run does its work.
TEST(OfflineRun, RunsUnderAnAddressSpaceLimitOfTheHiveAndAFewHundredMegabytes) {
  if (!kAddressSpaceLimitsApply) GTEST_SKIP() << "address space is the sanitizer's";
  hive_test::TempFolder folder;
  PutSystem(folder.path(), CameraHive(folder.path()), [](Bytes&) {});
  const std::size_t size = hive_test::ReadFileBytes(folder.path() + "/SYSTEM").size();
  ASSERT_EQ(RunTool({.hive_dir = folder.path(), .address_space_limit = size + (200ul << 20)}), 0);
  EXPECT_TRUE(
      hive_test::HiveValue(folder.path() + "/SYSTEM", kClass + "\\{cam}\\0000", "UvcFlags"));
}

// Memory that runs out while the hive is read ends the run with 3, the
// status of every run that runs out of memory, and writes nothing.
TEST(OfflineRun, MemoryRunningOutForTheHiveEndsWith3AndWritesNothing) {
  if (!kAddressSpaceLimitsApply) GTEST_SKIP() << "address space is the sanitizer's";
  hive_test::TempFolder folder;
  // A base block naming far more hive bins data than the limit below (a
  // hole on disk): only what it names is read, and that does not fit.
  constexpr std::uint32_t kBins = 64 << 20;
  PutSystem(folder.path(), CameraHive(folder.path()), [](Bytes& hive) {
    hive::Store32(hive.data() + hive::kBinsSizeOffset, kBins);
    hive::SealBaseBlock(hive.data());
  });
  ASSERT_EQ(truncate((folder.path() + "/SYSTEM").c_str(), hive::kBaseBlockSize + kBins), 0);
  Age(folder.path() + "/SYSTEM");
  const FolderState before = Capture(folder);
  const std::optional<FailedRun> run =
      RunFailing({.hive_dir = folder.path(), .address_space_limit = 32ul << 20},
                 "uvcflags: " + folder.path() + ": ");
  ASSERT_TRUE(run);
  EXPECT_EQ(run->status, kOutOfMemory);
  EXPECT_EQ(run->line, "out of memory");
  EXPECT_UNCHANGED(before, Capture(folder));
}

}  // namespace
