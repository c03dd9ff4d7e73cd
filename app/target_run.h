#pragma once

// One target of the Linux command: its hive opened, the walk made, each
// selected driver key set (or, in a dry run, only read) and read back, and
// what happened, for the report.

#include <string>
#include <vector>

#include "app/exit_status.h"
#include "setting/uvc_flags.h"

enum class ChangeOutcome {
  Set,            // it held something else; it now holds 16, saved
  WouldSet,       // a dry run: it would be set
  AlreadySet,     // it held 16 already
  NoDriverKey,    // the Driver value names a key that is not there: passed over
  EmptyDriver,    // the Driver value is empty: passed over
  NoKeyNamed,     // the Driver value names no key below a class ("\\", "{class}\\"): passed over
  NoDriverValue,  // no readable Driver value: passed over
  Unreadable,     // the driver key or its value could not be read
  NotWritten,     // the write was refused or failed; `reason` says why
  NotSaved,       // written in memory, but the hive could not be saved
};

// One imaging instance of the vendor's devices. Names are as the registry
// holds them, in Windows-1252.
struct Change {
  std::string device_key;  // below ControlSet001\Enum\USB
  std::string instance;
  std::string driver;  // the Driver value: the driver key below ...\Control\Class
  bool read_before = false;
  FlagState before = FlagState::Missing;  // when read_before
  ChangeOutcome outcome = ChangeOutcome::NoDriverValue;
  std::string reason;  // for NotWritten, NotSaved and Unreadable
};

struct TargetReport {
  std::string target;     // as given
  std::string folder;     // the hive folder, as the user knows it
  std::string hive_path;  // its SYSTEM hive
  bool dry_run = false;
  ExitStatus status = kExitOk;
  std::string cause;  // why the target failed; empty when it did not
  std::vector<Change> changes;
};

TargetReport RunTarget(const std::string& target, bool dry_run);

// The words for an outcome and for a value found ("set", "already 16", ...).
const char* OutcomeText(ChangeOutcome outcome);
const char* FlagStateText(FlagState state);
