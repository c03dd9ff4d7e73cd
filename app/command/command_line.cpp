#include "app/command/command_line.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "app/command/exit_status.h"

#ifndef UVCFLAGS_VERSION
#define UVCFLAGS_VERSION "0"
#endif

namespace {

struct Option {
  char short_name;  // 0: none
  const char* long_name;
  bool CommandLine::*flag;
  const char* help;  // wrapped at "\n", each line indented alike
  // An option that takes a value: where it goes, and its name in the help.
  std::string CommandLine::*value = nullptr;
  const char* value_name = nullptr;
};

constexpr Option kOptions[] = {
    {'n', "dry-run", &CommandLine::dry_run,
     "read and report what would be set; write nothing,\ncreate no file"},
    {'v', "verbose", &CommandLine::verbose,
     "one line per imaging instance: device key, instance,\ndriver key, outcome, the value "
     "before"},
    {0, "json", &CommandLine::json, "one JSON object per target on standard output"},
    {0, "backup", &CommandLine::backup,
     "before the first write, copy the hive and its logs\nto a new folder beside them"},
    {0, "accept-dirty", &CommandLine::accept_dirty,
     "take a dirty hive its logs cannot recover as the\nfile holds it (what only the logs "
     "held is lost);\nimplies --backup"},
    {.short_name = 0,
     .long_name = "control-set",
     .flag = nullptr,
     .help = "read and set the control set SET instead of\nControlSet001: 'default' (the one "
             "the next boot\nstarts, as Select\\Default names it) or a number",
     .value = &CommandLine::control_set,
     .value_name = "SET"},
    {0, "restore", &CommandLine::restore,
     "put the hive and its logs back as each TARGET, a\nbackup folder that --backup made, "
     "kept them"},
    {'h', "help", &CommandLine::help, "print this help and exit"},
    {0, "version", &CommandLine::version, "print the version and exit"},
};

// The option named `name` exactly, else the one it is the only prefix of.
// Null with the error set otherwise.
const Option* FindLong(std::string_view name, std::string* error) {
  std::vector<const Option*> prefixed;
  for (const Option& option : kOptions) {
    if (name == option.long_name) return &option;
    if (!name.empty() && std::string_view(option.long_name).starts_with(name)) {
      prefixed.push_back(&option);
    }
  }
  if (prefixed.size() == 1) return prefixed.front();
  if (prefixed.empty()) {
    *error = "unknown option '--" + std::string(name) + "'";
    return nullptr;
  }
  *error = "option '--" + std::string(name) + "' is ambiguous; possibilities:";
  for (const Option* option : prefixed) *error += std::string(" '--") + option->long_name + "'";
  return nullptr;
}

const Option* FindShort(char name) {
  for (const Option& option : kOptions) {
    if (option.short_name != 0 && name == option.short_name) return &option;
  }
  return nullptr;
}

// The value of a long option that takes one: after "=", else the next
// argument (`*next`, taken: set to null). False with the error set when
// there is none.
// An empty value ("--control-set=", or "$SET" with SET unset) names
// nothing: it is refused, never taken as the option left out.
bool ReadValue(const Option& option, std::string_view body, const char** next, CommandLine* line) {
  const std::size_t equals = body.find('=');
  std::string value;
  if (equals != std::string_view::npos) {
    value = body.substr(equals + 1);
  } else if (*next == nullptr) {
    line->usage_error = std::string("option '--") + option.long_name + "' requires an argument";
    return false;
  } else {
    value = std::exchange(*next, nullptr);
  }
  if (value.empty()) {
    line->usage_error = std::string("option '--") + option.long_name + "' has an empty value";
    return false;
  }
  line->*(option.value) = std::move(value);
  return true;
}

// One argument that starts with '-': a long option or a group of short
// ones; `*next` is the argument after it (null when none), set to null
// when taken as a value. False (with the error set) when one is unknown.
bool ReadOption(std::string_view argument, const char** next, CommandLine* line) {
  if (argument.starts_with("--")) {
    const std::string_view body = argument.substr(2);
    const std::size_t equals = body.find('=');
    const Option* option = FindLong(body.substr(0, equals), &line->usage_error);
    if (option == nullptr) return false;
    if (option->value != nullptr) return ReadValue(*option, body, next, line);
    if (equals != std::string_view::npos) {
      line->usage_error = std::string("option '--") + option->long_name + "' takes no argument";
      return false;
    }
    line->*(option->flag) = true;
    return true;
  }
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

// "default", or a control set's number from 1 to 999 in decimal digits.
bool ControlSetNamed(const std::string& text) {
  if (text == "default") return true;
  if (text.empty() || text.size() > 3 ||
      !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  return std::stoi(text) != 0;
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
      const char* next = i + 1 < argc ? argv[i + 1] : nullptr;
      if (!ReadOption(argument, &next, &line)) return line;
      if (next == nullptr && i + 1 < argc) ++i;  // the next argument was its value
    } else {
      line.targets.emplace_back(argument);
    }
  }
  if (line.help || line.version) return line;
  if (line.restore) {
    if (line.backup || line.accept_dirty || !line.control_set.empty()) {
      line.usage_error = "--restore takes no --backup, --accept-dirty or --control-set";
    } else if (line.targets.empty()) {
      line.usage_error = "--restore needs the backup folder to put back";
    }
    if (!line.usage_error.empty()) return line;
  }
  if (line.accept_dirty) line.backup = true;
  if (!line.control_set.empty() && !ControlSetNamed(line.control_set)) {
    line.usage_error =
        "--control-set takes 'default' or a number from 1 to 999, not '" + line.control_set + "'";
    return line;
  }
  if (std::ranges::any_of(line.targets, [](const std::string& t) { return t.empty(); })) {
    line.usage_error = "an empty TARGET names no folder";
  } else if (line.targets.empty() && hive_dir_variable != nullptr) {
    if (*hive_dir_variable == '\0') {
      line.usage_error = "no target given, and UVCFLAGS_HIVE_DIR is set but empty";
    } else {
      line.targets.emplace_back(hive_dir_variable);
    }
  } else if (line.targets.empty()) {
    line.usage_error = "no target given, and UVCFLAGS_HIVE_DIR is not set";
  }
  return line;
}

std::string HelpText() {
  std::string text =
      "Usage: uvcflags [OPTION]... [TARGET]...\n"
      "  or:  uvcflags --restore [OPTION]... BACKUP...\n"
      "Set UvcFlags to the REG_DWORD 16 in the driver key of every imaging instance\n"
      "of the vendor's USB devices, in the SYSTEM hive of a Windows installation\n"
      "that is not running.\n"
      "\n"
      "A TARGET is the folder that holds the hives (Windows/System32/config), the\n"
      "root of the installation, or the SYSTEM hive file itself. Several targets\n"
      "are handled one after another. With none, UVCFLAGS_HIVE_DIR names the\n"
      "target.\n"
      "\n"
      "Options:\n";
  constexpr std::size_t kHelpColumn = 22;
  for (const Option& option : kOptions) {
    std::string names = option.short_name != 0 ? std::string("  -") + option.short_name + ", "
                                               : std::string("      ");
    names += std::string("--") + option.long_name;
    if (option.value_name != nullptr) names += std::string("=") + option.value_name;
    // Names too wide for their column get a line of their own.
    if (names.size() + 2 > kHelpColumn) {
      text += names + "\n";
      names.clear();
    }
    names.resize(kHelpColumn, ' ');
    std::string_view help = option.help;
    for (std::size_t end; (end = help.find('\n')) != std::string_view::npos;) {
      text += names + std::string(help.substr(0, end)) + "\n";
      names.assign(kHelpColumn, ' ');
      help.remove_prefix(end + 1);
    }
    text += names + std::string(help) + "\n";
  }
  text += "\nExit status:\n";
  for (const ExitStatusText& entry : ExitStatuses()) {
    std::string number = "  " + std::to_string(entry.status);
    number.resize(6, ' ');
    text += number + entry.meaning + "\n";
  }
  text += "\nSee uvcflags(1).\n";
  return text;
}

std::string VersionText() {
  return std::string("uvcflags ") + UVCFLAGS_VERSION + "\n";
}
