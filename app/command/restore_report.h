#pragma once

// What `uvcflags --restore` says about a backup, as a run says it about a
// target: one line on standard error per failure, the -v lines, the
// --json object.

#include <string>

#include "app/command/restore.h"

// "uvcflags: BACKUP: CAUSE" when it failed; empty otherwise.
std::string RestoreErrorLines(const RestoreReport& report);

// One line per file: "FOLDER: NAME: put back (8192 bytes from BACKUP)",
// "FOLDER: NAME: removed (not in the backup)".
std::string RestoreVerboseLines(const RestoreReport& report);

// The restore as one JSON object on one line, newline-terminated.
std::string RestoreJsonLine(const RestoreReport& report);
