// The Linux command run as a process: its options, targets, reports and
// exit statuses, and that whatever it must not write stays byte for byte.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/command/backup.h"
#include "app/command/mounts.h"
#include "hive/commit.h"
#include "hive/hive_store.h"
#include "tests/offline/support/empty_hive.h"
#include "tests/offline/support/exit_statuses.h"
#include "tests/offline/support/folder_state.h"
#include "tests/offline/support/hive_builder.h"
#include "tests/offline/support/run_program.h"
#include "tests/offline/support/stop_commit.h"
#include "tests/offline/support/temp_folder.h"

namespace {

using hive_test::HiveBuilder;
using hive_test::ProgramRun;
using hive_test::RunOptions;
namespace fs = std::filesystem;

const std::string kUsb = "ControlSet001\\Enum\\USB\\";
const std::string kClass = "ControlSet001\\Control\\Class\\";

using namespace hive_test::exit_statuses;

ProgramRun Uvcflags(std::vector<std::string> arguments, std::optional<std::string> hive_dir = {}) {
  return hive_test::RunProgram(
      UVCFLAGS_EXE, {.hive_dir = std::move(hive_dir), .arguments = std::move(arguments)});
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string MakeFolder(const std::string& path) {
  EXPECT_EQ(system(("mkdir -p '" + path + "'").c_str()), 0) << path;
  return path;
}

// A SYSTEM hive in `folder` with one camera whose driver key lacks the flag,
// and one whose driver key holds it (when `one_set`).
std::string CameraHive(const std::string& folder, bool one_set = false) {
  HiveBuilder hive(MakeFolder(folder) + "/SYSTEM");
  hive.PutString(kUsb + "VID_04F2&PID_0001\\1", "Class", "Image")
      .PutString(kUsb + "VID_04F2&PID_0001\\1", "Driver", "{cam}\\0000")
      .PutString(kClass + "{cam}\\0000", "DriverDesc", "Camera");
  if (one_set) {
    hive.PutString(kUsb + "VID_04F2&PID_0002\\1", "Class", "Image")
        .PutString(kUsb + "VID_04F2&PID_0002\\1", "Driver", "{cam}\\0001")
        .PutDword(kClass + "{cam}\\0001", "UvcFlags", 16);
  }
  hive.Save();
  return folder;
}

bool FlagSet(const std::string& folder, const std::string& driver = "{cam}\\0000") {
  const auto value = hive_test::HiveValue(folder + "/SYSTEM", kClass + driver, "UvcFlags");
  return value && value->type == hive_test::kRegDword && value->data == hive_test::Dword(16);
}

#define EXPECT_TREE_UNCHANGED(before, folder)                                 \
  EXPECT_EQ(hive_test::Differences((before), hive_test::CaptureTree(folder)), \
            std::vector<std::string>{})

// --help and --version print and end; they never open a hive, not even the
// one the variable names.
TEST(Command, HelpAndVersionPrintAndOpenNoHive) {
  hive_test::TempFolder folder;
  CameraHive(folder.path());
  hive_test::AgeTree(folder.path());
  const hive_test::TreeState before = hive_test::CaptureTree(folder.path());
  const struct {
    std::vector<std::string> arguments;
    const char* starts;
  } cases[] = {
      {{"--help"}, "Usage: uvcflags [OPTION]... [TARGET]..."},
      {{"-h"}, "Usage: uvcflags"},
      {{"-nh", folder.path()}, "Usage: uvcflags"},
      {{folder.path(), "--help"}, "Usage: uvcflags"},
      {{"--version"}, "uvcflags "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments.front());
    const ProgramRun run = Uvcflags(c.arguments, folder.path());
    EXPECT_EQ(run.status, kOk);
    EXPECT_TRUE(run.output.starts_with(c.starts)) << run.output;
    EXPECT_EQ(run.errors, "");
  }
  EXPECT_NE(Uvcflags({"--help"}).output.find("\n  9   "), std::string::npos) << "statuses listed";
  EXPECT_TREE_UNCHANGED(before, folder.path());
}

TEST(Command, UsageErrorsTouchNothing) {
  hive_test::TempFolder folder;
  CameraHive(folder.path());
  hive_test::AgeTree(folder.path());
  const hive_test::TreeState before = hive_test::CaptureTree(folder.path());
  const struct {
    std::vector<std::string> arguments;
    std::optional<std::string> variable;
    const char* says;
  } cases[] = {
      {{"-x"}, folder.path(), "unknown option '-x'"},
      {{"--frobnicate", folder.path()}, {}, "unknown option '--frobnicate'"},
      {{"-nx", folder.path()}, {}, "unknown option '-x'"},
      {{"--dry-run=yes", folder.path()}, {}, "option '--dry-run' takes no argument"},
      {{"--dry=yes", folder.path()}, {}, "option '--dry-run' takes no argument"},
      {{folder.path(), "--jsn"}, {}, "unknown option '--jsn'"},
      {{"--ver", folder.path()},
       {},
       "option '--ver' is ambiguous; possibilities: '--verbose' '--version'"},
      {{"--", folder.path(), ""}, {}, "an empty TARGET names no folder"},
      {{}, {}, "no target given, and UVCFLAGS_HIVE_DIR is not set"},
      {{"-v"}, std::string(), "no target given, and UVCFLAGS_HIVE_DIR is set but empty"},
      {{folder.path(), "--control-set"}, {}, "option '--control-set' requires an argument"},
      {{"--control-set=", folder.path()}, {}, "option '--control-set' has an empty value"},
      {{"--control-set", "", folder.path()}, {}, "option '--control-set' has an empty value"},
      {{"--control=", folder.path()}, {}, "option '--control-set' has an empty value"},
      {{"--control-set=0", folder.path()},
       {},
       "--control-set takes 'default' or a number from 1 to 999, not '0'"},
      {{"--control=1000", folder.path()},
       {},
       "--control-set takes 'default' or a number from 1 to 999, not '1000'"},
      {{"--control-set", "Default", folder.path()},
       {},
       "--control-set takes 'default' or a number from 1 to 999, not 'Default'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.says);
    const ProgramRun run = Uvcflags(c.arguments, c.variable);
    EXPECT_EQ(run.status, kUsage);
    EXPECT_EQ(run.output, "");
    EXPECT_TRUE(run.errors.starts_with(std::string("uvcflags: ") + c.says)) << run.errors;
    EXPECT_NE(run.errors.find("uvcflags --help"), std::string::npos) << run.errors;
  }
  EXPECT_TREE_UNCHANGED(before, folder.path());
}

TEST(Command, TargetOnTheCommandLineComesBeforeTheVariable) {
  hive_test::TempFolder folder;
  const std::string given = CameraHive(folder.path() + "/given");
  const std::string named = CameraHive(folder.path() + "/named");
  hive_test::AgeTree(named);
  const hive_test::TreeState before = hive_test::CaptureTree(named);
  const ProgramRun run = Uvcflags({given}, named);
  EXPECT_EQ(run.status, kOk);
  EXPECT_EQ(run.output + run.errors, "") << "silent on success";
  EXPECT_TRUE(FlagSet(given));
  EXPECT_TREE_UNCHANGED(before, named);
  // After "--" nothing is an option.
  EXPECT_EQ(Uvcflags({"--", given, "--", "-v"}).errors,
            "uvcflags: --: no such folder\nuvcflags: -v: no such folder\n");
}

// A root whose Windows/System32/config is named in other case, as NTFS
// mounts show them.
TEST(Command, InstallationRootLeadsToItsConfigFolderInAnyCase) {
  hive_test::TempFolder root;
  const std::string config = CameraHive(root.path() + "/WINDOWS/system32/Config");
  hive_test::WriteFileBytes(root.path() + "/hiberfil.sys", hive_test::Bytes(4096, 0));
  const ProgramRun run = Uvcflags({"-v", root.path()});
  EXPECT_EQ(run.status, kOk) << run.errors;
  EXPECT_EQ(run.errors, "");
  EXPECT_EQ(run.output, config + ": VID_04F2&PID_0001\\1 -> {cam}\\0000: set (was missing)\n");
  EXPECT_TRUE(FlagSet(config));
}

// The folders on the way down from the root, as people give them: the
// Windows folder (which holds a folder named System, not a hive) and
// System32, in any case, lead to config; a link below them is refused; a
// folder of hives with a config folder of its own stays the target. A path
// typed in another case than a case-sensitive mount shows leads where
// Windows would take it, one name in any case at each level, never
// through a link; where a level has no such name, or several, the folders
// that do exist are named. Only the installation's own shape is walked:
// Windows or System32 folders planted below the hives, or a Windows folder
// in Windows, make the target ambiguous, never a way to a hive planted
// there.
TEST(Command, FoldersOnTheWayDownLeadToTheConfigFolder) {
  hive_test::TempFolder scratch;
  const std::string root = scratch.path() + "/root";
  const std::string config = CameraHive(root + "/WINDOWS/system32/Config");
  MakeFolder(root + "/WINDOWS/System");
  MakeFolder(root + "/WINDOWS/system32/drivers");
  const std::string linked = scratch.path() + "/linked/Windows/System32";
  MakeFolder(linked);
  ASSERT_EQ(symlink(config.c_str(), (linked + "/config").c_str()), 0);
  const std::string hives = CameraHive(scratch.path() + "/hives");
  MakeFolder(hives + "/config");
  MakeFolder(scratch.path() + "/twins/Windows");
  MakeFolder(scratch.path() + "/twins/WINDOWS");
  const std::string decoyed = scratch.path() + "/decoyed";
  const std::string own = CameraHive(decoyed + "/Windows/System32/config");
  for (const char* planted :
       {"/Windows/Windows/System32/config", "/Windows/System32/config/System32/config",
        "/Windows/System32/config/Windows/System32/config"}) {
    CameraHive(decoyed + planted);
  }
  const std::string ambiguous =
      ": which one Windows loads cannot be told from the folders (give "
      "the SYSTEM file itself to name one); keep only the one Windows "
      "loads, then run again\n";
  const struct {
    std::string target;
    int status;
    std::string errors;
    std::string output;
  } cases[] = {
      {root + "/WINDOWS", kWouldChange, "", config + ": VID_04F2&PID_0001\\1"},
      {root + "/WINDOWS/system32/", kWouldChange, "", config + ": VID_04F2&PID_0001\\1"},
      {linked, kNoTarget, "uvcflags: " + linked + ": config is a link or no folder\n", ""},
      {scratch.path() + "/linked/Windows", kNoTarget,
       "uvcflags: " + scratch.path() + "/linked/Windows: System32/config is a link or no folder\n",
       ""},
      {hives, kWouldChange, "", hives + ": VID_04F2&PID_0001\\1"},
      {root + "/windows/SYSTEM32/config", kWouldChange, "", config + ": VID_04F2&PID_0001\\1"},
      {root + "/windows/", kWouldChange, "", config + ": VID_04F2&PID_0001\\1"},
      {root + "/windows/system32/config/system", kWouldChange, "",
       config + ": VID_04F2&PID_0001\\1"},
      {root + "/windows/sistem32/config", kNoTarget,
       "uvcflags: " + root + "/windows/sistem32/config: no such folder: " + root +
           "/WINDOWS holds no sistem32 in any case\n",
       ""},
      {root + "/nowhere", kNoTarget, "uvcflags: " + root + "/nowhere: no such folder\n", ""},
      {scratch.path() + "/twins/windows", kNoTarget,
       "uvcflags: " + scratch.path() + "/twins/windows: no such folder as typed, and " +
           scratch.path() +
           "/twins holds WINDOWS and Windows, which differ only in case; keep only the one "
           "Windows loads, then run again\n",
       ""},
      {scratch.path() + "/linked/windows/system32/config", kNoTarget,
       "uvcflags: " + scratch.path() + "/linked/windows/system32/config: " + linked +
           "/config is a link or no folder\n",
       ""},
      {decoyed, kWouldChange, "", own + ": VID_04F2&PID_0001\\1"},
      {decoyed + "/Windows", kNoTarget,
       "uvcflags: " + decoyed +
           "/Windows: SYSTEM hives in Windows/System32/config below and in System32/config "
           "below" +
           ambiguous,
       ""},
      {own, kNoTarget,
       "uvcflags: " + own +
           ": SYSTEM hives here, in Windows/System32/config below and in System32/config below" +
           ambiguous,
       ""},
      {own + "/SYSTEM", kWouldChange, "", own + ": VID_04F2&PID_0001\\1"},
  };
  hive_test::AgeTree(scratch.path());
  const hive_test::TreeState before = hive_test::CaptureTree(scratch.path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const ProgramRun run = Uvcflags({"-nv", c.target});
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.errors, c.errors);
    EXPECT_TRUE(run.output.starts_with(c.output)) << run.output;
  }
  EXPECT_TREE_UNCHANGED(before, scratch.path());
  const ProgramRun set = Uvcflags({root + "/WINDOWS/system32"});
  EXPECT_EQ(set.status, kOk) << set.errors;
  EXPECT_TRUE(FlagSet(config));
}

// Below the root every folder is opened without following a link: a folder
// that others may write cannot send the run elsewhere.
TEST(Command, RootWhoseFoldersAreLinksIsRefused) {
  hive_test::TempFolder scratch;
  const std::string elsewhere = scratch.path() + "/elsewhere";
  CameraHive(elsewhere + "/Windows/System32/config");
  const struct {
    const char* name;
    std::string link;
    std::string to;
    const char* says;
  } cases[] = {
      {"Windows", "/root1/Windows", elsewhere + "/Windows", "Windows is a link"},
      {"System32", "/root2/Windows/System32", elsewhere + "/Windows/System32",
       "Windows/System32 is a link"},
      {"config", "/root3/Windows/System32/config", elsewhere + "/Windows/System32/config",
       "Windows/System32/config is a link"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string link = scratch.path() + c.link;
    MakeFolder(link.substr(0, link.rfind('/')));
    ASSERT_EQ(symlink(c.to.c_str(), link.c_str()), 0);
    const std::string root = scratch.path() + c.link.substr(0, c.link.find('/', 1));
    hive_test::AgeTree(scratch.path());
    const hive_test::TreeState before = hive_test::CaptureTree(scratch.path());
    const ProgramRun run = Uvcflags({root});
    EXPECT_EQ(run.status, kNoTarget);
    EXPECT_TRUE(run.errors.starts_with("uvcflags: " + root)) << run.errors;
    EXPECT_NE(run.errors.find(c.says), std::string::npos) << run.errors;
    EXPECT_TREE_UNCHANGED(before, scratch.path());
  }
}

// Under a hibernated root, config is refused whether the target names the
// root or the folder itself; a folder beside it holding a copy of the hives
// is not what Windows resumes, and a dry run on it says what it would set.
TEST(Command, HibernatedRootIsRefusedWhateverTheTargetNames) {
  hive_test::TempFolder root;
  const std::string config = CameraHive(root.path() + "/Windows/System32/config");
  const std::string copy = CameraHive(root.path() + "/Windows/System32/config.bak");
  hive_test::WriteFileBytes(root.path() + "/HIBERFIL.SYS", hive_test::Bytes{'h', 'i', 'b', 'r'});
  hive_test::AgeTree(root.path());
  const hive_test::TreeState before = hive_test::CaptureTree(root.path());
  const struct {
    std::vector<std::string> arguments;
    int status;
  } cases[] = {
      {{root.path()}, kHibernated},
      {{config}, kHibernated},
      {{"-n", config}, kHibernated},
      {{"-n", copy}, kWouldChange},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments.back());
    const ProgramRun run = Uvcflags(c.arguments);
    EXPECT_EQ(run.status, c.status) << run.errors;
    if (c.status != kHibernated) {
      EXPECT_EQ(run.errors, "");
      continue;
    }
    EXPECT_EQ(Lines(run.errors).size(), 1u) << run.errors;
    EXPECT_TRUE(run.errors.starts_with("uvcflags: " + config + ": ")) << run.errors;
    EXPECT_NE(run.errors.find("hibernated"), std::string::npos) << run.errors;
  }
  EXPECT_TREE_UNCHANGED(before, root.path());
}

// Each target on its own: one that fails stops none of the others, and
// says so on a line of its own.
TEST(Command, SeveralTargetsEachOnItsOwn) {
  hive_test::TempFolder scratch;
  const std::string first = CameraHive(scratch.path() + "/first");
  const std::string missing = scratch.path() + "/missing";
  const std::string broken = MakeFolder(scratch.path() + "/broken");
  hive_test::WriteFileBytes(broken + "/SYSTEM", hive_test::Bytes(8192, 'x'));
  const std::string last = CameraHive(scratch.path() + "/last", true);
  hive_test::AgeTree(broken);
  const hive_test::TreeState broken_before = hive_test::CaptureTree(broken);

  const ProgramRun mixed = Uvcflags({first, missing, broken, last});
  EXPECT_EQ(mixed.status, kMixed);
  const std::vector<std::string> lines = Lines(mixed.errors);
  ASSERT_EQ(lines.size(), 2u) << mixed.errors;
  EXPECT_EQ(lines[0], "uvcflags: " + missing + ": no such folder");
  EXPECT_TRUE(lines[1].starts_with("uvcflags: " + broken + ": ")) << lines[1];
  EXPECT_TRUE(FlagSet(first));
  EXPECT_TRUE(FlagSet(last));
  EXPECT_TREE_UNCHANGED(broken_before, broken);

  // Alike, they give their own status; a dry run that finds work in some
  // and none in others says "would change".
  EXPECT_EQ(Uvcflags({first, last}).status, kOk);
  EXPECT_EQ(Uvcflags({missing, scratch.path() + "/nowhere"}).status, kNoTarget);
  const std::string fresh = CameraHive(scratch.path() + "/fresh");
  EXPECT_EQ(Uvcflags({"-n", first, fresh}).status, kWouldChange);
  EXPECT_EQ(Uvcflags({"-n", first, broken}).status, kMixed);
}

// The dry run reads what a run would, recovering a dirty hive in memory,
// and leaves every byte, time and name below the target as it was.
TEST(Command, DryRunReportsAndCreatesOrChangesNothing) {
  hive_test::TempFolder folder;
  CameraHive(folder.path(), true);
  hive_test::AgeTree(folder.path());
  const hive_test::TreeState before = hive_test::CaptureTree(folder.path());
  const ProgramRun run = Uvcflags({"--dry-run", "-v", folder.path()});
  EXPECT_EQ(run.status, kWouldChange);
  EXPECT_EQ(run.errors, "");
  EXPECT_EQ(run.output, folder.path() +
                            ": VID_04F2&PID_0001\\1 -> {cam}\\0000: would set (was missing)\n" +
                            folder.path() + ": VID_04F2&PID_0002\\1 -> {cam}\\0001: already 16\n");
  EXPECT_TREE_UNCHANGED(before, folder.path());

  ASSERT_EQ(Uvcflags({folder.path()}).status, kOk);
  hive_test::AgeTree(folder.path());
  const hive_test::TreeState done = hive_test::CaptureTree(folder.path());
  EXPECT_EQ(Uvcflags({"-n", folder.path()}).status, kOk);
  EXPECT_TREE_UNCHANGED(done, folder.path());
}

// Leaves the hive in `folder` dirty, as a crash before the end of a commit
// leaves it: its driver key's UvcFlags is `number` only in SYSTEM.LOG1.
void CrashWhileSetting(const std::string& folder, std::uint32_t number) {
  hive_test::StopCommit stop(hive::CommitStep::MarkClean);
  {
    hive::HiveStore store(folder);
    registry::KeyHandle key = 0;
    ASSERT_EQ(
        store.OpenKey(("SYSTEM\\" + kClass + "{cam}\\0000").c_str(), registry::KeySetValue, &key),
        0);
    const hive_test::Bytes data = hive_test::Dword(number);
    ASSERT_EQ(store.SetValue(key, "UvcFlags", registry::RegDword, data.data(), 4), 0);
    EXPECT_NE(store.CloseKey(key), 0);
  }
  stop.End();
  const hive_test::Bytes bytes = hive_test::ReadFileBytes(folder + "/SYSTEM");
  ASSERT_NE(bytes[hive_test::kPrimarySequenceOffset], bytes[hive_test::kSecondarySequenceOffset]);
}

TEST(Command, DryRunSeesWhatTheLogsOfADirtyHiveHold) {
  const struct {
    std::uint32_t logged;
    int status;
    const char* outcome;
  } cases[] = {{16, kOk, "already 16"}, {5, kWouldChange, "would set (was REG_DWORD 5)"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.logged);
    hive_test::TempFolder folder;
    CameraHive(folder.path());
    CrashWhileSetting(folder.path(), c.logged);
    hive_test::AgeTree(folder.path());
    const hive_test::TreeState before = hive_test::CaptureTree(folder.path());
    const ProgramRun run = Uvcflags({"-nv", folder.path()});
    EXPECT_EQ(run.status, c.status) << run.errors;
    EXPECT_EQ(run.output,
              folder.path() + ": VID_04F2&PID_0001\\1 -> {cam}\\0000: " + c.outcome + "\n");
    EXPECT_TREE_UNCHANGED(before, folder.path());
  }
}

// Every imaging instance the walk finds, with its outcome. Names are
// Windows-1252 in the hive, UTF-8 in the report.
void BuildReportHive(const std::string& path) {
  HiveBuilder hive(path);
  const std::string dev = kUsb + "VID_04F2&PID_0001\\";
  const struct {
    const char* instance;
    std::optional<std::string> driver;
  } instances[] = {
      {"1", "{cam}\\0000"}, {"2", "{cam}\\0001"}, {"3", "{cam}\\0009"}, {"4", ""}, {"5", {}}};
  for (const auto& i : instances) {
    hive.PutString(dev + i.instance, "Class", "Image");
    if (i.driver) hive.PutString(dev + i.instance, "Driver", *i.driver);
  }
  hive.AddKey(kClass + "{cam}\\0000").PutDword(kClass + "{cam}\\0001", "UvcFlags", 16);
  // A name beyond ASCII, and one a JSON string must escape and a terminal
  // must not be handed raw.
  const std::string odd = kUsb + "vid_04f2&pid_00\xc3\xa9\x31\\a\"b\x01\\";
  hive.PutString(odd.substr(0, odd.size() - 1), "Class", "Image")
      .PutString(odd.substr(0, odd.size() - 1), "Driver", "{cam-\xc3\xbc}\\0002")
      .PutString(kClass + "{cam-\xc3\xbc}\\0002", "UvcFlags", "3");
  hive.Save();
}

const std::vector<std::string> kReportLines = {
    ": VID_04F2&PID_0001\\1 -> {cam}\\0000: set (was missing)",
    ": VID_04F2&PID_0001\\2 -> {cam}\\0001: already 16",
    ": VID_04F2&PID_0001\\3 -> {cam}\\0009: no such driver key",
    ": VID_04F2&PID_0001\\4 -> (empty Driver): empty Driver",
    ": VID_04F2&PID_0001\\5 -> (no Driver value): no Driver value",
    ": vid_04f2&pid_00\xc3\xa9\x31\\a\"b? -> {cam-\xc3\xbc}\\0002: set (was REG_SZ \"3\")",
};

TEST(Command, VerboseListsEveryImagingInstance) {
  hive_test::TempFolder folder;
  BuildReportHive(folder.path() + "/SYSTEM");
  const ProgramRun run = Uvcflags({"-v", folder.path()});
  EXPECT_EQ(run.status, kOk);
  EXPECT_EQ(run.errors, "");
  std::vector<std::string> expected;
  for (const std::string& line : kReportLines) expected.push_back(folder.path() + line);
  std::vector<std::string> lines = Lines(run.output);
  std::ranges::sort(lines);
  std::ranges::sort(expected);
  EXPECT_EQ(lines, expected);
}

// A Driver value that names no key below a class is passed over, as an
// empty one is, and said so: writing it would set the flag on the class root
// or on a class key, each of which exists here.
TEST(Command, DriverNamingNoKeyBelowAClassIsPassedOverAndSaid) {
  hive_test::TempFolder folder;
  HiveBuilder hive(folder.path() + "/SYSTEM");
  const std::string dev = kUsb + "VID_04F2&PID_0001\\";
  const char* drivers[] = {"\\",           "{cam}", "{cam}\\", "\\{cam}\\0000", "{cam}\\\\0000",
                           "{cam}\\0000\\"};
  std::vector<std::string> expected;
  int instance = 0;
  for (const char* driver : drivers) {
    const std::string name = std::to_string(++instance);
    hive.PutString(dev + name, "Class", "Image").PutString(dev + name, "Driver", driver);
    expected.push_back(folder.path() + ": VID_04F2&PID_0001\\" + name + " -> " + driver +
                       ": no driver key named");
  }
  hive.PutString(kClass.substr(0, kClass.size() - 1), "Marker", "the class root")
      .PutString(kClass + "{cam}\\0000", "DriverDesc", "Camera");
  hive.Save();
  hive_test::AgeTree(folder.path());
  const hive_test::TreeState before = hive_test::CaptureTree(folder.path());

  const ProgramRun run = Uvcflags({"-v", folder.path()});
  EXPECT_EQ(run.status, kOk) << run.errors;
  EXPECT_EQ(Lines(run.output), expected);
  EXPECT_TREE_UNCHANGED(before, folder.path());
}

// The JSON report through a JSON parser (Python's, strict about escapes and
// control characters), flattened to one line per change, and compared with
// what libhivex reads in the hive afterwards.
TEST(Command, JsonReportParsesAndMatchesTheHive) {
  hive_test::TempFolder folder;
  const std::string target = MakeFolder(folder.path() + "/t\xc3\xa9st");
  BuildReportHive(target + "/SYSTEM");
  const std::string missing = folder.path() + "/missing";
  const ProgramRun run = Uvcflags({"--json", target, missing});
  EXPECT_EQ(run.status, kMixed);
  ASSERT_EQ(Lines(run.output).size(), 2u) << "one object per target";
  hive_test::WriteFileBytes(folder.path() + "/report.json",
                            hive_test::Bytes(run.output.begin(), run.output.end()));
  const char* flatten =
      "import json, sys\n"
      "out = []\n"
      "for line in open(sys.argv[1], encoding='utf-8'):\n"
      "    o = json.loads(line)\n"
      "    out.append('\\t'.join([o['target'], str(o['hive']), str(o['status']), o['outcome'],\n"
      "                          str(o['cause']), str(o['dry_run'])]))\n"
      "    for c in o['changes']:\n"
      "        b = c['before']\n"
      "        c['before'] = None if b is None else '%s %s' % (b['type'], b['data'])\n"
      "        out.append('\\t'.join(str(c[k]) for k in\n"
      "                   ['device_key', 'instance', 'driver', 'before', 'outcome', 'reason']))\n"
      "sys.stdout.buffer.write(('\\n'.join(out) + '\\n').encode('utf-8'))\n";
  const ProgramRun parsed = hive_test::RunProgram(
      "/usr/bin/python3", {.arguments = {"-c", flatten, folder.path() + "/report.json"}});
  ASSERT_EQ(parsed.status, 0) << parsed.errors;
  std::vector<std::string> lines = Lines(parsed.output);
  ASSERT_EQ(lines.size(), 8u) << parsed.output;
  EXPECT_EQ(lines[0], target + "\t" + target + "/SYSTEM\t0\tok\tNone\tFalse");
  // A target that failed: its cause, and no changes.
  EXPECT_EQ(lines[7], missing + "\tNone\t4\tno-target\tno such folder\tFalse");
  lines.erase(lines.begin() + 7, lines.end());
  lines.erase(lines.begin());
  std::ranges::sort(lines);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "VID_04F2&PID_0001\t1\t{cam}\\0000\tNone None\tset\tNone",
                       "VID_04F2&PID_0001\t2\t{cam}\\0001\tREG_DWORD 16\talready 16\tNone",
                       "VID_04F2&PID_0001\t3\t{cam}\\0009\tNone\tno such driver key\tNone",
                       "VID_04F2&PID_0001\t4\t\tNone\tempty Driver\tNone",
                       "VID_04F2&PID_0001\t5\tNone\tNone\tno Driver value\tNone",
                       "vid_04f2&pid_00\xc3\xa9\x31\ta\"b\x01\t{cam-\xc3\xbc}\\0002\tREG_SZ "
                       "3\tset\tNone",
                   }));
  // What the report says was set, or held already, is in the hive; the key
  // it says is missing is not there.
  EXPECT_TRUE(FlagSet(target, "{cam}\\0000"));
  EXPECT_TRUE(FlagSet(target, "{cam}\\0001"));
  EXPECT_TRUE(FlagSet(target, "{cam-\xc3\xbc}\\0002"));
  EXPECT_FALSE(hive_test::HiveHasKey(target + "/SYSTEM", kClass + "{cam}\\0009"));
}

