#include "app/offline_command.h"

#include <cstdio>
#include <string>
#include <vector>

#include "app/command_line.h"
#include "app/exit_status.h"
#include "app/report.h"
#include "app/target_run.h"

namespace {

void Write(std::FILE* stream, const std::string& text) {
  if (!text.empty()) std::fwrite(text.data(), 1, text.size(), stream);
}

}  // namespace

int RunOfflineCommand(int argc, const char* const* argv, const char* hive_dir_variable) {
  const CommandLine line = ParseCommandLine(argc, argv, hive_dir_variable);
  if (!line.usage_error.empty()) {
    Write(stderr, "uvcflags: " + line.usage_error + "\nTry 'uvcflags --help'.\n");
    return kExitUsage;
  }
  if (line.help) {
    Write(stdout, HelpText());
    return std::fflush(stdout) == 0 ? kExitOk : kExitUsage;
  }
  if (line.version) {
    Write(stdout, VersionText());
    return std::fflush(stdout) == 0 ? kExitOk : kExitUsage;
  }

  std::vector<ExitStatus> statuses;
  for (const std::string& target : line.targets) {
    const TargetReport report = RunTarget(target, line.dry_run);
    statuses.push_back(report.status);
    Write(stderr, ErrorLines(report));
    if (line.json) {
      Write(stdout, JsonLine(report));
    } else if (line.verbose) {
      Write(stdout, VerboseLines(report));
    }
    // Each target's report is out before the next one starts.
    std::fflush(stdout);
  }
  return CombineStatuses(statuses);
}
