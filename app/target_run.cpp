/*
 * Runs one target. ResolveTarget finds the hive folder, and Walk opens a HiveStore on it and makes
 * that store serve the registry calls. ScanUsbDevices then hands each imaging instance to Handle,
 * which reads, sets and reads back its driver key's UvcFlags. Closing the USB key ends the hive's
 * session, so a save failure is known only after that point, and it demotes Set outcomes to
 * NotSaved. Faults map to exit statuses through a table, and std::bad_alloc during the run becomes
 * an out-of-memory report.
 */
#include "app/target_run.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <new>
#include <string_view>

#include "app/target.h"
#include "app/usb_scan.h"
#include "hive/hive_store.h"
#include "platform/registry/registry.h"
#include "platform/registry/store.h"

namespace {

using hive::HiveFault;

struct FaultStatus {
  HiveFault fault;
  ExitStatus status;
};

// StatusOf scans this table; a fault missing from it gets kExitRefused.
constexpr FaultStatus kFaultStatuses[] = {
    {HiveFault::NoFolder, kExitNoTarget},     {HiveFault::NoHive, kExitNoTarget},
    {HiveFault::Ambiguous, kExitNoTarget},    {HiveFault::NotRegular, kExitNoTarget},
    {HiveFault::Denied, kExitNoTarget},       {HiveFault::HiveLinked, kExitNoTarget},
    {HiveFault::Locked, kExitLocked},         {HiveFault::InUse, kExitNotSaved},
    {HiveFault::LogLinked, kExitNotSaved},    {HiveFault::Hibernated, kExitHibernated},
    {HiveFault::NotAHive, kExitRefused},      {HiveFault::Damaged, kExitRefused},
    {HiveFault::Unrecoverable, kExitRefused}, {HiveFault::ReadOnly, kExitNotSaved},
    {HiveFault::NoSpace, kExitNotSaved},      {HiveFault::Moved, kExitNotSaved},
    {HiveFault::WriteFailed, kExitNotSaved},  {HiveFault::OutOfMemory, kExitOutOfMemory},
};

ExitStatus StatusOf(HiveFault fault) {
  for (const FaultStatus& entry : kFaultStatuses) {
    if (entry.fault == fault) return entry.status;
  }
  return kExitRefused;
}

struct OutcomeWords {
  ChangeOutcome outcome;
  const char* text;
};

constexpr OutcomeWords kOutcomeWords[] = {
    {ChangeOutcome::Set, "set"},
    {ChangeOutcome::WouldSet, "would set"},
    {ChangeOutcome::AlreadySet, "already 16"},
    {ChangeOutcome::NoDriverKey, "no such driver key"},
    {ChangeOutcome::EmptyDriver, "empty Driver"},
    {ChangeOutcome::NoKeyNamed, "no driver key named"},
    {ChangeOutcome::NoDriverValue, "no Driver value"},
    {ChangeOutcome::Unreadable, "not read"},
    {ChangeOutcome::NotWritten, "not written"},
    {ChangeOutcome::NotSaved, "not saved"},
};

struct StateWords {
  FlagState state;
  const char* text;
};

constexpr StateWords kStateWords[] = {
    {FlagState::Holds16, "16"},
    {FlagState::Missing, "missing"},
    {FlagState::OtherValue, "another number"},
    {FlagState::OtherType, "another type"},
    {FlagState::NoDriverKey, "no driver key"},
    {FlagState::Unreadable, "unreadable"},
};

struct StatusWords {
  registry::Status status;
  const char* text;
};

// Why a driver key could not be written, where the store said no more than
// a registry code.
constexpr StatusWords kWriteRefusals[] = {
    {registry::ErrorAccessDenied, "the hive cannot be written (read-only, or permission denied)"},
    {registry::ErrorWriteFault, "the value could not be stored in the hive"},
};

// A code not in the table is shown as "registry error " followed by its decimal value.
std::string WriteRefusal(registry::Status status) {
  for (const StatusWords& entry : kWriteRefusals) {
    if (entry.status == status) return entry.text;
  }
  return "registry error " + std::to_string(status);
}

// Why the store refused to open the hive for writing, as far as the
// folder shows it: looked at, never opened.
std::string WhyUnwritable(const ResolvedTarget& resolved) {
  // The checks go from the broadest cause to the narrowest, and the first that holds is returned:
  // a read-only mount, a hive file with no write bit, a folder with no write bit, and finally the
  // effective IDs' access to the file.
  struct statvfs fs {};
  if (fstatvfs(resolved.folder.get(), &fs) == 0 && (fs.f_flag & ST_RDONLY) != 0) {
    return "read-only file system";
  }
  constexpr mode_t kWriteBits = S_IWUSR | S_IWGRP | S_IWOTH;
  struct stat file {};
  const bool found =
      fstatat(resolved.folder.get(), resolved.hive_name.c_str(), &file, AT_SYMLINK_NOFOLLOW) == 0;
  // Any single write bit passes this test. A 0444 file fails it, while a 0644 file owned by
  // someone else passes here and is caught by faccessat below.
  if (found && (file.st_mode & kWriteBits) == 0) return "the hive file is read-only";
  struct stat folder {};
  if (fstat(resolved.folder.get(), &folder) == 0 && (folder.st_mode & kWriteBits) == 0) {
    return "the folder is read-only";
  }
  if (found &&
      faccessat(resolved.folder.get(), resolved.hive_name.c_str(), W_OK, AT_EACCESS) != 0) {
    return "permission denied";
  }
  return WriteRefusal(registry::ErrorAccessDenied);
}

std::string Text(const text::AnsiString& text) {
  // Takes Length() bytes rather than stopping at the first NUL.
  return std::string(text.c_str(), text.Length());
}

// The device key's name below ControlSet001\Enum\USB.
std::string DeviceName(const text::AnsiString& device_key_path) {
  const std::string path = Text(device_key_path);
  constexpr std::string_view prefix = UsbEnumKeyPrefix;
  // A path without the prefix is kept whole.
  return path.starts_with(prefix) ? path.substr(prefix.size()) : path;
}

// Looks at one instance and, unless it is a dry run, sets its driver key's
// flag and reads it back within the same session.
struct Run {
  // These are references, so a Run must not outlive the target and store it was built from, as
  // Walk ensures.
  bool dry_run;
  const ResolvedTarget& resolved;
  const hive::HiveStore& store;
};

// Why a driver key could not be written: the engine's cause where it gave
// one, else what the folder shows, else the registry code.
std::string Why(registry::Status written, const Run& run) {
  // The engine's recorded failure is the most specific cause and wins. An access-denied code is
  // explained from the folder. A write that reported success but does not read back 16 is
  // described as ErrorWriteFault.
  if (run.store.WriteFailure()) return hive::Describe(run.store.WriteFailure());
  if (written == registry::ErrorAccessDenied) return WhyUnwritable(run.resolved);
  return WriteRefusal(written != registry::ErrorSuccess ? written : registry::ErrorWriteFault);
}

Change Handle(const ImagingInstance& instance, const Run& run) {
  Change change;
  change.device_key = DeviceName(instance.device_key_path);
  change.instance = Text(instance.instance_name);
  change.driver = Text(instance.driver);
  // Without a Driver value the change keeps its default outcome, NoDriverValue, and read_before
  // stays false.
  if (!instance.has_driver) return change;
  if (!NamesDriverKey(instance)) {
    change.outcome =
        instance.driver.IsEmpty() ? ChangeOutcome::EmptyDriver : ChangeOutcome::NoKeyNamed;
    return change;
  }
  const text::AnsiString path = DriverKeyPath(instance);
  change.read_before = true;
  change.before = ReadUvcFlags(path);
  // Missing, OtherValue and OtherType fall through to the write; the three cases below end the
  // handling without writing.
  switch (change.before) {
    case FlagState::Holds16:
      change.outcome = ChangeOutcome::AlreadySet;
      return change;
    case FlagState::NoDriverKey:
      change.outcome = ChangeOutcome::NoDriverKey;
      return change;
    case FlagState::Unreadable:
      change.outcome = ChangeOutcome::Unreadable;
      change.reason = "the driver key or its UvcFlags could not be read";
      return change;
    default:
      break;
  }
  if (run.dry_run) {
    change.outcome = ChangeOutcome::WouldSet;
    return change;
  }
  const registry::Status written = WriteUvcFlags(path);
  // The read-back decides, not the write's status. Set means set in the session only; whether it
  // was saved is judged when Walk closes the USB key.
  if (ReadUvcFlags(path) == FlagState::Holds16) {
    change.outcome = ChangeOutcome::Set;
  } else {
    change.outcome = ChangeOutcome::NotWritten;
    change.reason = Why(written, run);
  }
  return change;
}

// The status of a walk that ended: the worst the driver keys give.
ExitStatus StatusOfChanges(const std::vector<Change>& changes) {
  // The first failing key decides at once. Otherwise, any WouldSet raises kExitOk to
  // kExitWouldChange: [AlreadySet, WouldSet] gives kExitWouldChange, and [WouldSet, Unreadable]
  // gives kExitNotSaved.
  ExitStatus status = kExitOk;
  for (const Change& change : changes) {
    if (change.outcome == ChangeOutcome::NotWritten || change.outcome == ChangeOutcome::NotSaved ||
        change.outcome == ChangeOutcome::Unreadable) {
      return kExitNotSaved;
    }
    if (change.outcome == ChangeOutcome::WouldSet) status = kExitWouldChange;
  }
  return status;
}

// It returns void so that void callers can write return Fail(...).
void Fail(TargetReport* report, ExitStatus status, std::string cause) {
  report->status = status;
  report->cause = std::move(cause);
}

void Walk(const ResolvedTarget& resolved, TargetReport* report) {
  hive::HiveStore store(resolved.folder.get(), {.read_only = report->dry_run});
  // Memory that runs out in the store ends the walk by std::bad_alloc
  // (caught by the caller), never by a key quietly passed over.
  const registry::ScopedStore serving(store);
  // The USB key is held open across the walk: the hive's session lasts
  // until it is closed here, which commits what the walk set.
  registry::KeyHandle usb_key = 0;
  const registry::Status opened = registry::OpenKey(UsbEnumKeyPath, registry::KeyRead, &usb_key);
  if (opened != registry::ErrorSuccess) {
    // A refusal from the store means the hive itself could not be served, and it maps through
    // kFaultStatuses. Without a refusal, the hive opened but lacks the key.
    if (const hive::HiveError& refusal = store.Refusal()) {
      return Fail(report, StatusOf(refusal.fault), hive::Describe(refusal));
    }
    return Fail(report, kExitNoUsbKey, "the hive has no ControlSet001\\Enum\\USB");
  }
  const Run run{report->dry_run, resolved, store};
  // Changes are appended in the order the scan reports instances.
  ScanUsbDevices([report, &run](const ImagingInstance& instance) {
    report->changes.push_back(Handle(instance, run));
  });
  // Closing commits the session, so WriteFailure must be read only after this point.
  const registry::Status closed = registry::CloseKey(usb_key);
  // A save failure outranks both the close status and the per-key outcomes: every Set key becomes
  // NotSaved with the same cause.
  if (const hive::HiveError& failure = store.WriteFailure()) {
    for (Change& change : report->changes) {
      if (change.outcome != ChangeOutcome::Set) continue;
      change.outcome = ChangeOutcome::NotSaved;
      change.reason = hive::Describe(failure);
    }
    return Fail(report, StatusOf(failure.fault), hive::Describe(failure));
  }
  if (closed != registry::ErrorSuccess) {
    return Fail(report, kExitNotSaved, "not saved (registry error " + std::to_string(closed) + ")");
  }
  // Only a clean close reaches the per-key verdict.
  report->status = StatusOfChanges(report->changes);
}

}  // namespace