// A file system mounted read-only (as ntfs-3g mounts a hibernated
// Windows): the run says so and ends with kNotSaved. The mount is made in a
// mount namespace of its own, where the tests may mount.
TEST(Command, ReadOnlyFileSystemIsNamed) {
  hive_test::TempFolder folder;
  const std::string source = CameraHive(folder.path() + "/source");
  const std::string mounted = MakeFolder(folder.path() + "/mounted");
  constexpr int kNoMount = 97;
  const std::string script =
      "mount -t tmpfs none \"$1\" && cp \"$2/SYSTEM\" \"$1/\" && "
      "mount -o remount,ro \"$1\" || exit 97; exec \"$3\" \"$1\"";
  const ProgramRun run = hive_test::RunProgram(
      "/usr/bin/unshare",
      {.arguments = {"-m", "sh", "-c", script, "sh", mounted, source, UVCFLAGS_EXE}});
  if (run.status == kNoMount || run.status == hive_test::kCannotRun) {
    GTEST_SKIP() << "cannot mount here: " << run.errors;
  }
  EXPECT_EQ(run.status, kNotSaved);
  EXPECT_EQ(run.output, "");
  EXPECT_EQ(run.errors,
            "uvcflags: " + mounted +
                ": driver key {cam}\\0000 not written: read-only file system; mount it "
                "read-write, then run again (ntfs-3g mounts a Windows partition read-only by "
                "itself when Windows is hibernated or was not shut down cleanly, and says so as "
                "it mounts: then boot Windows and shut it down fully first, with shutdown /s /t "
                "0)\n");
}

