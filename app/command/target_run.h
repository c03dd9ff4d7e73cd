#pragma once

// One target of the Linux command: its hive opened, the walk made, each
// selected driver key set (or, in a dry run, only read) and read back, and
// what happened, for the report.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/command/exit_status.h"
#include "setting/usb_check.h"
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

// At most this many bytes of a value held before are read and shown: a
// planted value of many MB costs a report no more than this.
inline constexpr std::size_t kValueShownBytes = 256;

// What a driver key's UvcFlags held before the run: its type and data as
// the ANSI call hands them over (string data in Windows-1252), the data cut
// to its first kValueShownBytes.
struct ValueBefore {
  bool present = false;
  std::uint32_t type = 0;
  std::string data;
  // The whole value's size in bytes, as the hive stores it: string data in
  // UTF-16, twice as large as `data` holds it.
  std::size_t size = 0;
  bool cut = false;  // `data` holds only the start of it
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

// The control set a run reads and sets.
struct ControlSetChoice {
  // --control-set was given: the report names the set.
  bool chosen = false;
  // The set Select\Default names: the one the installation's next boot
  // starts.
  bool from_default = false;
  // Otherwise this one: 1 (ControlSet001, the Windows program's) unless
  // --control-set names another.
  std::uint32_t number = 1;
};

struct TargetOptions {
  bool dry_run = false;
  // Keep the hive and its logs as they were before the first write.
  bool backup = false;
  // Take a dirty hive its logs cannot recover as the file holds it.
  bool accept_dirty = false;
  ControlSetChoice control_set;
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
  // Select\Current (the control set the last boot used) and
  // Select\Default (the one the next boot starts).
  SelectValue current_select;
  SelectValue default_select;
  // The control set read and, unless a dry run, written; unset when it
  // could not be learned.
  std::optional<std::uint32_t> control_set;
  // What chose it, when --control-set was given: "Select\Default" or
  // "--control-set". Empty without it (ControlSet001, the Windows
  // program's).
  std::string control_set_from;
  // The backup made before the first write: its folder's path; empty when
  // none was made.
  std::string backup;
  // The hive was dirty, its logs could not recover it, and it was taken as
  // its file held it: why the logs could not serve. Empty otherwise.
  std::string accepted_dirty;
};

TargetReport RunTarget(const std::string& target, const TargetOptions& options);
