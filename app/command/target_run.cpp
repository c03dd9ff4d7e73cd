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
  // The keys the walk opens: the hive store's, in the control set chosen.
  registry::Store& keys;
};

// Why a driver key could not be written: what the folder shows, else the
// registry code.
std::string Why(registry::Status written, const Run& run) {
  if (written == registry::ErrorAccessDenied) return WhyUnwritable(run.resolved);
  return WriteRefusal(written != registry::ErrorSuccess ? written : registry::ErrorWriteFault);
}

// UvcFlags of the driver key as it is: its type, size and the start of its
// data; absent when the key has none or it cannot be read.
ValueBefore ReadBefore(const text::AnsiString& path, const Run& run) {
  ValueBefore before;
  registry::Key key(run.keys);
  if (key.Open(path.c_str(), registry::KeyRead) != registry::ErrorSuccess) return before;
  // The handle is the hive store's own, whatever store passed the open on.
  hive::HiveStore::ValueStart start;
  if (run.store.QueryValueStart(key.Handle(), UvcFlagsValueName, kValueShownBytes, &start) ==
      registry::ErrorSuccess) {
    before = {true, start.type, std::string(start.data.begin(), start.data.end()), start.stored,
              start.data.size() < start.size};
  }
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
  change.before = ReadUvcFlags(run.keys, path);
  if (change.before != FlagState::NoDriverKey && change.before != FlagState::Unreadable) {
    change.was = ReadBefore(path, run);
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
  const registry::Status written = WriteUvcFlags(run.keys, path);
  if (ReadUvcFlags(run.keys, path) == FlagState::Holds16) {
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

// Whether the set read and set is the one the installation's next boot
// starts, as far as Select\Default tells: a hive without it says nothing
// else.
bool NextBootStarts(const TargetReport& report) {
  const SelectValue& next = report.default_select;
  return !next.present || (next.number && next.number == report.control_set);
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
bool ChooseControlSet(registry::Store& store, const TargetOptions& options, TargetReport* report) {
  report->current_select = ReadSelect(store, CurrentValueName);
  report->default_select = ReadSelect(store, DefaultValueName);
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

// The store's options for this target: a dry run reads only (a hibernated
// installation too, to show what a run would do), and a backup is made
// before the first write when asked for.
hive::HiveStore::Options StoreOptions(const ResolvedTarget& resolved, const TargetOptions& options,
                                      TargetReport* report) {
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
  return store_options;
}

void Refused(const hive::HiveError& refusal, const ResolvedTarget& resolved,
             const TargetOptions& options, TargetReport* report) {
  std::string cause = hive::Describe(refusal);
  if (refusal.fault == HiveFault::Locked) {
    cause += " (" + LockHolder(resolved.folder.get(), resolved.hive_name) + ")";
  }
  Fail(report, StatusOf(refusal.fault), WithWayOn(refusal.fault, cause, options));
}

void NotSaved(const hive::HiveError& failure, const TargetOptions& options, TargetReport* report) {
  for (Change& change : report->changes) {
    if (change.outcome != ChangeOutcome::Set) continue;
    change.outcome = ChangeOutcome::NotSaved;
    change.reason = hive::Describe(failure);
  }
  Fail(report, StatusOf(failure.fault), WithWayOn(failure.fault, hive::Describe(failure), options));
}

bool HasUsbKey(registry::Store& store) {
  registry::Key usb_key(store);
  return usb_key.Open(UsbEnumKeyPath, registry::KeyRead) == registry::ErrorSuccess;
}

// A target's run in its three steps: the hive opened (its locks and lease
// taken, loaded, recovered from its logs), walked in the control set
// chosen, and saved. Memory that runs out in any of them ends the walk by
// std::bad_alloc (caught by the caller), never by a key quietly passed
// over; the hive is then let go unsaved.
void Walk(const ResolvedTarget& resolved, const TargetOptions& options, TargetReport* report) {
  hive::HiveStore store(resolved.folder.get(), StoreOptions(resolved, options, report));
  const hive::HiveStore::Opened opened = store.OpenHive(kHiveName);
  if (opened.refusal) return Refused(opened.refusal, resolved, options, report);

  if (!ChooseControlSet(store, options, report)) return;
  ControlSetStore chosen(store, *report->control_set);
  if (!HasUsbKey(chosen)) {
    return Fail(report, kExitNoUsbKey,
                "the hive has no " + ControlSetName(*report->control_set) + "\\Enum\\USB");
  }
  report->walked = true;
  if (opened.accepted_dirty) report->accepted_dirty = opened.accepted_dirty.detail;
  const Run run{report->dry_run, resolved, store, chosen};
  ScanUsbDevices(chosen, [report, &run](const ImagingInstance& instance) {
    report->changes.push_back(Handle(instance, run));
  });

  if (const hive::HiveError failure = store.CommitHive(kHiveName)) {
    return NotSaved(failure, options, report);
  }
  report->status = StatusOfChanges(report->changes);
  if (report->status == kExitOk && !NextBootStarts(*report)) report->status = kExitNotNextBoot;
  // A dry run goes as far as it can on an installation that may be
  // hibernated, and ends as a run would: refused.
  if (opened.hibernation) {
    Fail(report, StatusOf(opened.hibernation.fault),
         WithWayOn(opened.hibernation.fault, hive::Describe(opened.hibernation), options));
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
