#pragma once

// The Linux command's options and targets, read from its arguments.

#include <string>
#include <vector>

struct CommandLine {
  bool help = false;
  bool version = false;
  bool dry_run = false;
  bool verbose = false;
  bool json = false;
  std::vector<std::string> targets;
  // Set when the arguments cannot be used: what is wrong, in one line.
  std::string usage_error;
};

// Reads `argv[1..argc)`. Options may come anywhere before "--"; short ones
// may be combined ("-nv"). With no target given, `hive_dir_variable`
// (UVCFLAGS_HIVE_DIR; null when unset) is the one target, unless it is
// empty. Neither is a usage error, unless --help or --version was asked for.
CommandLine ParseCommandLine(int argc, const char* const* argv, const char* hive_dir_variable);

// The text --help prints: the usage, every option, every exit status.
std::string HelpText();
std::string VersionText();
