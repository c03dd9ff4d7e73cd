#include "app/command/target_run.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <fstream>
#include <iomanip>
#include <new>
#include <sstream>
#include <string_view>

#include "app/command/backup.h"
#include "app/command/control_set_store.h"
#include "app/command/target.h"
#include "hive/hive_store.h"
#include "platform/registry/registry.h"
#include "platform/registry/store.h"
#include "setting/usb_check.h"
#include "setting/usb_scan.h"

namespace {

using hive::HiveFault;

struct FaultStatus {
  HiveFault fault;
  ExitStatus status;
};

constexpr FaultStatus kFaultStatuses[] = {
    {HiveFault::NoFolder, kExitNoTarget},
    {HiveFault::NoHive, kExitNoTarget},
    {HiveFault::Ambiguous, kExitNoTarget},
    {HiveFault::NotRegular, kExitNoTarget},
    {HiveFault::Denied, kExitNoTarget},
    {HiveFault::HiveLinked, kExitNoTarget},
    {HiveFault::Locked, kExitLocked},
    {HiveFault::InUse, kExitNotSaved},
    {HiveFault::LogLinked, kExitNotSaved},
    {HiveFault::Hibernated, kExitHibernated},
    {HiveFault::HibernationFileOdd, kExitRefused},
    {HiveFault::NotAHive, kExitRefused},
    {HiveFault::Damaged, kExitRefused},
    {HiveFault::Unrecoverable, kExitRefused},
    {HiveFault::ReadOnly, kExitNotSaved},
    {HiveFault::NoSpace, kExitNotSaved},
    {HiveFault::Moved, kExitNotSaved},
    {HiveFault::WriteFailed, kExitNotSaved},
    {HiveFault::OutOfMemory, kExitOutOfMemory},
};

ExitStatus StatusOf(HiveFault fault) {
  for (const FaultStatus& entry : kFaultStatuses) {
    if (entry.fault == fault) return entry.status;
  }
  return kExitRefused;
}

// The way on from a permission denied to a user who is not root.
constexpr char kRunAsRoot[] = "; run it as root (sudo uvcflags ...)";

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

std::string WriteRefusal(registry::Status status) {
  for (const StatusWords& entry : kWriteRefusals) {
    if (entry.status == status) return entry.text;
  }
  return "registry error " + std::to_string(status);
}

// Why the store refused to open the hive for writing, as far as the
// folder shows it: looked at, never opened.
std::string WhyUnwritable(const ResolvedTarget& resolved) {
  struct statvfs fs {};
  if (fstatvfs(resolved.folder.get(), &fs) == 0 && (fs.f_flag & ST_RDONLY) != 0) {
    return "read-only file system; mount it read-write, then run again (ntfs-3g mounts a "
           "Windows partition read-only by itself when Windows is hibernated or was not shut "
           "down cleanly, and says so as it mounts: then boot Windows and shut it down fully "
           "first, with shutdown /s /t 0)";
  }
  constexpr mode_t kWriteBits = S_IWUSR | S_IWGRP | S_IWOTH;
  struct stat file {};
  const bool found =
      fstatat(resolved.folder.get(), resolved.hive_name.c_str(), &file, AT_SYMLINK_NOFOLLOW) == 0;
  if (found && (file.st_mode & kWriteBits) == 0) return "the hive file is read-only";
  struct stat folder {};
  if (fstat(resolved.folder.get(), &folder) == 0 && (folder.st_mode & kWriteBits) == 0) {
    return "the folder is read-only";
  }
  if (found &&
      faccessat(resolved.folder.get(), resolved.hive_name.c_str(), W_OK, AT_EACCESS) != 0) {
    return geteuid() == 0 ? "permission denied" : std::string("permission denied") + kRunAsRoot;
  }
  return WriteRefusal(registry::ErrorAccessDenied);
}

std::string Text(const text::AnsiString& text) {
  return std::string(text.c_str(), text.Length());
}

// The device key's name below ControlSet001\Enum\USB.
std::string DeviceName(const text::AnsiString& device_key_path) {
  const std::string path = Text(device_key_path);
  constexpr std::string_view prefix = UsbEnumKeyPrefix;
  return path.starts_with(prefix) ? path.substr(prefix.size()) : path;
}

// Looks at one instance and, unless it is a dry run, sets its driver key's
// flag and reads it back within the same session.
struct Run {
  bool dry_run;
  const ResolvedTarget& resolved;
  hive::HiveStore& store;
};

// Why a driver key could not be written: the engine's cause where it gave
// one, else what the folder shows, else the registry code.
std::string Why(registry::Status written, const Run& run) {
  if (run.store.WriteFailure()) return hive::Describe(run.store.WriteFailure());
  if (written == registry::ErrorAccessDenied) return WhyUnwritable(run.resolved);
  return WriteRefusal(written != registry::ErrorSuccess ? written : registry::ErrorWriteFault);
}

// UvcFlags of the driver key as it is: its type, size and the start of its
// data; absent when the key has none or it cannot be read.
ValueBefore ReadBefore(const text::AnsiString& path, hive::HiveStore& store) {
  ValueBefore before;
  registry::KeyHandle key = 0;
  if (registry::OpenKey(path.c_str(), registry::KeyRead, &key) != registry::ErrorSuccess) {
    return before;
  }
  // The handle is the hive store's own, whatever store passed the open on.
  hive::HiveStore::ValueStart start;
  if (store.QueryValueStart(key, UvcFlagsValueName, kValueShownBytes, &start) ==
      registry::ErrorSuccess) {
    before = {true, start.type, std::string(start.data.begin(), start.data.end()), start.size};
  }
  registry::CloseKey(key);
  return before;
}

Change Handle(const ImagingInstance& instance, const Run& run) {
  Change change;
  change.device_key = DeviceName(instance.device_key_path);
  change.instance = Text(instance.instance_name);
  change.driver = Text(instance.driver);
  if (!instance.has_driver) return change;
  if (!NamesDriverKey(instance)) {
    change.outcome =
        instance.driver.IsEmpty() ? ChangeOutcome::EmptyDriver : ChangeOutcome::NoKeyNamed;
    return change;
  }
  const text::AnsiString path = DriverKeyPath(instance);
  change.read_before = true;
  change.before = ReadUvcFlags(path);
  if (change.before != FlagState::NoDriverKey && change.before != FlagState::Unreadable) {
    change.was = ReadBefore(path, run.store);
  }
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

// What a user can do next about a target refused or not saved, where the
// cause alone does not say it.
struct WayOn {
  HiveFault fault;
  const char* text;
};
constexpr WayOn kWaysOn[] = {
    {HiveFault::Unrecoverable,
     ". Put its logs beside it (from where the hive was copied), or run again with "
     "--accept-dirty to take the hive as its file holds it: what only the logs held is lost, "
     "and a backup is kept"},
    {HiveFault::Locked, "; let it finish, or end it, then run again"},
    {HiveFault::InUse, "; close the program that has it open, then run again"},
    {HiveFault::Moved,
     "; nothing of it was overwritten: make sure nothing else uses this installation, then run "
     "again"},
    {HiveFault::Damaged, "; nothing was changed, and this command repairs no hive"},
    {HiveFault::Ambiguous, "; keep only the one Windows loads, then run again"},
    {HiveFault::HibernationFileOdd,
     "; Windows leaves no such file there, so nothing was changed: find out what put it there "
     "and remove it, then run again"},
    {HiveFault::Denied, kRunAsRoot},
};

// `cause` with what to do next, for a fault that calls for it.
std::string WithWayOn(HiveFault fault, std::string cause, const TargetOptions& options) {
  // The way on from a dirty hive is the option that was not given.
  if (fault == HiveFault::Unrecoverable && options.accept_dirty) return cause;
  // Root is denied only where no user may pass (a network file system, a
  // FUSE mount of another user's): running as root is no way on then.
  if (fault == HiveFault::Denied && geteuid() == 0) return cause;
  for (const WayOn& way : kWaysOn) {
    if (way.fault == fault) return cause + way.text;
  }
  return cause;
}

void Fail(TargetReport* report, ExitStatus status, std::string cause) {
  report->status = status;
  report->cause = std::move(cause);
}

// The hive the walk's paths start with.
constexpr char kHiveName[] = "SYSTEM";

// Select\Current and Select\Default, and the control set the run reads
// and sets; false with the target failed when the one chosen cannot be
// learned.
bool ChooseControlSet(const TargetOptions& options, TargetReport* report) {
  report->current_select = ReadSelect(CurrentValueName);
  report->default_select = ReadSelect(DefaultValueName);
  const ControlSetChoice& choice = options.control_set;
  if (!choice.from_default) {
    report->control_set = choice.number;
    if (choice.chosen) report->control_set_from = "--control-set";
    return true;
  }
  report->control_set_from = std::string("Select\\") + DefaultValueName;
  const std::optional<std::uint32_t> number = report->default_select.number;
  if (number && *number != 0) {
    report->control_set = *number;
    return true;
  }
  Fail(report, kExitRefused,
       report->control_set_from +
           (number ? " is 0, which names no control set"
                   : " cannot be read as a REG_DWORD, so the set the next boot starts is "
                     "unknown") +
           "; nothing was changed");
  return false;
}

// A file's place as /proc/locks names it: "08:01:1234".
std::string LockPlace(const struct stat& file) {
  std::ostringstream place;
  place << std::hex << std::setfill('0') << std::setw(2) << major(file.st_dev) << ':'
        << std::setw(2) << minor(file.st_dev) << ':' << std::dec << file.st_ino;
  return place.str();
}

// Who holds the lock of the folder open as `folder_fd` or of its file
// `name` (runs lock both), as /proc/locks shows it: "pid 1234, sleep"; or
// why that cannot be learned.
std::string LockHolder(int folder_fd, const std::string& name) {
  struct stat folder {};
  struct stat file {};
  if (fstat(folder_fd, &folder) != 0 ||
      fstatat(folder_fd, name.c_str(), &file, AT_SYMLINK_NOFOLLOW) != 0) {
    return "its holder cannot be learned";
  }
  std::ifstream locks("/proc/locks");
  if (!locks) return "its holder cannot be learned: /proc/locks cannot be read";
  const std::string folder_place = LockPlace(folder);
  const std::string file_place = LockPlace(file);
  for (std::string line; std::getline(locks, line);) {
    std::istringstream fields(line);
    std::string number, kind, mode, access, pid, place;
    fields >> number >> kind;
    if (kind == "->") continue;  // one waiting for the lock, not holding it
    fields >> mode >> access >> pid >> place;
    if ((place != folder_place && place != file_place) || pid == std::to_string(getpid())) {
      continue;
    }
    std::ifstream comm("/proc/" + pid + "/comm");
    std::string command;
    std::getline(comm, command);
    return "pid " + pid + (command.empty() ? "" : ", " + command);
  }
  return "its holder is not listed in /proc/locks (another machine, or a lock of another kind)";
}

void Walk(const ResolvedTarget& resolved, const TargetOptions& options, TargetReport* report) {
  hive::HiveStore::Options store_options;
  store_options.read_only = report->dry_run;
  store_options.read_hibernated = report->dry_run;
  store_options.accept_dirty = options.accept_dirty;
  if (options.backup) {
    store_options.before_first_write = [report, &resolved, &options](const hive::BeforeWrite& at) {
      std::string name;
      hive::HiveError failed = MakeBackup(at, &name, !options.accept_dirty);
      if (!failed)
        report->backup =
            resolved.shown_folder + (resolved.shown_folder.ends_with('/') ? "" : "/") + name;
      return failed;
    };
  }
  hive::HiveStore store(resolved.folder.get(), std::move(store_options));
  // Memory that runs out in the store ends the walk by std::bad_alloc
  // (caught by the caller), never by a key quietly passed over.
  const registry::ScopedStore serving(store);
  // The hive's root is held open across the walk: the hive's session lasts
  // until it is closed here, which commits what the walk set.
  registry::KeyHandle root = 0;
  if (registry::OpenKey(kHiveName, registry::KeyRead, &root) != registry::ErrorSuccess) {
    const hive::HiveError& refusal = store.Refusal();
    if (!refusal) return Fail(report, kExitRefused, "the hive's root key cannot be opened");
    std::string cause = hive::Describe(refusal);
    if (refusal.fault == HiveFault::Locked) {
      cause += " (" + LockHolder(resolved.folder.get(), resolved.hive_name) + ")";
    }
    return Fail(report, StatusOf(refusal.fault), WithWayOn(refusal.fault, cause, options));
  }
  if (!ChooseControlSet(options, report)) {
    registry::CloseKey(root);
    return;
  }
  ControlSetStore chosen(store, *report->control_set);
  const registry::ScopedStore serving_chosen(chosen);
  registry::KeyHandle usb_key = 0;
  if (registry::OpenKey(UsbEnumKeyPath, registry::KeyRead, &usb_key) != registry::ErrorSuccess) {
    registry::CloseKey(root);
    return Fail(report, kExitNoUsbKey,
                "the hive has no " + ControlSetName(*report->control_set) + "\\Enum\\USB");
  }
  registry::CloseKey(usb_key);
  report->walked = true;
  if (store.AcceptedDirty()) report->accepted_dirty = store.AcceptedDirty().detail;
  const Run run{report->dry_run, resolved, store};
  ScanUsbDevices([report, &run](const ImagingInstance& instance) {
    report->changes.push_back(Handle(instance, run));
  });
  const registry::Status closed = registry::CloseKey(root);
  if (const hive::HiveError& failure = store.WriteFailure()) {
    for (Change& change : report->changes) {
      if (change.outcome != ChangeOutcome::Set) continue;
      change.outcome = ChangeOutcome::NotSaved;
      change.reason = hive::Describe(failure);
    }
    return Fail(report, StatusOf(failure.fault),
                WithWayOn(failure.fault, hive::Describe(failure), options));
  }
  if (closed != registry::ErrorSuccess) {
    return Fail(report, kExitNotSaved, "not saved (registry error " + std::to_string(closed) + ")");
  }
  report->status = StatusOfChanges(report->changes);
  // A dry run goes as far as it can on an installation that may be
  // hibernated, and ends as a run would: refused.
  if (const hive::HiveError& hibernation = store.Hibernation()) {
    Fail(report, StatusOf(hibernation.fault),
         WithWayOn(hibernation.fault, hive::Describe(hibernation), options));
  }
}

}  // namespace

TargetReport RunTarget(const std::string& target, const TargetOptions& options) {
  TargetReport report;
  report.target = target;
  report.folder = target;
  report.dry_run = options.dry_run;
  try {
    const ResolvedTarget resolved = ResolveTarget(target);
    report.folder = resolved.shown_folder;
    report.hive_path = resolved.hive_path;
    if (resolved.error) {
      const std::string cause =
          resolved.error.detail.empty() ? hive::Describe(resolved.error) : resolved.error.detail;
      Fail(&report, StatusOf(resolved.error.fault),
           WithWayOn(resolved.error.fault, cause, options));
      return report;
    }
    Walk(resolved, options, &report);
  } catch (const std::bad_alloc&) {
    // The store is gone without committing: nothing of this target was saved.
    for (Change& change : report.changes) {
      if (change.outcome == ChangeOutcome::Set) change.outcome = ChangeOutcome::NotSaved;
    }
    Fail(&report, kExitOutOfMemory, "out of memory");
  }
  return report;
}