// Another process holds the hive's lock past the run's patience: refused
// as locked, every file as it was.
TEST(Command, HiveLockedElsewhereIsRefusedAsLocked) {
  hive_test::TempFolder folder;
  CameraHive(folder.path());
  hive_test::AgeTree(folder.path());
  const hive_test::TreeState before = hive_test::CaptureTree(folder.path());
  const int fd = open((folder.path() + "/SYSTEM").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(flock(fd, LOCK_EX), 0);
  const ProgramRun run = Uvcflags({folder.path()});
  close(fd);
  EXPECT_EQ(run.status, kLocked);
  // The holder named as /proc/locks shows it: this test's own process.
  EXPECT_EQ(run.errors, "uvcflags: " + folder.path() +
                            ": the hive is locked by another process (pid " +
                            std::to_string(getpid()) +
                            ", offline_tests); let it finish, or end it, then run again\n");
  EXPECT_TREE_UNCHANGED(before, folder.path());
}

// --help fits a terminal of 80 columns.
TEST(Command, HelpLinesFitEightyColumns) {
  const ProgramRun run = Uvcflags({"--help"});
  ASSERT_EQ(run.status, kOk);
  for (const std::string& line : Lines(run.output)) EXPECT_LE(line.size(), 80u) << line;
  // Long options shortened as getopt_long allows, where only one begins so.
  hive_test::TempFolder folder;
  CameraHive(folder.path());
  EXPECT_EQ(Uvcflags({"--dry", "--verb", folder.path()}).status, kWouldChange);
  EXPECT_EQ(Uvcflags({"--vers"}).output, Uvcflags({"--version"}).output);
}

// Runs the tool with its standard output (or error) going where it cannot
// be written: /dev/full, or a pipe whose reader has gone.
ProgramRun UvcflagsWritingTo(const std::string& where, int stream, std::vector<std::string> args) {
  const char* script =
      "import os, subprocess, sys\n"
      "where, stream = sys.argv[1], int(sys.argv[2])\n"
      "if where == 'pipe':\n"
      "    r, w = os.pipe()\n"
      "    os.close(r)\n"
      "else:\n"
      "    w = os.open(where, os.O_WRONLY)\n"
      "out = subprocess.PIPE if stream == 2 else w\n"
      "err = subprocess.PIPE if stream == 1 else w\n"
      "p = subprocess.run(sys.argv[3:], stdout=out, stderr=err)\n"
      "sys.stdout.buffer.write(p.stdout or b'')\n"
      "sys.stderr.buffer.write(p.stderr or b'')\n"
      "sys.exit(p.returncode)\n";
  std::vector<std::string> arguments = {"-c", script, where, std::to_string(stream), UVCFLAGS_EXE};
  arguments.insert(arguments.end(), args.begin(), args.end());
  return hive_test::RunProgram("/usr/bin/python3", {.arguments = arguments});
}

constexpr int kOutputFailed = 11;

// A report that cannot be written is an error, with its own status and a
// line, never a death part-way: every target is still handled.
TEST(Command, OutputThatCannotBeWrittenIsAnErrorNotADeath) {
  hive_test::TempFolder scratch;
  const struct {
    const char* where;
    std::vector<std::string> arguments;
    const char* says;
  } cases[] = {
      {"/dev/full", {"--version"}, "No space left on device"},
      {"/dev/full", {"--help"}, "No space left on device"},
      {"/dev/full", {"-nv", "A"}, "No space left on device"},
      {"/dev/full", {"--json", "A", "B"}, "No space left on device"},
      {"pipe", {"-v", "A", "B", "C"}, "Broken pipe"},
      {"pipe", {"--json", "A", "B", "C"}, "Broken pipe"},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.where) + " " + c.arguments.front());
    const std::string base = scratch.path() + "/" + std::to_string(round++);
    std::vector<std::string> arguments;
    std::vector<std::string> targets;
    for (const std::string& argument : c.arguments) {
      if (argument.size() != 1) {
        arguments.push_back(argument);
        continue;
      }
      targets.push_back(CameraHive(base + argument));
      arguments.push_back(targets.back());
    }
    const ProgramRun run = UvcflagsWritingTo(c.where, 1, arguments);
    EXPECT_EQ(run.status, kOutputFailed);
    EXPECT_EQ(run.errors, std::string("uvcflags: write error: ") + c.says + "\n");
    const bool dry = c.arguments.front() == "-nv";
    for (const std::string& target : targets) EXPECT_EQ(FlagSet(target), !dry) << target;
  }
  // Standard error lost as well: nothing can be said, the status still tells.
  const std::string target = CameraHive(scratch.path() + "/err");
  const ProgramRun lost = UvcflagsWritingTo("pipe", 2, {scratch.path() + "/missing", target});
  EXPECT_EQ(lost.status, kOutputFailed);
  EXPECT_TRUE(FlagSet(target));
}

