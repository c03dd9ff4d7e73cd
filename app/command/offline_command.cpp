#include "app/command/offline_command.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "app/command/command_line.h"
#include "app/command/exit_status.h"
#include "app/command/report.h"
#include "app/command/restore.h"
#include "app/command/restore_report.h"
#include "app/command/target_run.h"

namespace {

// Standard output and error, written to and flushed at once; the first
// failure of either is kept, and the run goes on to its other targets.
class Streams {
 public:
  void Out(std::string_view text) { Write(stdout, text); }
  void Err(std::string_view text) { Write(stderr, text); }
  bool Failed() const { return failure_ != 0; }

  // "uvcflags: write error: ..." on standard error, as far as it can still
  // be written; the status a run with a lost report ends with.
  int ReportFailure() {
    const std::string line =
        std::string("uvcflags: write error: ") + std::strerror(failure_) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    return kExitOutputFailed;
  }

 private:
  void Write(std::FILE* stream, std::string_view text) {
    if (text.empty()) return;
    errno = 0;
    const bool written =
        std::fwrite(text.data(), 1, text.size(), stream) == text.size() && std::fflush(stream) == 0;
    if (!written && failure_ == 0) failure_ = errno != 0 ? errno : EIO;
    std::clearerr(stream);
  }

  int failure_ = 0;
};

// --control-set as ParseCommandLine checked it: empty, "default" or 1..999.
ControlSetChoice ControlSetOf(const std::string& named) {
  if (named.empty()) return {};
  if (named == "default") return {.chosen = true, .from_default = true};
  return {.chosen = true, .number = static_cast<std::uint32_t>(std::stoul(named))};
}

// What a target's report says on each stream.
void Report(const TargetReport& report, const CommandLine& line, Streams& streams) {
  streams.Err(ErrorLines(report));
  if (line.json) {
    streams.Out(JsonLine(report));
  } else {
    streams.Out(line.verbose ? VerboseLines(report) : QuietLines(report));
  }
}

// One target run and reported; its status. Memory that runs out while its
// report is put together ends that target with 3, not the command: what
// its run did stands (a hive it wrote stays written, a backup it made is
// still named), and the next target runs.
ExitStatus HandleTarget(const std::string& target, const TargetOptions& options,
                        const CommandLine& line, Streams& streams) {
  TargetReport report;
  try {
    report = RunTarget(target, options);
    Report(report, line, streams);
    return report.status;
  } catch (const std::bad_alloc&) {
  }
  try {
    report.changes.clear();
    // Memory may have run out before the run named its target.
    if (report.folder.empty()) report.target = report.folder = target;
    report.status = kExitOutOfMemory;
    report.cause =
        "out of memory while its report was made: the hive may have been written; run again "
        "with -n -v to see what it holds";
    Report(report, line, streams);
  } catch (const std::bad_alloc&) {
    streams.Err("uvcflags: out of memory while a target's report was made\n");
  }
  return kExitOutOfMemory;
}

// Each backup put back in turn, reported as targets are.
ExitStatus RestoreAll(const CommandLine& line, Streams& streams) {
  std::vector<ExitStatus> statuses;
  for (const std::string& backup : line.targets) {
    const RestoreReport report = RunRestore(backup, {.dry_run = line.dry_run});
    statuses.push_back(report.status);
    streams.Err(RestoreErrorLines(report));
    if (line.json) {
      streams.Out(RestoreJsonLine(report));
    } else if (line.verbose || line.dry_run) {
      // A dry run shows what it would put back, as a run's dry run does.
      streams.Out(RestoreVerboseLines(report));
    }
  }
  return CombineStatuses(statuses);
}

int Finish(Streams& streams, int status) {
  return streams.Failed() ? streams.ReportFailure() : status;
}

}  // namespace

int RunOfflineCommand(int argc, const char* const* argv, const char* hive_dir_variable) {
  Streams streams;
  CommandLine line;
  std::vector<ExitStatus> statuses;
  try {
    line = ParseCommandLine(argc, argv, hive_dir_variable);
    statuses.reserve(line.targets.size());
  } catch (const std::bad_alloc&) {
    streams.Err("uvcflags: out of memory\n");
    return Finish(streams, kExitOutOfMemory);
  }
  if (!line.usage_error.empty()) {
    streams.Err("uvcflags: " + line.usage_error + "\nTry 'uvcflags --help'.\n");
    return Finish(streams, kExitUsage);
  }
  if (line.help || line.version) {
    streams.Out(line.help ? HelpText() : VersionText());
    return Finish(streams, kExitOk);
  }

  if (line.restore) return Finish(streams, RestoreAll(line, streams));

  const TargetOptions options{.dry_run = line.dry_run,
                              .backup = line.backup,
                              .accept_dirty = line.accept_dirty,
                              .control_set = ControlSetOf(line.control_set)};
  // Each target's report is out before the next one starts.
  for (const std::string& target : line.targets) {
    statuses.push_back(HandleTarget(target, options, line, streams));
  }
  return Finish(streams, CombineStatuses(statuses));
}
