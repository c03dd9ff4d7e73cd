#pragma once

// One target of the Linux command: its hive opened, the walk made, each
// selected driver key set (or, in a dry run, only read) and read back, and
// what happened, for the report.

#include <cstdint>
#include <optional>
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

// What a driver key's UvcFlags held before the run: its type and data as
// the ANSI call hands them over (string data in Windows-1252).
struct ValueBefore {
  bool present = false;
  std::uint32_t type = 0;
  std::string data;
};

// One imaging instance of the vendor's devices. Names are as the registry
// holds them, in Windows-1252.
struct Change {
  std::string device_key;  // below ControlSet001\Enum\USB
  std::string instance;
  std::string driver;  // the Driver value: the driver key below ...\Control\Class
  bool read_before = false;
  FlagState before = FlagState::Missing;  // when read_before
  ValueBefore was;                        // when read_before and the key is there
  ChangeOutcome outcome = ChangeOutcome::NoDriverValue;
  std::string reason;  // for NotWritten, NotSaved and Unreadable
};

struct TargetOptions {
  bool dry_run = false;
  // Keep the hive and its logs as they were before the first write.
  bool backup = false;
  // Take a dirty hive its logs cannot recover as the file holds it.
  bool accept_dirty = false;
};

struct TargetReport {
  std::string target;     // as given
  std::string folder;     // the hive folder, as the user knows it
  std::string hive_path;  // its SYSTEM hive; empty when none was found
  bool dry_run = false;
  ExitStatus status = kExitOk;
  std::string cause;  // why the target failed; empty when it did not
  // The walk reached ControlSet001\Enum\USB (the changes are all there
  // is to say, even when there are none).
  bool walked = false;
  std::vector<Change> changes;
  // Select\Current and Select\Default: the control sets the installation
  // starts from (the setting goes to ControlSet001 whatever they say).
  std::optional<std::uint32_t> current_control_set;
  std::optional<std::uint32_t> default_control_set;
  // The backup made before the first write: its folder's path; empty when
  // none was made.
  std::string backup;
  // The hive was dirty, its logs could not recover it, and it was taken as
  // its file held it: why the logs could not serve. Empty otherwise.
  std::string accepted_dirty;
};

TargetReport RunTarget(const std::string& target, const TargetOptions& options);

// The control set the installation starts from, when it is not
// ControlSet001 (Select\Current, else Select\Default).
std::optional<std::uint32_t> OtherStartingSet(const TargetReport& report);

// The words for an outcome and for a value found ("set", "already 16", ...).
const char* OutcomeText(ChangeOutcome outcome);
const char* FlagStateText(FlagState state);