// The targets people type: the hive file itself, a trailing slash, a disk
// image, a block device, a folder with nothing below it, a link named
// SYSTEM; each with its status and one line, nothing changed where the run
// is refused.
TEST(Command, TargetsAsPeopleTypeThem) {
  hive_test::TempFolder scratch;
  const std::string root = scratch.path() + "/root";
  const std::string config = CameraHive(root + "/Windows/System32/config");
  const ProgramRun file = Uvcflags({"-v", config + "/SYSTEM"});
  EXPECT_EQ(file.status, kOk) << file.errors;
  EXPECT_EQ(file.output, config + ": VID_04F2&PID_0001\\1 -> {cam}\\0000: set (was missing)\n");
  EXPECT_TRUE(FlagSet(config));
  const ProgramRun slash = Uvcflags({"-nv", root + "/"});
  EXPECT_EQ(slash.status, kOk) << slash.errors;
  EXPECT_EQ(slash.output, config + ": VID_04F2&PID_0001\\1 -> {cam}\\0000: already 16\n");

  hive_test::Bytes mbr(4096, 0);
  mbr[510] = 0x55, mbr[511] = 0xAA;
  hive_test::WriteFileBytes(scratch.path() + "/disk.img", mbr);
  hive_test::Bytes qcow(4096, 0);
  std::copy_n("QFI\xfb", 4, qcow.begin());
  hive_test::WriteFileBytes(scratch.path() + "/disk.qcow2", qcow);
  hive_test::Bytes ntfs(4096, 0);
  std::copy_n("NTFS    ", 8, ntfs.begin() + 3);
  hive_test::WriteFileBytes(scratch.path() + "/part.img", ntfs);
  MakeFolder(scratch.path() + "/empty");
  MakeFolder(scratch.path() + "/half/Windows");
  MakeFolder(scratch.path() + "/linked");
  ASSERT_EQ(symlink((config + "/SYSTEM").c_str(), (scratch.path() + "/linked/SYSTEM").c_str()), 0);
  hive_test::AgeTree(scratch.path());
  const hive_test::TreeState before = hive_test::CaptureTree(scratch.path());
  const struct {
    std::string target;
    std::string line;
  } cases[] = {
      {scratch.path() + "/disk.img", "a disk image, not a folder: attach it with 'losetup -P -f"},
      {scratch.path() + "/disk.qcow2",
       "a virtual disk image, not a folder: attach it with qemu-nbd"},
      {scratch.path() + "/part.img", "a partition image, not a folder: mount it"},
      {scratch.path() + "/empty/", "no SYSTEM hive here, nor Windows/System32/config below"},
      {scratch.path() + "/half", "no Windows/System32 folder"},
      {scratch.path() + "/linked/SYSTEM", "SYSTEM is a link, or changed while opened"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const ProgramRun run = Uvcflags({c.target});
    EXPECT_EQ(run.status, kNoTarget);
    std::string shown = c.target;
    if (shown.ends_with('/')) shown.pop_back();
    EXPECT_TRUE(run.errors.starts_with("uvcflags: " + shown + ": " + c.line)) << run.errors;
    EXPECT_EQ(Lines(run.errors).size(), 1u);
    // --json names no hive where none was found.
    const ProgramRun json = Uvcflags({"--json", c.target});
    EXPECT_NE(json.output.find("\"hive\":null"), std::string::npos) << json.output;
  }
  EXPECT_TREE_UNCHANGED(before, scratch.path());

  // Block devices, where the test machine has them: named with where they
  // are mounted (that of / on / at least), or with the way to mount them.
  struct stat slash_fs {};
  ASSERT_EQ(stat("/", &slash_fs), 0);
  const std::string mounts = ReadMountInfo();
  for (const char* device : {"/dev/loop0", "/dev/sda", "/dev/vda", "/dev/nvme0n1", "/dev/ram0"}) {
    struct stat st {};
    if (stat(device, &st) != 0 || !S_ISBLK(st.st_mode)) continue;
    SCOPED_TRACE(device);
    const ProgramRun run = Uvcflags({device});
    EXPECT_EQ(run.status, kNoTarget);
    EXPECT_EQ(run.errors, std::string("uvcflags: ") + device + ": " +
                              BlockDeviceSays(MountPointsOf(mounts, st.st_rdev)) + "\n");
    if (st.st_rdev == slash_fs.st_dev) {
      EXPECT_NE(run.errors.find(": it is mounted on /"), std::string::npos) << run.errors;
    }
  }
}

// A folder below the root that may not be entered is named once, below
// the target, and the reason is said once.
TEST(Command, PermissionDeniedIsSaidOnce) {
  hive_test::TempFolder root;
  const std::string config = CameraHive(root.path() + "/Windows/System32/config");
  ASSERT_EQ(system(("chmod -R a+rX '" + root.path() + "'").c_str()), 0);
  ASSERT_EQ(chmod(config.c_str(), 0700), 0);
  const ProgramRun run =
      hive_test::RunProgram(UVCFLAGS_EXE, {.arguments = {root.path()}, .unprivileged = true});
  if (run.status == hive_test::kCannotRun) GTEST_SKIP() << "cannot run unprivileged here";
  EXPECT_EQ(run.status, kNoTarget);
  EXPECT_EQ(run.errors, "uvcflags: " + root.path() +
                            ": Windows/System32/config: permission denied; run it as root (sudo "
                            "uvcflags ...)\n");
}

// A refused installation: a run says `line` and changes nothing; a dry run
// says it too, shows what it would set, and ends with the same status.
void ExpectRefusedAlike(const std::string& root, const std::string& config, int status,
                        const std::string& line) {
  hive_test::AgeTree(root);
  const hive_test::TreeState before = hive_test::CaptureTree(root);
  const ProgramRun run = Uvcflags({"-v", root});
  EXPECT_EQ(run.status, status);
  EXPECT_EQ(run.errors, line);
  EXPECT_EQ(run.output, "");
  const ProgramRun dry = Uvcflags({"-nv", root});
  EXPECT_EQ(dry.status, status);
  EXPECT_EQ(dry.errors, line);
  EXPECT_EQ(dry.output,
            config + ": VID_04F2&PID_0001\\1 -> {cam}\\0000: would set (was missing)\n");
  EXPECT_TREE_UNCHANGED(before, root);
}

// The hibernation refusal names both ways on; a dry run still shows what
// it would set, and still ends refused.
TEST(Command, HibernatedInstallationNamesBothWaysAndDryRunShowsWhatWouldBeSet) {
  hive_test::TempFolder root;
  const std::string config = CameraHive(root.path() + "/Windows/System32/config");
  hive_test::WriteFileBytes(root.path() + "/hiberfil.sys", hive_test::Bytes{'H', 'I', 'B', 'R'});
  const std::string line =
      "uvcflags: " + config +
      ": the installation is hibernated (Fast Startup counts), and Windows would undo the change "
      "when it resumes: if it boots, boot it and shut it down fully (shutdown /s /t 0); if not, "
      "mount its partition with ntfs-3g -o remove_hiberfile, which throws the hibernated "
      "session and its unsaved work away; then run again\n";
  ExpectRefusedAlike(root.path(), config, kHibernated, line);
}

// Something named hiberfil.sys that no hibernation leaves is refused as
// safely as a hibernation, with what it is instead of "hibernated"; a dry
// run shows what it would set and ends refused alike.
TEST(Command, PlantedHibernationFileIsRefusedForWhatItIs) {
  const std::string way_on =
      "; Windows leaves no such file there, so nothing was changed: find out what put it there "
      "and remove it, then run again";
  const struct {
    const char* name;
    std::function<void(const std::string& file)> plant;
    const char* is;
  } cases[] = {
      {"dangling link",
       [](const std::string& file) { ASSERT_EQ(symlink("/nowhere/at/all", file.c_str()), 0); },
       "it is a symbolic link"},
      {"fifo", [](const std::string& file) { ASSERT_EQ(mkfifo(file.c_str(), 0666), 0); },
       "it is a FIFO"},
      {"folder", [](const std::string& file) { ASSERT_EQ(mkdir(file.c_str(), 0777), 0); },
       "it is a folder"},
      {"one byte", [](const std::string& file) { hive_test::WriteFileBytes(file, {'h'}); },
       "it is a file of 1 byte, too short for a hibernation signature"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hive_test::TempFolder root;
    const std::string config = CameraHive(root.path() + "/Windows/System32/config");
    c.plant(root.path() + "/hiberfil.sys");
    const std::string line =
        "uvcflags: " + config +
        ": hiberfil.sys in the installation's root is no hibernation file: " + c.is + way_on + "\n";
    ExpectRefusedAlike(root.path(), config, kRefused, line);
  }
}

// A dry run is asked what would change: without -v it shows the lines
// that would be set, and only those, and nothing when nothing would.
TEST(Command, DryRunShowsWhatWouldBeSetWithoutVerbose) {
  hive_test::TempFolder folder;
  CameraHive(folder.path(), true);
  const ProgramRun dry = Uvcflags({"-n", folder.path()});
  EXPECT_EQ(dry.status, kWouldChange);
  EXPECT_EQ(dry.errors, "");
  EXPECT_EQ(dry.output,
            folder.path() + ": VID_04F2&PID_0001\\1 -> {cam}\\0000: would set (was missing)\n");
  ASSERT_EQ(Uvcflags({folder.path()}).status, kOk);
  const ProgramRun done = Uvcflags({"-n", folder.path()});
  EXPECT_EQ(done.status, kOk);
  EXPECT_EQ(done.output, "");
}

// -v says so when the walk found no camera of the vendor at all.
TEST(Command, VerboseSaysWhenNothingIsFound) {
  hive_test::TempFolder folder;
  HiveBuilder hive(folder.path() + "/SYSTEM");
  hive.PutString(kUsb + "VID_046D&PID_0825\\1", "Class", "Image");
  hive.Save();
  for (const char* option : {"-v", "-nv"}) {
    const ProgramRun run = Uvcflags({option, folder.path()});
    EXPECT_EQ(run.status, kOk);
    EXPECT_EQ(run.output, folder.path() + ": no imaging instance of the vendor in ControlSet001\n");
  }
  EXPECT_EQ(Uvcflags({folder.path()}).output, "") << "silent without -v";
}

// `times` copies of `text`, one after another.
std::string Repeated(const std::string& text, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += text;
  return out;
}

// A value held before that is larger than a report shows is shown cut to
// its first 256 bytes (in -v, bytes: 32), with its whole size in bytes as
// the hive stores it (strings in UTF-16): in -v after " ... ", in JSON as
// "truncated" and "size"; one at the bound is shown whole.
TEST(Command, LargeOldValueIsShownCutWithItsSize) {
  const std::string hex32 = "ab" + Repeated(" ab", 31);
  const std::string hex256 = "ab" + Repeated(" ab", 255);
  const struct {
    const char* name;
    std::uint32_t type;
    hive_test::Bytes data;
    std::string verbose;
    std::string json;
  } cases[] = {
      {"32 bytes", hive_test::kRegBinary, hive_test::Bytes(32, 0xab), "REG_BINARY " + hex32,
       R"({"type":"REG_BINARY","data":")" + hex32 + R"("})"},
      {"256 bytes", hive_test::kRegBinary, hive_test::Bytes(256, 0xab),
       "REG_BINARY " + hex32 + " ... (256 bytes)",
       R"({"type":"REG_BINARY","data":")" + hex256 + R"("})"},
      {"257 bytes", hive_test::kRegBinary, hive_test::Bytes(257, 0xab),
       "REG_BINARY " + hex32 + " ... (257 bytes)",
       R"({"type":"REG_BINARY","data":")" + hex256 + R"(","truncated":true,"size":257})"},
      {"strings", hive_test::kRegMultiSz, hive_test::Utf16(Repeated(std::string("ab\0", 3), 40000)),
       "REG_MULTI_SZ" + Repeated(" \"ab\"", 85) + " \"a\" ... (240000 bytes)",
       R"({"type":"REG_MULTI_SZ","data":[)" + Repeated(R"("ab",)", 85) +
           R"("a"],"truncated":true,"size":240000})"},
      {"a string", hive_test::kRegSz, hive_test::Utf16z(std::string(100000, 'x')),
       "REG_SZ \"" + std::string(256, 'x') + "\" ... (200002 bytes)",
       R"({"type":"REG_SZ","data":")" + std::string(256, 'x') +
           R"(","truncated":true,"size":200002})"},
      {"an expandable string", hive_test::kRegExpandSz, hive_test::Utf16z(std::string(300, 'y')),
       "REG_EXPAND_SZ \"" + std::string(256, 'y') + "\" ... (602 bytes)",
       R"({"type":"REG_EXPAND_SZ","data":")" + std::string(256, 'y') +
           R"(","truncated":true,"size":602})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hive_test::TempFolder folder;
    {
      HiveBuilder hive(folder.path() + "/SYSTEM");
      hive.PutString(kUsb + "VID_04F2&PID_0001\\1", "Class", "Image")
          .PutString(kUsb + "VID_04F2&PID_0001\\1", "Driver", "{cam}\\0000")
          .PutValue(kClass + "{cam}\\0000", "UvcFlags", c.type, c.data);
      hive.Save();
    }
    const ProgramRun json = Uvcflags({"-n", "--json", folder.path()});
    EXPECT_NE(json.output.find("\"before\":" + c.json + ","), std::string::npos) << json.output;
    const ProgramRun run = Uvcflags({"-v", folder.path()});
    EXPECT_EQ(run.status, kOk);
    EXPECT_EQ(run.output, folder.path() + ": VID_04F2&PID_0001\\1 -> {cam}\\0000: set (was " +
                              c.verbose + ")\n");
    EXPECT_TRUE(FlagSet(folder.path()));
  }
}

