#pragma once

// The exit statuses of the Linux command, one per cause a script acts on.
// The man page and README list the same table (kExitStatuses).

#include <span>

enum ExitStatus : int {
  kExitOk = 0,           // every selected driver key holds 16 (a dry run: nothing to change)
  kExitWouldChange = 1,  // a dry run found something to set
  kExitUsage = 2,        // a usage error: nothing was opened
  kExitOutOfMemory = 3,  // as the Windows program and earlier runs end when memory runs out
  kExitNoTarget = 4,     // the target cannot be opened: no folder, no SYSTEM hive, no permission
  kExitRefused = 5,      // not a hive, damaged, or dirty and its logs cannot recover it
  kExitHibernated = 6,   // the installation is hibernated
  kExitLocked = 7,       // another process holds the hive's lock
  kExitNoUsbKey = 8,     // the hive has no ControlSet001\Enum\USB
  kExitNotSaved = 9,     // a driver key was not written, or the change could not be saved
  kExitMixed = 10,       // several targets that did not all end alike
  // Standard output or error could not be written (a closed pipe, a full
  // disk): the report is lost, whatever the targets' own statuses.
  kExitOutputFailed = 11,
  // As kExitOk, but in a control set the installation's next boot does not
  // start (Select\Default names another, or cannot be read): it will not
  // see the change.
  kExitNotNextBoot = 12,
};

struct ExitStatusText {
  ExitStatus status;
  const char* word;  // the outcome's name in the JSON report
  const char* meaning;
};

std::span<const ExitStatusText> ExitStatuses();

// The outcome's name for `status` ("ok", "refused", ...).
const char* StatusWord(ExitStatus status);

// The status of a run over several targets: theirs when they all share it;
// "would change" when each either needs nothing or would change something;
// otherwise kExitMixed. No statuses at all: kExitOk.
ExitStatus CombineStatuses(std::span<const ExitStatus> statuses);
