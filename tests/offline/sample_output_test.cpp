// The sample sessions of README.md and doc/offline.md are the command's own
// output: each block of "$ command" lines and what follows them is run on
// sample installations under a scratch folder standing for /mnt, and the
// output compared line for line.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>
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

// A backup folder's name holds the time it was made.
std::string Timeless(const std::string& text, const char* with) {
  static const std::regex kStamp("uvcflags-backup-[0-9]{8}T[0-9]{6}Z");
  return std::regex_replace(text, kStamp, with);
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
      const std::string script =
          "sudo() { \"$@\"; }; PATH='" + bin + "':$PATH; exec 2>&1; " +
          Timeless(Replace(command.line, "/mnt/", mnt + "/"), "uvcflags-backup-*");
      const hive_test::ProgramRun run = hive_test::RunProgram(
          "/bin/sh", {.arguments = {"-c", script}, .working_directory = scratch.path()});
      EXPECT_EQ(Timeless(Replace(run.output, mnt + "/", "/mnt/"), "uvcflags-backup-TIME"),
                Timeless(command.output, "uvcflags-backup-TIME"));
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