// What the key held before, exactly: its type and data.
TEST(Command, OldValueIsShownExactly) {
  hive_test::TempFolder folder;
  HiveBuilder hive(folder.path() + "/SYSTEM");
  const struct {
    const char* instance;
    std::uint32_t type;
    hive_test::Bytes data;
    const char* verbose;
    const char* json;
  } cases[] = {
      {"1", hive_test::kRegDword, hive_test::Dword(1), "REG_DWORD 1",
       R"({"type":"REG_DWORD","data":1})"},
      {"2", hive_test::kRegSz, hive_test::Utf16z("3"), "REG_SZ \"3\"",
       R"({"type":"REG_SZ","data":"3"})"},
      {"3", hive_test::kRegBinary, hive_test::Bytes{1, 0xab}, "REG_BINARY 01 ab",
       R"({"type":"REG_BINARY","data":"01 ab"})"},
      {"4", hive_test::kRegMultiSz, hive_test::Utf16(std::string("a\0b\0\0", 5)),
       "REG_MULTI_SZ \"a\" \"b\"", R"({"type":"REG_MULTI_SZ","data":["a","b"]})"},
      {"5", hive_test::kRegDword, hive_test::Bytes{1, 2}, "REG_DWORD 01 02",
       R"({"type":"REG_DWORD","data":"01 02"})"},
      {"6", 0x1234, hive_test::Bytes{}, "type 0x1234 (no data)",
       R"({"type":"type 0x1234","data":""})"},
  };
  for (const auto& c : cases) {
    const std::string device = kUsb + "VID_04F2&PID_0001\\" + c.instance;
    const std::string driver = kClass + "{cam}\\000" + c.instance;
    hive.PutString(device, "Class", "Image")
        .PutString(device, "Driver", "{cam}\\000" + std::string(c.instance));
    hive.PutValue(driver, "UvcFlags", c.type, c.data);
  }
  hive.Save();
  const ProgramRun verbose = Uvcflags({"-nv", folder.path()});
  const ProgramRun json = Uvcflags({"-n", "--json", folder.path()});
  EXPECT_EQ(verbose.status, kWouldChange) << verbose.errors;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.verbose);
    EXPECT_NE(verbose.output.find("\\" + std::string(c.instance) + " -> {cam}\\000" + c.instance +
                                  ": would set (was " + c.verbose + ")\n"),
              std::string::npos)
        << verbose.output;
    EXPECT_NE(json.output.find(std::string("\"before\":") + c.json), std::string::npos)
        << json.output;
  }
}

// What the Select key's values may hold.
struct SelectHeld {
  std::uint32_t type;
  hive_test::Bytes data;
};
SelectHeld SelectDword(std::uint32_t number) {
  return {hive_test::kRegDword, hive_test::Dword(number)};
}

// Camera instances in ControlSet001 and ControlSet002, each naming the
// driver key {cam}\0000 of its own set, and the Select values given.
void TwoSetHive(const std::string& folder, const std::optional<SelectHeld>& current,
                const std::optional<SelectHeld>& default_set) {
  HiveBuilder hive(MakeFolder(folder) + "/SYSTEM");
  for (const std::string set : {"ControlSet001", "ControlSet002"}) {
    hive.PutString(set + "\\Enum\\USB\\VID_04F2&PID_0001\\1", "Class", "Image")
        .PutString(set + "\\Enum\\USB\\VID_04F2&PID_0001\\1", "Driver", "{cam}\\0000")
        .PutString(set + "\\Control\\Class\\{cam}\\0000", "DriverDesc", "Camera");
  }
  if (current) hive.PutValue("Select", "Current", current->type, current->data);
  if (default_set) hive.PutValue("Select", "Default", default_set->type, default_set->data);
  hive.Save();
}

bool FlagSetIn(const std::string& folder, const std::string& set) {
  const auto value =
      hive_test::HiveValue(folder + "/SYSTEM", set + "\\Control\\Class\\{cam}\\0000", "UvcFlags");
  return value && value->data == hive_test::Dword(16);
}

constexpr char kDefaultIs2[] =
    "warning: Select\\Default is 2: the next boot starts ControlSet002, and this installation "
    "will not see a change made in ControlSet001; run again with --control-set default to make "
    "it in ControlSet002";

