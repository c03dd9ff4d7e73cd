// Fuzz target: the offline command's command line. The input is split at
// NUL bytes into arguments (its first byte says whether UVCFLAGS_HIVE_DIR
// is set, and whether empty). A line parsed without a usage error must be
// one the command can act on (targets, none empty; a control set it can
// name; --restore alone with its backups), and must render to arguments
// in one plain spelling (long options, "--", then the targets) that parse
// back to the same line: shortened, combined and separated options meant
// what their plain spelling means.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/command/command_line.h"

namespace {

void Fail(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::abort();
}

bool Same(const CommandLine& a, const CommandLine& b) {
  return a.help == b.help && a.version == b.version && a.dry_run == b.dry_run &&
         a.verbose == b.verbose && a.json == b.json && a.backup == b.backup &&
         a.accept_dirty == b.accept_dirty && a.control_set == b.control_set &&
         a.restore == b.restore && a.targets == b.targets && a.usage_error == b.usage_error;
}

// The line in its plain spelling, program name first.
std::vector<std::string> Render(const CommandLine& line) {
  std::vector<std::string> arguments = {"uvcflags"};
  const std::pair<bool, const char*> flags[] = {{line.help, "--help"},
                                                {line.version, "--version"},
                                                {line.dry_run, "--dry-run"},
                                                {line.verbose, "--verbose"},
                                                {line.json, "--json"},
                                                {line.backup, "--backup"},
                                                {line.accept_dirty, "--accept-dirty"},
                                                {line.restore, "--restore"}};
  for (const auto& [set, name] : flags) {
    if (set) arguments.emplace_back(name);
  }
  if (!line.control_set.empty()) arguments.push_back("--control-set=" + line.control_set);
  arguments.emplace_back("--");
  arguments.insert(arguments.end(), line.targets.begin(), line.targets.end());
  return arguments;
}

CommandLine Parse(const std::vector<std::string>& arguments, const char* variable) {
  std::vector<const char*> argv;
  for (const std::string& argument : arguments) argv.push_back(argument.c_str());
  argv.push_back(nullptr);
  return ParseCommandLine(static_cast<int>(arguments.size()), argv.data(), variable);
}

bool ControlSetKnown(const std::string& set) {
  if (set.empty() || set == "default") return true;
  if (set.size() > 3 ||
      !std::all_of(set.begin(), set.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  return std::stoi(set) >= 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // 0: no variable; 1: set but empty; else its value is the first argument.
  const std::uint8_t variable_form = data[0] % 3;
  std::vector<std::string> pieces;
  if (size > 1) pieces.emplace_back();
  for (std::size_t i = 1; i < size; ++i) {
    if (data[i] == 0) {
      pieces.emplace_back();
    } else {
      pieces.back().push_back(static_cast<char>(data[i]));
    }
  }
  std::string variable;
  if (variable_form == 2 && !pieces.empty()) {
    variable = pieces.front();
    pieces.erase(pieces.begin());
  }
  std::vector<std::string> arguments = {"uvcflags"};
  arguments.insert(arguments.end(), pieces.begin(), pieces.end());
  const char* variable_value = variable_form == 0 ? nullptr : variable.c_str();

  const CommandLine line = Parse(arguments, variable_value);
  if (!line.usage_error.empty()) {
    if (line.usage_error.find('\n') != std::string::npos &&
        std::none_of(arguments.begin(), arguments.end(),
                     [](const std::string& a) { return a.find('\n') != std::string::npos; })) {
      Fail("a usage error of more than one line");
    }
    return 0;
  }
  if (line.help || line.version) return 0;
  if (line.targets.empty()) Fail("no target, and no usage error");
  for (const std::string& target : line.targets) {
    if (target.empty()) Fail("an empty target, and no usage error");
  }
  if (!ControlSetKnown(line.control_set)) Fail("control set '" + line.control_set + "' taken");
  if (line.restore && (line.backup || line.accept_dirty || !line.control_set.empty())) {
    Fail("--restore taken with an option of a run");
  }
  if (line.accept_dirty && !line.backup) Fail("--accept-dirty without its backup");
  for (const std::string& target : line.targets) {
    if (line.restore &&
        std::find(arguments.begin() + 1, arguments.end(), target) == arguments.end())
      Fail("--restore took a backup no argument names");
  }
  // The plain spelling, with no variable: every target is named.
  const CommandLine again = Parse(Render(line), nullptr);
  if (!Same(again, line)) Fail("the line does not read back from its plain spelling");
  return 0;
}
