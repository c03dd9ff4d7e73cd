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
  // Keep the hive and its logs as they were, in a folder beside them,
  // before the run's first write.
  bool backup = false;
  // Take a dirty hive whose logs cannot recover it as the file holds it
  // (the logs' changes are lost); a backup is then always made.
  bool accept_dirty = false;
  // The control set to read and set: empty for ControlSet001 (the Windows
  // program's), "default" for the one Select\Default names (the next
  // boot's), or its number, from 1 to 999.
  std::string control_set;
  // Put back what the backups named as targets kept (app/command/restore.h).
  bool restore = false;
  std::vector<std::string> targets;
  // Set when the arguments cannot be used: what is wrong, in one line.
  std::string usage_error;
};

// Reads `argv[1..argc)`. Options may come anywhere before "--"; short ones
// may be combined ("-nv"); a long one may be shortened to any prefix that
// names no other ("--dry"), as getopt_long allows; one that takes a value
// has it after "=" or as the next argument. With no target given,
// `hive_dir_variable` (UVCFLAGS_HIVE_DIR; null when unset) is the one
// target. No target, an empty one or an empty variable is a usage error,
// unless --help or --version was asked for. --restore takes only backup
// folders, named (never the variable), and no --backup or --accept-dirty.
CommandLine ParseCommandLine(int argc, const char* const* argv, const char* hive_dir_variable);

// The text --help prints: the usage, every option, every exit status; no
// line wider than 80 columns.
std::string HelpText();
std::string VersionText();
