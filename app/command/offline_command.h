#pragma once

// The Linux command as a whole: its arguments read, each target run in
// turn, the report written, and the exit status (app/command/exit_status.h).

// `hive_dir_variable` is UVCFLAGS_HIVE_DIR, null when unset.
int RunOfflineCommand(int argc, const char* const* argv, const char* hive_dir_variable);