// Select\Default names the set the next boot starts, Select\Current the
// one the last boot used: each that names another set than ControlSet001
// is warned of by its own name, each JSON field follows its own value, a
// value that is no 4-byte REG_DWORD is not read as a number, and the
// change still goes to ControlSet001 alone. The status tells a script
// whether the next boot starts that set: 0 only where Select\Default
// names it (or the hive has none).
TEST(Command, ControlSetsTheInstallationStartsAreToldEachByItsName) {
  const std::string unread = " cannot be read as a REG_DWORD: which control set ";
  const struct {
    const char* name;
    std::optional<SelectHeld> current, default_set;
    const char* json;
    int status;  // of a run, and of a dry run once nothing is left to set
    std::vector<std::string> warnings;
  } cases[] = {
      {"both 1",
       SelectDword(1),
       SelectDword(1),
       R"("current_control_set":1,"default_control_set":1,)",
       kOk,
       {}},
      {"Default 2",
       SelectDword(1),
       SelectDword(2),
       R"("current_control_set":1,"default_control_set":2,)",
       kNotNextBoot,
       {kDefaultIs2}},
      {"Current 2",
       SelectDword(2),
       SelectDword(1),
       R"("current_control_set":2,"default_control_set":1,)",
       kOk,
       {"warning: Select\\Current is 2: the last boot used ControlSet002, not ControlSet001, "
        "the set this command reads and sets"}},
      {"both 2",
       SelectDword(2),
       SelectDword(2),
       R"("current_control_set":2,"default_control_set":2,)",
       kNotNextBoot,
       {kDefaultIs2,
        "warning: Select\\Current is 2: the last boot used ControlSet002, not ControlSet001, "
        "the set this command reads and sets"}},
      {"no Current",
       std::nullopt,
       SelectDword(2),
       R"("current_control_set":null,"default_control_set":2,)",
       kNotNextBoot,
       {kDefaultIs2}},
      {"no Select",
       std::nullopt,
       std::nullopt,
       R"("current_control_set":null,"default_control_set":null,)",
       kOk,
       {}},
      // Four bytes that would read as 2 if the type went unchecked.
      {"REG_BINARY Current",
       SelectHeld{hive_test::kRegBinary, hive_test::Dword(2)},
       SelectDword(1),
       R"("current_control_set":null,"default_control_set":1,)",
       kOk,
       {"warning: Select\\Current" + unread + "the last boot used is unknown"}},
      {"REG_SZ Current",
       SelectHeld{hive_test::kRegSz, hive_test::Dword(2)},
       SelectDword(1),
       R"("current_control_set":null,"default_control_set":1,)",
       kOk,
       {"warning: Select\\Current" + unread + "the last boot used is unknown"}},
      {"REG_SZ Default",
       SelectDword(1),
       SelectHeld{hive_test::kRegSz, hive_test::Dword(2)},
       R"("current_control_set":1,"default_control_set":null,)",
       kNotNextBoot,
       {"warning: Select\\Default" + unread + "the next boot starts is unknown"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hive_test::TempFolder folder;
    TwoSetHive(folder.path(), c.current, c.default_set);
    std::string warned;
    for (const std::string& warning : c.warnings) {
      warned += "uvcflags: " + folder.path() + ": " + warning + "\n";
    }
    const ProgramRun json = Uvcflags({"-n", "--json", folder.path()});
    EXPECT_EQ(json.status, kWouldChange);
    EXPECT_NE(json.output.find(c.json), std::string::npos) << json.output;
    EXPECT_EQ(json.output.find("\"control_set\""), std::string::npos) << json.output;
    EXPECT_EQ(json.errors, warned);
    const ProgramRun run = Uvcflags({"--json", folder.path()});
    EXPECT_EQ(run.status, c.status);
    EXPECT_NE(
        run.output.find(R"("outcome":")" + std::string(c.status == kOk ? "ok" : "not-next-boot")),
        std::string::npos)
        << run.output;
    EXPECT_EQ(run.errors, warned);
    EXPECT_TRUE(FlagSetIn(folder.path(), "ControlSet001"));
    EXPECT_FALSE(FlagSetIn(folder.path(), "ControlSet002"));
    EXPECT_EQ(Uvcflags({"-n", folder.path()}).status, c.status) << "nothing left to set";
  }
}

// --control-set makes the change in the set it names, Select\Default's
// with "default": shown in -v and JSON, warned of no more where it is the
// set the next boot starts; a set that cannot be learned or is not there
// is refused, nothing written.
TEST(Command, ControlSetOptionChangesTheSetItNames) {
  const struct {
    const char* name;
    std::optional<SelectHeld> default_set;
    std::vector<std::string> option;
    int status;
    const char* set;  // where the flag is then; null: nowhere
    const char* verbose;
    const char* json;
    std::string errors;
  } cases[] = {
      {"default",
       SelectDword(2),
       {"--control-set=default"},
       kOk,
       "ControlSet002",
       "control set: ControlSet002 (Select\\Default)",
       R"("control_set":2,)",
       ""},
      {"a number",
       SelectDword(1),
       {"--control-set", "2"},
       kNotNextBoot,
       "ControlSet002",
       "control set: ControlSet002 (--control-set)",
       R"("control_set":2,)",
       "warning: Select\\Default is 1: the next boot starts ControlSet001, and this installation "
       "will not see a change made in ControlSet002; run again with --control-set default to "
       "make it in ControlSet001\n"
       "warning: Select\\Current is 1: the last boot used ControlSet001, not ControlSet002, the "
       "set this command reads and sets\n"},
      {"default is 1",
       SelectDword(1),
       {"--control-set=default"},
       kOk,
       "ControlSet001",
       "control set: ControlSet001 (Select\\Default)",
       R"("control_set":1,)",
       ""},
      {"no such set",
       SelectDword(1),
       {"--control-set=3"},
       kNoUsbKey,
       nullptr,
       nullptr,
       R"("control_set":3,)",
       "the hive has no ControlSet003\\Enum\\USB\n"},
      {"Default unreadable",
       SelectHeld{hive_test::kRegSz, hive_test::Dword(2)},
       {"--control-set=default"},
       kRefused,
       nullptr,
       nullptr,
       R"("control_set":null,)",
       "Select\\Default cannot be read as a REG_DWORD, so the set the next boot starts is "
       "unknown; nothing was changed\n"},
      {"Default 0",
       SelectDword(0),
       {"--control-set=default"},
       kRefused,
       nullptr,
       nullptr,
       R"("control_set":null,)",
       "Select\\Default is 0, which names no control set; nothing was changed\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hive_test::TempFolder folder;
    TwoSetHive(folder.path(), c.default_set, c.default_set);
    // Every line of standard error names the folder.
    std::string errors;
    for (const std::string& line : Lines(c.errors)) {
      errors += "uvcflags: " + folder.path() + ": " + line + "\n";
    }
    const auto with = [&](std::vector<std::string> arguments) {
      arguments.insert(arguments.end(), c.option.begin(), c.option.end());
      arguments.push_back(folder.path());
      return Uvcflags(arguments);
    };
    const ProgramRun json = with({"-n", "--json"});
    EXPECT_NE(json.output.find(c.json), std::string::npos) << json.output;
    hive_test::AgeTree(folder.path());
    const hive_test::TreeState before = hive_test::CaptureTree(folder.path());
    const ProgramRun run = with({"-v"});
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.errors, errors);
    if (c.set == nullptr) {
      EXPECT_TREE_UNCHANGED(before, folder.path());
      continue;
    }
    EXPECT_TRUE(run.output.starts_with(folder.path() + ": " + c.verbose + "\n")) << run.output;
    for (const std::string set : {"ControlSet001", "ControlSet002"}) {
      EXPECT_EQ(FlagSetIn(folder.path(), set), set == c.set) << set;
    }
  }
}

// A status-9 run's JSON cause is the line standard error shows, a driver
// key's name in UTF-8 in both (converted from Windows-1252 once).
TEST(Command, JsonCauseOfAKeyNotWritten) {
  for (const std::string driver : {"{cam}\\0000", "{cam}\\00\xc3\xa9\x31"}) {
    SCOPED_TRACE(driver);
    hive_test::TempFolder folder;
    {
      HiveBuilder hive(MakeFolder(folder.path()) + "/SYSTEM");
      hive.PutString(kUsb + "VID_04F2&PID_0001\\1", "Class", "Image")
          .PutString(kUsb + "VID_04F2&PID_0001\\1", "Driver", driver)
          .PutString(kClass + driver, "DriverDesc", "Camera");
      hive.Save();
    }
    ASSERT_EQ(chmod((folder.path() + "/SYSTEM").c_str(), 0444), 0);
    const std::string cause = "driver key " + driver + " not written: the hive file is read-only";
    const ProgramRun run = Uvcflags({"--json", folder.path()});
    EXPECT_EQ(run.status, kNotSaved);
    EXPECT_EQ(run.errors, "uvcflags: " + folder.path() + ": " + cause + "\n");
    std::string quoted;  // the cause as a JSON string: its backslash doubled
    for (const char c : cause) quoted += c == '\\' ? std::string("\\\\") : std::string(1, c);
    EXPECT_NE(run.output.find("\"cause\":\"" + quoted + "\""), std::string::npos) << run.output;
  }
}

std::string BackupOf(const ProgramRun& run) {
  const std::string marker = ": backup of the hive and its logs as they were: ";
  const std::size_t at = run.output.find(marker);
  if (at == std::string::npos) return "";
  const std::size_t start = at + marker.size();
  return run.output.substr(start, run.output.find('\n', start) - start);
}

// The documented way back: uvcflags --restore, then the backup folder
// removed.
void Restore(const std::string& backup) {
  const ProgramRun run = Uvcflags({"--restore", backup});
  EXPECT_EQ(run.status, kOk) << run.errors;
  EXPECT_EQ(run.output + run.errors, "");
  std::error_code ignored;
  std::filesystem::remove_all(backup, ignored);
}

// --backup keeps the hive as it was before the first write; putting it
// back is one command, and gives the very bytes of before, with the same
// permission bits and times.
TEST(Command, BackupRestoresTheHiveByteForByte) {
  hive_test::TempFolder folder;
  CameraHive(folder.path());
  // Bits no new file gets: the copies must carry them.
  ASSERT_EQ(chmod((folder.path() + "/SYSTEM").c_str(), 0640), 0);
  hive_test::AgeTree(folder.path());
  const hive_test::TreeState before = hive_test::CaptureTree(folder.path());
  const ProgramRun run = Uvcflags({"--backup", folder.path()});
  EXPECT_EQ(run.status, kOk) << run.errors;
  const std::string backup = BackupOf(run);
  ASSERT_TRUE(backup.starts_with(folder.path() + "/uvcflags-backup-")) << run.output;
  EXPECT_TRUE(FlagSet(folder.path()));
  EXPECT_EQ(hive_test::ReadFileBytes(backup + "/SYSTEM"), before.at("SYSTEM").bytes);
  Restore(backup);
  EXPECT_TREE_UNCHANGED(before, folder.path());
  // Nothing to write, nothing kept; a dry run keeps nothing either.
  ASSERT_EQ(Uvcflags({folder.path()}).status, kOk);
  hive_test::AgeTree(folder.path());
  const hive_test::TreeState done = hive_test::CaptureTree(folder.path());
  EXPECT_EQ(Uvcflags({"--backup", folder.path()}).output, "");
  EXPECT_EQ(
      Uvcflags({"-n", "--backup", CameraHive(folder.path() + "/other")}).output.find("backup"),
      std::string::npos);
  EXPECT_EQ(hive_test::CaptureTree(folder.path()).count("uvcflags-backup"), 0u);
}

// In a folder others may write, names planted where the backup would go
// (a link to elsewhere, for each second the run may take) are neither
// followed nor overwritten: the backup takes a name of its own.
TEST(Command, BackupNeverFollowsOrOverwritesAPlantedName) {
  hive_test::TempFolder scratch;
  const std::string folder = CameraHive(scratch.path() + "/config");
  const std::string elsewhere = MakeFolder(scratch.path() + "/elsewhere");
  const std::time_t now = std::time(nullptr);
  for (std::time_t second = now; second < now + 10; ++second) {
    std::tm utc{};
    gmtime_r(&second, &utc);
    char name[64];
    std::strftime(name, sizeof name, "/uvcflags-backup-%Y%m%dT%H%M%SZ", &utc);
    ASSERT_EQ(symlink(elsewhere.c_str(), (folder + name).c_str()), 0);
  }
  hive_test::AgeTree(scratch.path());
  const hive_test::TreeState planted = hive_test::CaptureTree(elsewhere);
  const hive_test::Bytes hive = hive_test::ReadFileBytes(folder + "/SYSTEM");
  const ProgramRun run = Uvcflags({"--backup", folder});
  EXPECT_EQ(run.status, kOk) << run.errors;
  const std::string backup = BackupOf(run);
  struct stat st {};
  ASSERT_EQ(lstat(backup.c_str(), &st), 0) << run.output;
  EXPECT_TRUE(S_ISDIR(st.st_mode)) << backup << " is a folder of its own";
  EXPECT_EQ(hive_test::ReadFileBytes(backup + "/SYSTEM"), hive);
  EXPECT_TREE_UNCHANGED(planted, elsewhere);
}

// A backup that cannot be made whole stops the run before anything is
// written, and leaves nothing of itself behind.
TEST(Command, BackupThatCannotBeMadeWritesNothing) {
  hive_test::TempFolder folder;
  CameraHive(folder.path());
  hive_test::AgeTree(folder.path());
  const hive_test::TreeState before = hive_test::CaptureTree(folder.path());
  const ProgramRun run = hive_test::RunProgram(
      UVCFLAGS_EXE, {.arguments = {"--backup", folder.path()}, .file_size_limit = 4000});
  if (run.status == hive_test::kCannotRun) GTEST_SKIP() << "cannot limit file sizes here";
  EXPECT_EQ(run.status, kNotSaved);
  EXPECT_EQ(run.output, "");
  EXPECT_EQ(run.errors, "uvcflags: " + folder.path() +
                            ": not written: the backup could not be made (File too large)\n");
  EXPECT_TREE_UNCHANGED(before, folder.path());
}

// A log planted beside the hive as a sparse file of a gigabyte is kept as
// it is, hole and all: the backup costs what the file holds, not what it
// claims, and gives back the same bytes.
TEST(Command, BackupOfASparseLogCostsWhatItHolds) {
  hive_test::TempFolder folder;
  CameraHive(folder.path());
  const std::string log = folder.path() + "/SYSTEM.LOG2";
  constexpr off_t kClaimed = off_t{1} << 30;
  {
    const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, "planted", 7, kClaimed / 2), 7);
    ASSERT_EQ(ftruncate(fd, kClaimed), 0);
    close(fd);
  }
  const ProgramRun run = Uvcflags({"--backup", folder.path()});
  EXPECT_EQ(run.status, kOk) << run.errors;
  const std::string backup = BackupOf(run);
  ASSERT_FALSE(backup.empty()) << run.output;
  struct stat kept {};
  ASSERT_EQ(stat((backup + "/SYSTEM.LOG2").c_str(), &kept), 0);
  EXPECT_EQ(kept.st_size, kClaimed);
  EXPECT_LT(kept.st_blocks * 512, off_t{1} << 20) << "the hole was written out";
  const int fd = open((backup + "/SYSTEM.LOG2").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  char planted[8] = {};
  EXPECT_EQ(pread(fd, planted, 7, kClaimed / 2), 7);
  close(fd);
  EXPECT_STREQ(planted, "planted");
}

// The backup's manifest written anew, whole and with its digest, its first
// file listed as `name` instead.
void ListFirstAs(const std::string& backup, const std::string& name) {
  const std::string path = backup + "/uvcflags-manifest";
  const hive_test::Bytes bytes = hive_test::ReadFileBytes(path);
  std::string why;
  std::optional<std::vector<BackupFile>> files =
      ParseManifest(std::string(bytes.begin(), bytes.end()), &why);
  ASSERT_TRUE(files) << why;
  files->front().name = name;
  const std::string text = ManifestText(*files);
  hive_test::WriteFileBytes(path, hive_test::Bytes(text.begin(), text.end()));
}

// A backup made by a run, in `folder`/config, and its path.
std::string MadeBackup(const std::string& folder) {
  CameraHive(folder);
  const ProgramRun run = Uvcflags({"--backup", folder});
  EXPECT_EQ(run.status, kOk) << run.errors;
  return BackupOf(run);
}

// --restore takes only a finished backup this user's run made, reached
// through no link, whose files are still what it copied; anything else is
// refused before a byte is written, and nothing planted is followed.
TEST(Command, RestoreRefusesAnythingButAFinishedBackupOfItsOwn) {
  const struct {
    const char* name;
    void (*spoil)(const std::string& folder, const std::string& backup,
                  const std::string& elsewhere);
    int status;
    const char* says;
  } cases[] = {
      {"unfinished: no manifest",
       [](const std::string&, const std::string& b, const std::string&) {
         unlink((b + "/uvcflags-manifest").c_str());
       },
       kRefused, "not a finished backup"},
      {"manifest cut short",
       [](const std::string&, const std::string& b, const std::string&) {
         hive_test::Bytes text = hive_test::ReadFileBytes(b + "/uvcflags-manifest");
         text.resize(text.size() - 10);
         hive_test::WriteFileBytes(b + "/uvcflags-manifest", text);
       },
       kRefused, "manifest"},
      {"manifest larger than any a backup writes",
       [](const std::string&, const std::string& b, const std::string&) {
         ASSERT_EQ(truncate((b + "/uvcflags-manifest").c_str(), off_t{1} << 20), 0);
       },
       kRefused, "its manifest has another hard link or is too large"},
      {"a copy changed",
       [](const std::string&, const std::string& b, const std::string&) {
         hive_test::Bytes hive = hive_test::ReadFileBytes(b + "/SYSTEM");
         hive[5000] ^= 1;
         hive_test::WriteFileBytes(b + "/SYSTEM", hive);
       },
       kRefused, "does not hold what its manifest lists"},
      {"a copy a link to a private file",
       [](const std::string&, const std::string& b, const std::string& e) {
         unlink((b + "/SYSTEM").c_str());
         ASSERT_EQ(symlink((e + "/secret").c_str(), (b + "/SYSTEM").c_str()), 0);
       },
       kRefused, "the backup's SYSTEM is missing, a link"},
      {"a copy linked elsewhere too",
       [](const std::string&, const std::string& b, const std::string& e) {
         ASSERT_EQ(link((b + "/SYSTEM").c_str(), (e + "/hard").c_str()), 0);
       },
       kRefused, "linked elsewhere"},
      {"the backup folder open to others",
       [](const std::string&, const std::string& b, const std::string&) {
         ASSERT_EQ(chmod(b.c_str(), 0777), 0);
       },
       kRefused, "not a backup this user's run made"},
      {"the backup folder a link to another",
       [](const std::string&, const std::string& b, const std::string& e) {
         ASSERT_EQ(rename(b.c_str(), (e + "/moved").c_str()), 0);
         ASSERT_EQ(symlink((e + "/moved").c_str(), b.c_str()), 0);
       },
       kNoTarget, "the backup is a link or no folder"},
      {"a manifest naming SAM",
       [](const std::string& f, const std::string& b, const std::string&) {
         ASSERT_EQ(rename((b + "/SYSTEM").c_str(), (b + "/SAM").c_str()), 0);
         ListFirstAs(b, "SAM");
         hive_test::WriteFileBytes(f + "/SAM", {'s', 'a', 'm'});
       },
       kRefused, "its manifest lists SAM first, not the SYSTEM hive"},
      {"a manifest naming SYSTEM, a NUL and more",
       [](const std::string&, const std::string& b, const std::string&) {
         ListFirstAs(b, std::string("SYSTEM\0x", 8));
       },
       kRefused, "its manifest lists a name with a byte no name of the hive or its logs has"},
      {"the hive a link to a private file",
       [](const std::string& f, const std::string&, const std::string& e) {
         unlink((f + "/SYSTEM").c_str());
         ASSERT_EQ(symlink((e + "/secret").c_str(), (f + "/SYSTEM").c_str()), 0);
       },
       kNoTarget, "SYSTEM is not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hive_test::TempFolder scratch;
    const std::string folder = scratch.path() + "/config";
    const std::string elsewhere = MakeFolder(scratch.path() + "/elsewhere");
    hive_test::WriteFileBytes(elsewhere + "/secret", {'s', 'e', 'c', 'r', 'e', 't'});
    ASSERT_EQ(chmod((elsewhere + "/secret").c_str(), 0600), 0);
    const std::string backup = MadeBackup(folder);
    ASSERT_FALSE(backup.empty());
    c.spoil(folder, backup, elsewhere);
    hive_test::AgeTree(scratch.path());
    const hive_test::TreeState before = hive_test::CaptureTree(scratch.path());
    const ProgramRun run = Uvcflags({"--restore", "-v", backup});
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.output, "");
    EXPECT_TRUE(run.errors.starts_with("uvcflags: " + backup + ": ")) << run.errors;
    EXPECT_NE(run.errors.find(c.says), std::string::npos) << run.errors;
    EXPECT_TREE_UNCHANGED(before, scratch.path());
  }
}

// -n checks the backup and says what it would put back and remove, writing
// nothing; --json says what a restore did, file by file.
TEST(Command, RestoreDryRunSaysWhatItWouldDoAndJsonWhatItDid) {
  hive_test::TempFolder scratch;
  const std::string folder = scratch.path() + "/config";
  const std::string backup = MadeBackup(folder);
  ASSERT_FALSE(backup.empty());
  hive_test::AgeTree(scratch.path());
  const hive_test::TreeState before = hive_test::CaptureTree(scratch.path());
  const std::size_t size = hive_test::ReadFileBytes(backup + "/SYSTEM").size();
  const ProgramRun dry = Uvcflags({"--restore", "-nv", backup});
  EXPECT_EQ(dry.status, kWouldChange) << dry.errors;
  EXPECT_EQ(dry.output, folder + ": SYSTEM: would put back (" + std::to_string(size) +
                            " bytes from " + backup + ")\n" + folder +
                            ": SYSTEM.LOG1: would remove (not in the backup)\n");
  EXPECT_TREE_UNCHANGED(before, scratch.path());
  const ProgramRun run = Uvcflags({"--restore", "--json", backup});
  EXPECT_EQ(run.status, kOk) << run.errors;
  EXPECT_EQ(run.output,
            "{\"restore\":\"" + backup + "\",\"folder\":\"" + folder +
                "\",\"dry_run\":false,\"status\":0,\"outcome\":\"ok\",\"cause\":null,"
                "\"files\":[{\"name\":\"SYSTEM\",\"action\":\"put back\",\"size\":" +
                std::to_string(size) +
                "},{\"name\":\"SYSTEM.LOG1\",\"action\":\"removed\",\"size\":null}]}\n");
  EXPECT_FALSE(FlagSet(folder));
  EXPECT_EQ(Uvcflags({"--restore", "--backup", backup}).status, kUsage);
  EXPECT_EQ(Uvcflags({"--restore"}, folder).status, kUsage);
}

// A restore stopped after making its copies leaves them behind, each a
// whole hive, and maybe the hive it set aside; the restore that finishes
// removes them, and only them: a name of another shape, a link, a folder,
// a file with another hard link stay as they are. A dry run names what it
// would remove.
TEST(Command, RestoreThatFinishesRemovesWhatAStoppedOneLeft) {
  hive_test::TempFolder scratch;
  const std::string folder = scratch.path() + "/config";
  const std::string backup = MadeBackup(folder);
  ASSERT_FALSE(backup.empty());
  const hive_test::Bytes hive = hive_test::ReadFileBytes(backup + "/SYSTEM");
  const std::string left[] = {"uvcflags-restore-0123456789abcdef-0",
                              "uvcflags-restore-0123456789abcdef-1",
                              "uvcflags-restore-0123456789abcdef-replaced-SYSTEM"};
  for (const std::string& name : left) hive_test::WriteFileBytes(folder + "/" + name, hive);
  const std::string elsewhere = MakeFolder(scratch.path() + "/elsewhere");
  hive_test::WriteFileBytes(elsewhere + "/file", {'f'});
  const std::string kept[] = {"uvcflags-restore-notes", "uvcflags-restore-0123456789abcdef-0.bak",
                              "uvcflags-restore-fedcba9876543210-0",
                              "uvcflags-restore-fedcba9876543210-1",
                              "uvcflags-restore-fedcba9876543210-2"};
  hive_test::WriteFileBytes(folder + "/" + kept[0], {'n'});
  hive_test::WriteFileBytes(folder + "/" + kept[1], hive);
  ASSERT_EQ(symlink((elsewhere + "/file").c_str(), (folder + "/" + kept[2]).c_str()), 0);
  ASSERT_EQ(link((elsewhere + "/file").c_str(), (folder + "/" + kept[3]).c_str()), 0);
  MakeFolder(folder + "/" + kept[4]);
  const std::string why = " (left by a restore that was stopped)\n";
  const ProgramRun dry = Uvcflags({"--restore", "-nv", backup});
  EXPECT_EQ(dry.status, kWouldChange) << dry.errors;
  const ProgramRun run = Uvcflags({"--restore", "-v", backup});
  EXPECT_EQ(run.status, kOk) << run.errors;
  for (const std::string& name : left) {
    EXPECT_NE(dry.output.find(folder + ": " + name + ": would remove" + why), std::string::npos)
        << dry.output;
    EXPECT_NE(run.output.find(folder + ": " + name + ": removed" + why), std::string::npos)
        << run.output;
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder + "/" + name))) << name;
  }
  for (const std::string& name : kept) {
    EXPECT_TRUE(fs::exists(fs::symlink_status(folder + "/" + name))) << name;
  }
  EXPECT_EQ(hive_test::ReadFileBytes(elsewhere + "/file"), hive_test::Bytes{'f'});
}

