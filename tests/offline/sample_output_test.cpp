// The sample sessions of README.md and doc/offline.md are the command's own
// output: each block of "$ command" lines and what follows them is run on
// sample installations under a scratch folder standing for /mnt, and the
// output compared line for line.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/offline/support/empty_hive.h"
#include "tests/offline/support/run_program.h"
#include "tests/offline/support/sample_hive.h"
#include "tests/offline/support/temp_folder.h"

namespace {

struct Command {
  std::string line;  // after "$ "
  std::string output;
};

// The blocks of a Markdown file indented by four spaces whose first line
// starts with "$ ": each command and the lines up to the next one.
std::vector<std::vector<Command>> Sessions(const std::string& path) {
  std::ifstream in(path);
  EXPECT_TRUE(in) << path;
  std::vector<std::vector<Command>> sessions;
  bool in_session = false;
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("    ")) {
      in_session = false;
      continue;
    }
    const std::string text = line.substr(4);
    if (text.starts_with("$ ")) {
      if (!in_session) sessions.emplace_back();
      in_session = true;
      sessions.back().push_back({text.substr(2), ""});
    } else if (in_session) {
      sessions.back().back().output += text + "\n";
    }
  }
  return sessions;
}

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// A backup folder's name holds the time it was made: "20261214T051600Z"
// after its prefix, replaced by `with`.
std::string Timeless(std::string text, const std::string& with) {
  const std::string prefix = "uvcflags-backup-";
  const std::string shape = "ddddddddTddddddZ";  // d: a digit
  const auto stamped = [&](std::size_t at) {
    if (at + shape.size() > text.size()) return false;
    for (std::size_t i = 0; i < shape.size(); ++i) {
      const char c = text[at + i];
      if (shape[i] == 'd' ? (c < '0' || c > '9') : c != shape[i]) return false;
    }
    return true;
  };
  for (std::size_t at = 0; (at = text.find(prefix, at)) != std::string::npos;) {
    at += prefix.size();
    if (stamped(at)) text.replace(at, shape.size(), with);
  }
  return text;
}

void MakeInstallation(const std::string& root) {
  const std::string config = root + "/Windows/System32/config";
  ASSERT_EQ(system(("mkdir -p '" + config + "'").c_str()), 0);
  hive_test::WriteSampleHive(config);
}

// What the samples run on: /mnt/win, a sample installation; /mnt/usb, an
// empty folder; /mnt/hib, a hibernated installation; /mnt/old, one whose
// hive is dirty and has no log.
void MakeMounts(const std::string& mnt) {
  MakeInstallation(mnt + "/win");
  ASSERT_EQ(mkdir((mnt + "/usb").c_str(), 0755), 0);
  MakeInstallation(mnt + "/hib");
  hive_test::WriteFileBytes(mnt + "/hib/hiberfil.sys", {'H', 'I', 'B', 'R'});
  MakeInstallation(mnt + "/old");
  const std::string hive = mnt + "/old/Windows/System32/config/SYSTEM";
  std::vector<std::uint8_t> bytes = hive_test::ReadFileBytes(hive);
  ++bytes[hive_test::kPrimarySequenceOffset];
  hive_test::SealBaseBlock(&bytes);
  hive_test::WriteFileBytes(hive, bytes);
}

void CheckSessions(const std::string& file) {
  const std::string exe = UVCFLAGS_EXE;
  const std::string bin = exe.substr(0, exe.rfind('/'));
  for (const std::vector<Command>& session :
       Sessions(std::string(UVCFLAGS_SOURCE_DIR) + "/" + file)) {
    hive_test::TempFolder scratch;
    const std::string mnt = scratch.path() + "/mnt";
    MakeMounts(mnt);
    if (testing::Test::HasFatalFailure()) return;
    for (const Command& command : session) {
      SCOPED_TRACE(file + ": $ " + command.line);
      const std::string script = "sudo() { \"$@\"; }; PATH='" + bin + "':$PATH; exec 2>&1; " +
                                 Timeless(Replace(command.line, "/mnt/", mnt + "/"), "*");
      const hive_test::ProgramRun run = hive_test::RunProgram(
          "/bin/sh", {.arguments = {"-c", script}, .working_directory = scratch.path()});
      EXPECT_EQ(Timeless(Replace(run.output, mnt + "/", "/mnt/"), "TIME"),
                Timeless(command.output, "TIME"));
    }
  }
}

TEST(SampleOutput, ReadmeSessionsAreTheCommandsOwnOutput) {
  CheckSessions("README.md");
}

TEST(SampleOutput, OfflineGuideSessionsAreTheCommandsOwnOutput) {
  CheckSessions("doc/offline.md");
}

}  // namespace
