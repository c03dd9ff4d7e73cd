// The Linux command run as a process: its options, targets, reports and
// exit statuses, and that whatever it must not write stays byte for byte.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "hive/commit.h"
#include "hive/commit_fault.h"
#include "hive/hive_store.h"
#include "tests/offline/support/empty_hive.h"
#include "tests/offline/support/exit_statuses.h"
#include "tests/offline/support/folder_state.h"
#include "tests/offline/support/hive_builder.h"
#include "tests/offline/support/run_program.h"
#include "tests/offline/support/temp_folder.h"

namespace {

using hive_test::HiveBuilder;
using hive_test::ProgramRun;
using hive_test::RunOptions;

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
      {{"--dry-run=yes", folder.path()}, {}, "unknown option '--dry-run=yes'"},
      {{folder.path(), "--jsn"}, {}, "unknown option '--jsn'"},
      {{}, {}, "no target"},
      {{"-v"}, std::string(), "no target"},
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

bool FailAtMarkClean(hive::CommitStep step) {
  return step == hive::CommitStep::MarkClean;
}

// Leaves the hive in `folder` dirty, as a crash before the end of a commit
// leaves it: its driver key's UvcFlags is `number` only in SYSTEM.LOG1.
void CrashWhileSetting(const std::string& folder, std::uint32_t number) {
  const hive::CommitFault previous = hive::SetCommitFaultForTesting(FailAtMarkClean);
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
  hive::SetCommitFaultForTesting(previous);
  const hive_test::Bytes bytes = hive_test::ReadFileBytes(folder + "/SYSTEM");
  ASSERT_NE(bytes[hive_test::kPrimarySequenceOffset], bytes[hive_test::kSecondarySequenceOffset]);
}

TEST(Command, DryRunSeesWhatTheLogsOfADirtyHiveHold) {
  const struct {
    std::uint32_t logged;
    int status;
    const char* outcome;
  } cases[] = {{16, kOk, "already 16"}, {5, kWouldChange, "would set (was another number)"}};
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
    ": vid_04f2&pid_00\xc3\xa9\x31\\a\"b? -> {cam-\xc3\xbc}\\0002: set (was another type)",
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
                       "VID_04F2&PID_0001\t1\t{cam}\\0000\tmissing\tset\tNone",
                       "VID_04F2&PID_0001\t2\t{cam}\\0001\t16\talready 16\tNone",
                       "VID_04F2&PID_0001\t3\t{cam}\\0009\tNone\tno such driver key\tNone",
                       "VID_04F2&PID_0001\t4\t\tNone\tempty Driver\tNone",
                       "VID_04F2&PID_0001\t5\tNone\tNone\tno Driver value\tNone",
                       "vid_04f2&pid_00\xc3\xa9\x31\ta\"b\x01\t{cam-\xc3\xbc}\\0002\tanother "
                       "type\tset\tNone",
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
  EXPECT_EQ(run.errors, "uvcflags: " + mounted +
                            ": driver key {cam}\\0000 not written: read-only file system\n");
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
  EXPECT_EQ(run.errors, "uvcflags: " + folder.path() + ": the hive is locked by another process\n");
  EXPECT_TREE_UNCHANGED(before, folder.path());
}

}  // namespace
