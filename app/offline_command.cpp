#include "app/offline_command.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "app/command_line.h"
#include "app/exit_status.h"
#include "app/report.h"
#include "app/restore.h"
#include "app/restore_report.h"
#include "app/target_run.h"

namespace {

// Standard output and error, written to and flushed at once; the first
// failure of either is kept, and the run goes on to its other targets.
class Streams {
 public:
  void Out(const std::string& text) { Write(stdout, text); }
  void Err(const std::string& text) { Write(stderr, text); }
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
  void Write(std::FILE* stream, const std::string& text) {
    if (text.empty()) return;
    errno = 0;
    const bool written =
        std::fwrite(text.data(), 1, text.size(), stream) == text.size() && std::fflush(stream) == 0;
    if (!written && failure_ == 0) failure_ = errno != 0 ? errno : EIO;
    std::clearerr(stream);
  }

  int failure_ = 0;
};

// Each backup put back in turn, reported as targets are.
ExitStatus RestoreAll(const CommandLine& line, Streams& streams) {
  std::vector<ExitStatus> statuses;
  for (const std::string& backup : line.targets) {
    const RestoreReport report = RunRestore(backup, {.dry_run = line.dry_run});
    statuses.push_back(report.status);
    streams.Err(RestoreErrorLines(report));
    if (line.json) {
      streams.Out(RestoreJsonLine(report));
    } else if (line.verbose) {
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
  const CommandLine line = ParseCommandLine(argc, argv, hive_dir_variable);
  if (!line.usage_error.empty()) {
    streams.Err("uvcflags: " + line.usage_error + "\nTry 'uvcflags --help'.\n");
    return Finish(streams, kExitUsage);
  }
  if (line.help || line.version) {
    streams.Out(line.help ? HelpText() : VersionText());
    return Finish(streams, kExitOk);
  }

  if (line.restore) return Finish(streams, RestoreAll(line, streams));

  const TargetOptions options{
      .dry_run = line.dry_run, .backup = line.backup, .accept_dirty = line.accept_dirty};
  std::vector<ExitStatus> statuses;
  for (const std::string& target : line.targets) {
    const TargetReport report = RunTarget(target, options);
    statuses.push_back(report.status);
    streams.Err(ErrorLines(report));
    // Each target's report is out before the next one starts.
    if (line.json) {
      streams.Out(JsonLine(report));
    } else {
      streams.Out(line.verbose ? VerboseLines(report) : QuietLines(report));
    }
  }
  return Finish(streams, CombineStatuses(statuses));
}
