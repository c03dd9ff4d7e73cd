// Memory that runs out while one target is handled or reported ends that
// target with 3, never the command: the targets after it are handled and
// reported as ever. Each case runs the command in a child process whose
// global allocator (failing_allocator.h) fails one allocation, at each
// allocation the first target costs in turn.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/command/offline_command.h"
#include "app/command/report.h"
#include "app/command/target_run.h"
#include "tests/offline/support/hive_builder.h"
#include "tests/offline/support/temp_folder.h"
#include "tests/unit/failing_allocator.h"

namespace {

using hive_test::HiveBuilder;

const std::string kUsb = "ControlSet001\\Enum\\USB\\VID_04F2&PID_0001\\1";
const std::string kDriverKey = "ControlSet001\\Control\\Class\\{cam}\\0000";

// A SYSTEM hive in `folder` with one camera whose driver key holds
// UvcFlags as `type` and `data`.
std::string CameraHive(const std::string& folder, std::uint32_t type, hive_test::Bytes data) {
  HiveBuilder hive(folder + "/SYSTEM");
  hive.PutString(kUsb, "Class", "Image")
      .PutString(kUsb, "Driver", "{cam}\\0000")
      .PutValue(kDriverKey, "UvcFlags", type, std::move(data));
  hive.Save();
  return folder;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct ChildRun {
  bool returned = false;  // RunOfflineCommand returned: nothing escaped it
  int status = -1;
  std::string output;
  std::string errors;
};

// The command with `arguments`, in a child process; from `fail_at` on (in
// allocations after it starts), one allocation fails. Without `fail_at`,
// the line "allocations N" follows its errors.
ChildRun RunCommand(const std::vector<std::string>& arguments, std::optional<std::size_t> fail_at,
                    const std::string& scratch) {
  const std::string out = scratch + "/out";
  const std::string err = scratch + "/err";
  std::vector<const char*> argv{"uvcflags"};
  for (const std::string& argument : arguments) argv.push_back(argument.c_str());
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int err_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out_fd < 0 || err_fd < 0 || dup2(out_fd, 1) < 0 || dup2(err_fd, 2) < 0) _exit(120);
    const std::size_t before = test_support::AllocationCount();
    if (fail_at) test_support::FailSomeAllocationsAfter(*fail_at, 1);
    const int status = RunOfflineCommand(static_cast<int>(argv.size()), argv.data(),
                                         /*hive_dir_variable=*/nullptr);
    test_support::AllowAllocations();
    if (!fail_at) {
      std::fprintf(stderr, "allocations %zu\n", test_support::AllocationCount() - before);
    }
    std::fflush(nullptr);
    _exit(status);
  }
  ChildRun run;
  int wait_status = 0;
  if (pid < 0 || waitpid(pid, &wait_status, 0) != pid) return run;
  run.returned = WIFEXITED(wait_status);
  run.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
  run.output = ReadAll(out);
  run.errors = ReadAll(err);
  return run;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(ReportMemory, MemoryRunningOutForOneTargetEndsThatTargetAlone) {
  hive_test::TempFolder scratch;
  // The first target's old value is larger than any report shows of it.
  hive_test::Bytes large;
  for (int i = 0; i < 20000; ++i) large.insert(large.end(), {'a', 0, 'b', 0, 0, 0});
  large.insert(large.end(), {0, 0});
  const std::string first = scratch.path() + "/first";
  const std::string second = scratch.path() + "/second";
  ASSERT_EQ(mkdir(first.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(second.c_str(), 0755), 0);
  CameraHive(first, hive_test::kRegMultiSz, large);
  CameraHive(second, hive_test::kRegDword, hive_test::Dword(1));

  for (const char* mode : {"--json", "-v"}) {
    SCOPED_TRACE(mode);
    const std::vector<std::string> both{"-n", mode, first, second};
    const ChildRun whole = RunCommand(both, std::nullopt, scratch.path());
    ASSERT_TRUE(whole.returned);
    ASSERT_EQ(whole.status, 1) << whole.errors;
    const std::vector<std::string> lines = Lines(whole.output);
    ASSERT_EQ(lines.size(), 2u) << whole.output;
    const std::string second_line = lines[1] + "\n";
    ASSERT_NE(second_line.find(second), std::string::npos) << second_line;
    // What the first target costs, arguments read and report made included.
    const ChildRun alone = RunCommand({"-n", mode, first}, std::nullopt, scratch.path());
    const std::size_t mark = alone.errors.rfind("allocations ");
    ASSERT_NE(mark, std::string::npos) << alone.errors;
    const std::size_t costs = std::stoul(alone.errors.substr(mark + 12));
    ASSERT_GT(costs, 0u);

    std::size_t failed_targets = 0;
    for (std::size_t at = 0; at < costs; ++at) {
      SCOPED_TRACE("allocation " + std::to_string(at));
      const ChildRun run = RunCommand(both, at, scratch.path());
      ASSERT_TRUE(run.returned) << "memory running out ended the command";
      if (run.errors == "uvcflags: out of memory\n") {
        // Before any target: the arguments could not be read.
        EXPECT_EQ(run.status, 3);
        EXPECT_EQ(run.output, "");
        continue;
      }
      // The second target ran and was reported as ever.
      ASSERT_TRUE(run.output.ends_with(second_line)) << run.output;
      if (run.output == whole.output) {
        EXPECT_EQ(run.status, 1);
        continue;
      }
      // The first one ended with 3 and said so.
      ++failed_targets;
      EXPECT_EQ(run.status, 10);
      EXPECT_TRUE(run.errors.starts_with("uvcflags: " + first + ": ")) << run.errors;
      EXPECT_NE(run.errors.find("out of memory"), std::string::npos) << run.errors;
      if (std::string(mode) == "--json") {
        EXPECT_NE(run.output.find(R"("status":3,"outcome":"out-of-memory")"), std::string::npos)
            << run.output;
      }
    }
    EXPECT_GT(failed_targets, 0u);
  }
}

// The most bytes held at once while `target` is run and reported.
std::size_t PeakOfTarget(const std::string& target, bool dry_run) {
  test_support::PeakHeldBytes();
  const std::size_t before = test_support::PeakHeldBytes();
  {
    TargetOptions options;
    options.dry_run = dry_run;
    const TargetReport report = RunTarget(target, options);
    EXPECT_EQ(report.status, dry_run ? kExitWouldChange : kExitOk) << report.cause;
    const std::string lines = ErrorLines(report) + VerboseLines(report) + JsonLine(report);
    EXPECT_LT(lines.size(), 4000u) << lines.substr(0, 200);
  }
  return test_support::PeakHeldBytes() - before;
}

// A driver key's old value costs a run no more than what its report shows
// of it: with a REG_MULTI_SZ of many short strings held there, a run and
// its -v and JSON report hold about what they hold with the same value
// beside it under another name.
TEST(ReportMemory, AnOldValueCostsNoMoreThanItsReportShows) {
  hive_test::TempFolder scratch;
  hive_test::Bytes strings;
  for (int i = 0; i < 200000; ++i) strings.insert(strings.end(), {'a', 0, 0, 0});
  const std::string held = scratch.path() + "/held";
  const std::string beside = scratch.path() + "/beside";
  ASSERT_EQ(mkdir(held.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(beside.c_str(), 0755), 0);
  CameraHive(held, hive_test::kRegMultiSz, strings);
  {
    HiveBuilder hive(beside + "/SYSTEM");
    hive.PutString(kUsb, "Class", "Image")
        .PutString(kUsb, "Driver", "{cam}\\0000")
        .PutValue(kDriverKey, "UvcFlagz", hive_test::kRegMultiSz, strings);
    hive.Save();
  }
  constexpr std::size_t kSlack = 64 << 10;
  for (const bool dry_run : {true, false}) {
    SCOPED_TRACE(dry_run ? "dry run" : "run");
    const std::size_t without = PeakOfTarget(beside, dry_run);
    EXPECT_LT(PeakOfTarget(held, dry_run), without + kSlack);
  }
}

}  // namespace