TargetReport RunTarget(const std::string& target, bool dry_run) {
  TargetReport report;
  report.target = target;
  // This is set before anything can throw, so a failed run still has a folder to show.
  report.folder = target;
  report.dry_run = dry_run;
  try {
    const ResolvedTarget resolved = ResolveTarget(target);
    report.folder = resolved.shown_folder;
    report.hive_path = resolved.hive_path;
    if (resolved.error) {
      const std::string cause =
          resolved.error.detail.empty() ? hive::Describe(resolved.error) : resolved.error.detail;
      Fail(&report, StatusOf(resolved.error.fault), cause);
      return report;
    }
    Walk(resolved, &report);
  } catch (const std::bad_alloc&) {
    // The store is gone without committing: nothing of this target was saved.
    for (Change& change : report.changes) {
      // The reason stays empty here, because the target's cause carries it.
      if (change.outcome == ChangeOutcome::Set) change.outcome = ChangeOutcome::NotSaved;
    }
    Fail(&report, kExitOutOfMemory, "out of memory");
  }
  return report;
}

// Returns "?" for an outcome not in kOutcomeWords; FlagStateText below does the same for states.
const char* OutcomeText(ChangeOutcome outcome) {
  for (const OutcomeWords& entry : kOutcomeWords) {
    if (entry.outcome == outcome) return entry.text;
  }
  return "?";
}

const char* FlagStateText(FlagState state) {
  for (const StateWords& entry : kStateWords) {
    if (entry.state == state) return entry.text;
  }
  return "?";
}
