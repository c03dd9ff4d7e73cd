/*
 * Turns the command's arguments into a CommandLine and builds the help and version texts. One
 * table, kOptions, drives both: each entry ties a short and a long name to a bool member of
 * CommandLine through a member pointer, so parsing sets that member and HelpText lists it.
 * ParseCommandLine walks argv once. It hands each argument that starts with '-' to ReadOption,
 * which looks names up with FindLong or FindShort, and takes every other argument as a target.
 */
#include "app/command_line.h"

#include <algorithm>
#include <string_view>

#include "app/exit_status.h"

#ifndef UVCFLAGS_VERSION
// Used when the build defines no version, so --version then prints "uvcflags 0".
#define UVCFLAGS_VERSION "0"
#endif

namespace {

struct Option {
  char short_name;  // 0: none
  const char* long_name;
  // The bool this option turns on; ReadOption sets it as line->*flag.
  bool CommandLine::*flag;
  const char* help;
};

constexpr Option kOptions[] = {
    {'n', "dry-run", &CommandLine::dry_run,
     "read and report what would be set; write nothing, create no file"},
    {'v', "verbose", &CommandLine::verbose,
     "one line per imaging instance: device key, instance, driver key, outcome"},
    {0, "json", &CommandLine::json, "one JSON object per target on standard output"},
    {'h', "help", &CommandLine::help, "print this help and exit"},
    {0, "version", &CommandLine::version, "print the version and exit"},
};

const Option* FindLong(std::string_view name) {
  for (const Option& option : kOptions) {
    if (name == option.long_name) return &option;
  }
  return nullptr;
}

const Option* FindShort(char name) {
  for (const Option& option : kOptions) {
    // The check on 0 keeps entries that have only a long name out of short lookups.
    if (option.short_name != 0 && name == option.short_name) return &option;
  }
  return nullptr;
}

// One argument that starts with '-': a long option or a group of short
// ones. False (with the error set) when one is unknown.
bool ReadOption(std::string_view argument, CommandLine* line) {
  // Only the exact name after "--" matches: "--json=1" finds no option and is reported as unknown.
  if (argument.starts_with("--")) {
    const Option* option = FindLong(argument.substr(2));
    if (option == nullptr) {
      line->usage_error = "unknown option '" + std::string(argument) + "'";
      return false;
    }
    line->*(option->flag) = true;
    return true;
  }
  // Each letter of a group such as "-nv" sets its flag in turn; an unknown letter stops there,
  // with the earlier letters' flags already set.
  for (const char name : argument.substr(1)) {
    const Option* option = FindShort(name);
    if (option == nullptr) {
      line->usage_error = std::string("unknown option '-") + name + "'";
      return false;
    }
    line->*(option->flag) = true;
  }
  return true;
}

}  // namespace

CommandLine ParseCommandLine(int argc, const char* const* argv, const char* hive_dir_variable) {
  CommandLine line;
  bool options_end = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (!options_end && argument == "--") {
      options_end = true;
    } else if (!options_end && argument.size() > 1 && argument.front() == '-') {
      // An unknown option ends parsing at once: the line keeps the targets read so far, and the
      // rest of argv is not read.
      if (!ReadOption(argument, &line)) return line;
    } else {
      line.targets.emplace_back(argument);
    }
  }
  // --help and --version return before the target check, so neither needs a target.
  if (line.help || line.version) return line;
  if (line.targets.empty() && hive_dir_variable != nullptr && *hive_dir_variable != '\0') {
    line.targets.emplace_back(hive_dir_variable);
  }
  if (line.targets.empty()) line.usage_error = "no target given, and UVCFLAGS_HIVE_DIR is not set";
  return line;
}

std::string HelpText() {
  std::string text =
      "Usage: uvcflags [OPTION]... [TARGET]...\n"
      "Set UvcFlags to the REG_DWORD 16 in the driver key of every imaging instance of the\n"
      "vendor's USB devices, in the SYSTEM hive of a Windows installation that is not running.\n"
      "\n"
      "A TARGET is the folder that holds the hives (Windows/System32/config) or the root of\n"
      "the installation. Several targets are handled one after another. With none,\n"
      "UVCFLAGS_HIVE_DIR names the target.\n"
      "\n"
      "Options:\n";
  for (const Option& option : kOptions) {
    std::string names = option.short_name != 0 ? std::string("  -") + option.short_name + ", "
                                               : std::string("      ");
    names += std::string("--") + option.long_name;
    // Pads the names to 20 columns, always leaving at least two spaces before the help: "  -n,
    // --dry-run" (15 characters) becomes 20.
    names.resize(std::max<std::size_t>(names.size() + 2, 20), ' ');
    text += names + option.help + "\n";
  }
  text += "\nExit status:\n";
  for (const ExitStatusText& entry : ExitStatuses()) {
    std::string number = "  " + std::to_string(entry.status);
    // Pads to six columns, so a one-digit status such as "  3" is followed by three spaces.
    number.resize(6, ' ');
    text += number + entry.meaning + "\n";
  }
  text += "\nSee uvcflags(1).\n";
  return text;
}

std::string VersionText() {
  return std::string("uvcflags ") + UVCFLAGS_VERSION + "\n";
}