// --restore given the installation instead of one of its backups (its
// root, a folder on the way down, the folder of its hives, the hive
// itself), as people type it once they have forgotten the backup's name:
// it is no backup, and the backups --backup made beside the hive (not an
// unfinished one) are named, with the command that puts the last one
// back. Nothing is written.
TEST(Command, RestoreGivenTheInstallationNamesItsBackups) {
  hive_test::TempFolder scratch;
  const std::string root = scratch.path() + "/win";
  const std::string config = CameraHive(root + "/Windows/System32/config");
  const std::string is = ": not a backup, but an installation whose hives are in " + config;
  const ProgramRun none = Uvcflags({"--restore", root});
  EXPECT_EQ(none.status, kNoTarget);
  EXPECT_EQ(none.errors,
            "uvcflags: " + root + is + ", and no backup --backup made is beside them\n");
  const std::string first = BackupOf(Uvcflags({"--backup", root}));
  ASSERT_EQ(Uvcflags({"--restore", first}).status, kOk);
  const std::string last = BackupOf(Uvcflags({"--backup", root}));
  ASSERT_FALSE(first.empty() || last.empty() || first == last);
  MakeFolder(config + "/uvcflags-backup-unfinished-0123456789abcdef");
  const std::string named =
      "; the backups --backup made there, oldest first: " + fs::path(first).filename().string() +
      ", " + fs::path(last).filename().string() +
      "; to put the last one back: uvcflags --restore " + last + "\n";
  hive_test::AgeTree(scratch.path());
  const hive_test::TreeState before = hive_test::CaptureTree(scratch.path());
  for (const std::string& target :
       {root, root + "/", root + "/Windows", config, config + "/SYSTEM"}) {
    SCOPED_TRACE(target);
    const ProgramRun run = Uvcflags({"--restore", "-v", target});
    EXPECT_EQ(run.status, kNoTarget);
    EXPECT_EQ(run.output, "");
    EXPECT_EQ(run.errors, "uvcflags: " + target + is + named);
  }
  EXPECT_TREE_UNCHANGED(before, scratch.path());
  EXPECT_EQ(Uvcflags({"--restore", last}).status, kOk);
  EXPECT_FALSE(FlagSet(config));
}

// A dirty hive whose logs cannot recover it: each log and why it could
// not serve; nothing changed.
void MakeDirty(const std::string& folder) {
  CameraHive(folder);
  CrashWhileSetting(folder, 5);
}

// SYSTEM.LOG1 damaged in its first entry, so that it cannot serve.
void DamageLog1(const std::string& folder) {
  hive_test::Bytes log = hive_test::ReadFileBytes(folder + "/SYSTEM.LOG1");
  log[512 + 100] ^= 0xFF;
  hive_test::WriteFileBytes(folder + "/SYSTEM.LOG1", log);
}

void Reseal(const std::string& path, const std::function<void(hive_test::Bytes&)>& change) {
  hive_test::Bytes bytes = hive_test::ReadFileBytes(path);
  change(bytes);
  hive_test::SealBaseBlock(&bytes);
  hive_test::WriteFileBytes(path, bytes);
}

std::uint32_t Load32At(const hive_test::Bytes& bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (std::size_t i = 4; i > 0; --i) value = value << 8 | std::uint32_t{bytes[at + i - 1]};
  return value;
}

void Store32At(hive_test::Bytes& bytes, std::size_t at, std::uint32_t value) {
  for (std::size_t i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

TEST(Command, DirtyHiveNamesEachLogAndWhyItCouldNotServe) {
  const struct {
    const char* name;
    std::function<void(const std::string&)> spoil;
    const char* says;
  } cases[] = {
      {"no logs", [](const std::string& f) { unlink((f + "/SYSTEM.LOG1").c_str()); },
       "SYSTEM.LOG1 absent; SYSTEM.LOG2 absent; SYSTEM.LOG absent"},
      {"damaged", DamageLog1,
       "SYSTEM.LOG1 damaged at offset 0x200; SYSTEM.LOG2 absent; SYSTEM.LOG absent"},
      {"no log",
       [](const std::string& f) {
         hive_test::WriteFileBytes(f + "/SYSTEM.LOG1", hive_test::Bytes(4096, 'x'));
       },
       "SYSTEM.LOG1 is no log (no log header)"},
      {"empty", [](const std::string& f) { hive_test::WriteFileBytes(f + "/SYSTEM.LOG1", {}); },
       "SYSTEM.LOG1 is empty; SYSTEM.LOG2 absent"},
      {"another hive's",
       [](const std::string& f) {
         Reseal(f + "/SYSTEM.LOG1", [](hive_test::Bytes& b) {
           b[0x30] = 'X';
           b[hive_test::kPrimarySequenceOffset] = b[hive_test::kSecondarySequenceOffset] = 0;
         });
       },
       "SYSTEM.LOG1 is another hive's log"},
      {"short",
       [](const std::string& f) {
         const hive_test::Bytes log = hive_test::ReadFileBytes(f + "/SYSTEM.LOG1");
         const std::uint32_t logged = Load32At(log, hive_test::kPrimarySequenceOffset);
         Reseal(f + "/SYSTEM", [logged](hive_test::Bytes& b) {
           Store32At(b, hive_test::kPrimarySequenceOffset, logged + 3);
           Store32At(b, hive_test::kSecondarySequenceOffset, logged + 2);
         });
       },
       "SYSTEM.LOG1 stops short of the hive's sequence number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hive_test::TempFolder folder;
    MakeDirty(folder.path());
    c.spoil(folder.path());
    hive_test::AgeTree(folder.path());
    const hive_test::TreeState before = hive_test::CaptureTree(folder.path());
    const ProgramRun run = Uvcflags({folder.path()});
    EXPECT_EQ(run.status, kRefused);
    EXPECT_TRUE(
        run.errors.starts_with("uvcflags: " + folder.path() +
                               ": the hive is dirty and its logs cannot recover it: " + c.says))
        << run.errors;
    EXPECT_EQ(Lines(run.errors).size(), 1u);
    EXPECT_TREE_UNCHANGED(before, folder.path());
  }
}

// --accept-dirty takes such a hive as its file holds it, after keeping the
// hive and its logs; the result is a clean hive that libhivex and the
// engine's own check read with the value set.
TEST(Command, AcceptDirtyKeepsTheFilesAndGivesASoundHive) {
  hive_test::TempFolder folder;
  MakeDirty(folder.path());
  DamageLog1(folder.path());
  hive_test::AgeTree(folder.path());
  const hive_test::TreeState before = hive_test::CaptureTree(folder.path());
  const std::string warning =
      "uvcflags: " + folder.path() +
      ": warning: the hive is dirty and its logs cannot recover it (SYSTEM.LOG1 damaged at "
      "offset 0x200; SYSTEM.LOG2 absent; SYSTEM.LOG absent); ";

  const ProgramRun dry = Uvcflags({"-nv", "--accept-dirty", folder.path()});
  EXPECT_EQ(dry.status, kWouldChange);
  EXPECT_EQ(dry.errors, warning + "read as the file holds it: what only its logs held is lost\n");
  EXPECT_TREE_UNCHANGED(before, folder.path());

  const ProgramRun run = Uvcflags({"-v", "--accept-dirty", folder.path()});
  EXPECT_EQ(run.status, kOk);
  EXPECT_EQ(run.errors, warning + "taken as the file holds it: what only its logs held is lost\n");
  EXPECT_NE(run.output.find("{cam}\\0000: set (was REG_DWORD 5)"), std::string::npos) << run.output;
  const std::string backup = BackupOf(run);
  ASSERT_FALSE(backup.empty()) << run.output;
  EXPECT_EQ(hive_test::ReadFileBytes(backup + "/SYSTEM"), before.at("SYSTEM").bytes);
  EXPECT_EQ(hive_test::ReadFileBytes(backup + "/SYSTEM.LOG1"), before.at("SYSTEM.LOG1").bytes);

  EXPECT_TRUE(FlagSet(folder.path())) << "libhivex reads the value";
  const hive_test::Bytes hive = hive_test::ReadFileBytes(folder.path() + "/SYSTEM");
  EXPECT_EQ(Load32At(hive, hive_test::kPrimarySequenceOffset),
            Load32At(hive, hive_test::kSecondarySequenceOffset))
      << "clean";
  {
    hive::HiveStore store(folder.path(), {.read_only = true});
    registry::KeyHandle key = 0;
    ASSERT_EQ(store.OpenKey(("SYSTEM\\" + kClass + "{cam}\\0000").c_str(), registry::KeyRead, &key),
              0)
        << hive::Describe(store.Refusal());
    std::uint8_t data[4] = {};
    std::uint32_t size = sizeof data;
    EXPECT_EQ(store.QueryValue(key, "UvcFlags", data, &size, nullptr), 0);
    EXPECT_EQ(data[0], 16);
    store.CloseKey(key);
  }
  Restore(backup);
  EXPECT_TREE_UNCHANGED(before, folder.path());
}

// A header whose checksum is wrong is no header the file can be trusted
// for: --accept-dirty still refuses the hive, keeps no backup and writes
// nothing, whether its sequence numbers or its checksum alone make it
// dirty.
TEST(Command, AcceptDirtyRefusesAHeaderWhoseChecksumIsWrong) {
  constexpr std::size_t kReservedByte = 0x180;  // inside the checksum, read by nothing else
  const struct {
    const char* name;
    std::function<void(const std::string&)> make;
    const char* logs;
  } cases[] = {
      {"dirty, its log damaged",
       [](const std::string& f) {
         MakeDirty(f);
         DamageLog1(f);
       },
       "SYSTEM.LOG1 damaged at offset 0x200; SYSTEM.LOG2 absent; SYSTEM.LOG absent"},
      {"clean by its numbers, no logs", [](const std::string& f) { CameraHive(f); },
       "SYSTEM.LOG1 absent; SYSTEM.LOG2 absent; SYSTEM.LOG absent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hive_test::TempFolder folder;
    c.make(folder.path());
    hive_test::Bytes hive = hive_test::ReadFileBytes(folder.path() + "/SYSTEM");
    hive[kReservedByte] ^= 0x01;
    hive_test::WriteFileBytes(folder.path() + "/SYSTEM", hive);
    hive_test::AgeTree(folder.path());
    const hive_test::TreeState before = hive_test::CaptureTree(folder.path());
    for (const char* dry : {"-nv", "-v"}) {
      const ProgramRun run = Uvcflags({dry, "--accept-dirty", folder.path()});
      EXPECT_EQ(run.status, kRefused) << dry;
      EXPECT_EQ(run.errors, "uvcflags: " + folder.path() +
                                ": the hive is dirty and its logs cannot recover it: " + c.logs +
                                "; its header's checksum is wrong, so not even the file as it is "
                                "can be taken\n")
          << dry;
      EXPECT_TREE_UNCHANGED(before, folder.path());
    }
  }
}

}  // namespace
