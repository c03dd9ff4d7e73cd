#include "app/command/restore.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "app/command/backup.h"
#include "app/command/file_copy.h"
#include "app/command/restore_target.h"
#include "hive/file_calls.h"
#include "hive/file_size_signal.h"
#include "hive/final_check.h"
#include "hive/format.h"
#include "hive/hive_file.h"
#include "hive/hive_folder.h"
#include "hive/read_at.h"
#include "platform/registry/key_path.h"

namespace {

using hive::Calls;
using hive::Fd;

constexpr const char* kLogSuffixes[] = {".LOG", ".LOG1", ".LOG2"};
constexpr std::size_t kLogs = std::size(kLogSuffixes);
// What the names of a restore's own files in the hive folder start with.
constexpr std::string_view kRestorePrefix = "uvcflags-restore-";
// No manifest a backup writes comes near this.
constexpr off_t kLargestManifest = 64 << 10;

// Why a restore stops, and with which status.
struct Stop {
  ExitStatus status;
  std::string cause;
};

std::string SystemText(int cause) {
  return std::strerror(cause);
}

// The backup's path as the folder it is in and its own name; false when it
// names no folder below another ("/", "..", "").
bool Split(std::string path, std::string* folder, std::string* name) {
  while (path.size() > 1 && path.ends_with('/')) path.pop_back();
  const std::size_t slash = path.rfind('/');
  *name = slash == std::string::npos ? path : path.substr(slash + 1);
  *folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  return !name->empty() && *name != "." && *name != ".." && *name != "/";
}

// A file of the backup, opened and checked against its line in the
// manifest.
struct Source {
  BackupFile listed;
  Fd fd;
  struct stat st {};
  std::string target;     // its name in the hive folder
  std::uint64_t end = 0;  // how far it is read: zeros past that count for nothing
};

// A copy this restore made in the hive folder, under a name of its own.
struct Copy {
  std::string temporary;
  struct stat st {};
  bool placed = false;
};

// Everything a restore holds and has done.
struct Restore {
  int folder = -1;
  int backup = -1;
  std::vector<BackupFile> listed;
  std::string hive_name;  // the current hive's, or the backup's when none
  Fd hive;                // the current hive, locked; -1 when there is none
  bool hive_dirty = false;
  std::string logs[kLogs];  // the current logs' names; empty when absent
  std::vector<Source> sources;
  std::vector<Copy> copies;  // one per source, once made
  // The start of the names of this restore's own files in the hive folder.
  std::string prefix = UnforeseeableName(kRestorePrefix.data()) + "-";
  std::string aside;  // where a dirty current hive went (rule 3)
  // Files an earlier restore, stopped, left in the hive folder: its copies
  // and the hive it set aside. The restore that finishes removes them.
  std::vector<std::string> leftovers;
};

std::optional<Stop> OpenFolders(const std::string& path, RestoreReport* report, Fd* folder,
                                Fd* backup) {
  std::string folder_path, name;
  if (!Split(path, &folder_path, &name)) {
    return Stop{kExitNoTarget, "name the backup folder itself"};
  }
  report->folder = folder_path;
  *folder = Fd(open(folder_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder->get() < 0) return Stop{kExitNoTarget, "its folder: " + SystemText(errno)};
  *backup =
      Fd(openat(folder->get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (backup->get() < 0) {
    const int cause = errno;
    return Stop{kExitNoTarget, cause == ELOOP || cause == ENOTDIR
                                   ? "the backup is a link or no folder"
                                   : "the backup: " + SystemText(cause)};
  }
  struct stat backup_stat {};
  struct stat folder_stat {};
  if (fstat(backup->get(), &backup_stat) != 0 || fstat(folder->get(), &folder_stat) != 0 ||
      !KeptToThisUser(backup_stat, folder_stat)) {
    return Stop{kExitRefused,
                "not a backup this user's run made: its owner or permission bits differ"};
  }
  return std::nullopt;
}

std::optional<Stop> ReadManifest(Restore& r) {
  const Fd fd(hive::OpenPlainFile(r.backup, kManifestName, O_RDONLY));
  struct stat st {};
  if (fd.get() < 0) {
    return Stop{kExitRefused, errno == ENOENT
                                  ? "not a finished backup: it has no manifest (a backup "
                                    "stopped before it was whole has none)"
                                  : "its manifest is a link or not a regular file"};
  }
  if (fstat(fd.get(), &st) != 0 || st.st_nlink != 1 || st.st_size > kLargestManifest) {
    return Stop{kExitRefused, "its manifest has another hard link or is too large"};
  }
  std::string text(static_cast<std::size_t>(st.st_size), '\0');
  if (!hive::ReadAt(fd.get(), reinterpret_cast<std::uint8_t*>(text.data()), text.size(), 0)) {
    return Stop{kExitRefused, "its manifest could not be read"};
  }
  std::string why;
  std::optional<std::vector<BackupFile>> listed = ParseManifest(text, &why);
  if (!listed) return Stop{kExitRefused, why};
  r.listed = std::move(*listed);
  return std::nullopt;
}

// A hive file whose base block says it is whole: no log is needed to read
// it.
bool Clean(int fd) {
  std::uint8_t block[hive::kSectorSize];
  return hive::ReadAt(fd, block, sizeof block, 0) && hive::Load32(block) == hive::kRegfSignature &&
         !hive::BaseBlockDirty(block);
}

bool Lock(int fd, int* wait) {
  return hive::RetryWhileBusy(wait, [fd] { return flock(fd, LOCK_EX | LOCK_NB) == 0; });
}

// The hive folder as it is: locked as a run locks it, its hive (locked
// too) and its logs found.
std::optional<Stop> TakeFolder(Restore& r) {
  const hive::HiveError hibernation = hive::Hibernation(r.folder);
  if (hibernation.fault == hive::HiveFault::Hibernated) {
    return Stop{kExitHibernated, hive::Describe(hibernation)};
  }
  if (hibernation.fault != hive::HiveFault::None) {
    return Stop{kExitRefused, hive::Describe(hibernation)};
  }
  int wait = hive::kLockWaitMilliseconds;
  if (!Lock(r.folder, &wait)) return Stop{kExitLocked, "the folder is locked by another process"};
  const std::string upper = registry::UpperCaseName(r.listed.front().name);
  const std::vector<std::string> hives = hive::NamesLike(r.folder, upper);
  if (hives.size() > 1) return Stop{kExitNoTarget, "more than one file is named " + upper};
  r.hive_name = hives.empty() ? r.listed.front().name : hives.front();
  if (!hives.empty()) {
    r.hive = Fd(hive::OpenPlainFile(r.folder, r.hive_name, O_RDONLY));
    if (r.hive.get() < 0) return Stop{kExitNoTarget, r.hive_name + " is not a regular file"};
    if (!Lock(r.hive.get(), &wait))
      return Stop{kExitLocked, "the hive is locked by another process"};
    r.hive_dirty = !Clean(r.hive.get());
  }
  for (std::size_t slot = 0; slot < kLogs; ++slot) {
    const std::vector<std::string> names = hive::NamesLike(r.folder, upper + kLogSuffixes[slot]);
    if (names.size() > 1) {
      return Stop{kExitNoTarget,
                  std::string("more than one file is named ") + upper + kLogSuffixes[slot]};
    }
    if (!names.empty()) r.logs[slot] = names.front();
  }
  return std::nullopt;
}

// Whether `name` is one a restore gives its own files in the hive folder:
// the prefix, 16 hex digits and "-", then a copy's number or "replaced-"
// and the hive's name.
bool RestoreFileName(std::string_view name) {
  constexpr std::size_t kDigits = 16;
  if (!name.starts_with(kRestorePrefix)) return false;
  name.remove_prefix(kRestorePrefix.size());
  if (name.size() <= kDigits + 1 || name[kDigits] != '-' ||
      name.substr(0, kDigits).find_first_not_of("0123456789abcdef") != std::string_view::npos) {
    return false;
  }
  name.remove_prefix(kDigits + 1);
  if (name.starts_with("replaced-")) {
    return registry::UpperCaseName(std::string(name.substr(9))) == "SYSTEM";
  }
  return name.size() <= 2 && name.find_first_not_of("0123456789") == std::string_view::npos;
}

// Files left by a restore that was stopped: names of the shape a restore
// gives its files, each a regular file of `owner` with no other link, none
// of them this restore's own. Nothing is followed: a link of that name is
// no leftover.
std::vector<std::string> Leftovers(const Restore& r, uid_t owner) {
  std::vector<std::string> found;
  const int listing = openat(r.folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* dir = listing < 0 ? nullptr : fdopendir(listing);
  if (dir == nullptr) {
    if (listing >= 0) close(listing);
    return found;
  }
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    struct stat st {};
    if (!RestoreFileName(name) || name.starts_with(r.prefix) ||
        fstatat(r.folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        st.st_uid != owner || st.st_nlink != 1) {
      continue;
    }
    found.push_back(name);
  }
  closedir(dir);
  std::sort(found.begin(), found.end());
  return found;
}

std::size_t SlotOf(const Restore& r, const std::string& name) {
  const std::string upper = registry::UpperCaseName(r.listed.front().name);
  for (std::size_t slot = 0; slot < kLogs; ++slot) {
    if (registry::UpperCaseName(name) == upper + kLogSuffixes[slot]) return slot;
  }
  return kLogs;
}

// Each file the manifest lists, opened and checked, and the name it takes
// in the hive folder: the current file's, in its case, else its own.
std::optional<Stop> OpenSources(Restore& r) {
  const std::uint64_t hive_size = r.listed.front().size;
  for (const BackupFile& listed : r.listed) {
    Source source{listed, Fd(hive::OpenPlainFile(r.backup, listed.name, O_RDONLY)), {}, {}, 0};
    const bool sound = source.fd.get() >= 0 && fstat(source.fd.get(), &source.st) == 0 &&
                       source.st.st_nlink == 1 &&
                       static_cast<std::uint64_t>(source.st.st_size) == listed.size;
    if (!sound) {
      return Stop{kExitRefused, "the backup's " + listed.name +
                                    " is missing, a link, linked elsewhere, or not what its "
                                    "manifest lists"};
    }
    // No further than a backup reads, whatever the manifest says: what a
    // copy holds past that, zeros, adds nothing to its digest.
    source.end = std::min(listed.read_end, CopyEnd(source.fd.get(), source.st, hive_size));
    const std::size_t slot = SlotOf(r, listed.name);
    source.target = slot == kLogs ? r.hive_name : r.logs[slot].empty() ? listed.name : r.logs[slot];
    r.sources.push_back(std::move(source));
  }
  return std::nullopt;
}

void Plan(const Restore& r, bool dry_run, RestoreReport* report) {
  for (const Source& source : r.sources) {
    report->files.push_back({source.target,
                             dry_run ? RestoreAction::WouldPutBack : RestoreAction::PutBack,
                             source.listed.size, false});
  }
  for (std::size_t slot = 0; slot < kLogs; ++slot) {
    if (r.logs[slot].empty()) continue;
    bool kept = false;
    for (const Source& source : r.sources) kept = kept || source.target == r.logs[slot];
    if (!kept) {
      report->files.push_back(
          {r.logs[slot], dry_run ? RestoreAction::WouldRemove : RestoreAction::Removed, 0, false});
    }
  }
  for (const std::string& leftover : r.leftovers) {
    report->files.push_back(
        {leftover, dry_run ? RestoreAction::WouldRemove : RestoreAction::Removed, 0, true});
  }
}

Stop DigestDiffers(const Source& source) {
  return {kExitRefused, "the backup's " + source.listed.name +
                            " does not hold what its manifest lists (changed or damaged)"};
}

// Every file of the backup read as a restore reads it, and checked.
std::optional<Stop> CheckDigests(const Restore& r) {
  for (const Source& source : r.sources) {
    CopySummary read;
    if (!CopyFile(source.fd.get(), source.st, source.end, -1, &read)) {
      return Stop{kExitNotSaved, "the backup's " + source.listed.name +
                                     " could not be read: " + SystemText(errno)};
    }
    if (read.digest != source.listed.digest) return DigestDiffers(source);
  }
  return std::nullopt;
}

// Whether `name` in the hive folder still leads to the file of status `st`.
bool Leads(const Restore& r, const std::string& name, const struct stat& st) {
  struct stat by_name {};
  return fstatat(r.folder, name.c_str(), &by_name, AT_SYMLINK_NOFOLLOW) == 0 &&
         hive::SameFile(by_name, st);
}

// This restore's copies not put in place, taken away again.
void RemoveCopies(const Restore& r) {
  for (const Copy& copy : r.copies) {
    if (!copy.placed && Leads(r, copy.temporary, copy.st)) {
      Calls().Unlinkat(r.folder, copy.temporary.c_str(), 0);
    }
  }
}

// Rule 1.
std::optional<Stop> MakeCopies(Restore& r) {
  for (std::size_t i = 0; i < r.sources.size(); ++i) {
    const Source& source = r.sources[i];
    Copy copy{r.prefix + std::to_string(i), {}, false};
    const Fd to(Calls().Openat(r.folder, copy.temporary.c_str(),
                               O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (to.get() < 0 || fstat(to.get(), &copy.st) != 0) {
      return Stop{kExitNotSaved, "nothing was put back: " + SystemText(errno)};
    }
    r.copies.push_back(copy);
    const CopyStart started = StartCopy(source.fd.get(), source.st, to.get());
    if (started == CopyStart::SecurityNotKept) {
      return Stop{kExitNotSaved, "nothing was put back: the copy of the backup's " +
                                     source.listed.name +
                                     " could not be given its Windows security (its NTFS "
                                     "security descriptor, system.ntfs_acl: " +
                                     SystemText(errno) +
                                     ") and would have been open to every Windows account. Check "
                                     "the volume (chkdsk /f from Windows, or ntfsfix), then run "
                                     "again"};
    }
    CopySummary made;
    if (started != CopyStart::Started ||
        !CopyFile(source.fd.get(), source.st, source.end, to.get(), &made)) {
      return Stop{kExitNotSaved, "nothing was put back: " + SystemText(errno)};
    }
    if (made.digest != source.listed.digest) return DigestDiffers(source);
  }
  if (Calls().Fsync(r.folder) != 0) {
    return Stop{kExitNotSaved, "nothing was put back: " + SystemText(errno)};
  }
  return std::nullopt;
}

// Rules 3 to 6, once nothing else can be in the way; where they stop.
std::optional<Stop> PutInPlace(Restore& r) {
  const auto part_way = [&r](int cause) {
    std::string text = "the restore stopped part way (" + SystemText(cause) +
                       "): run the same command again to finish it";
    if (!r.aside.empty()) text += "; the hive it replaced is kept as " + r.aside;
    return Stop{kExitNotSaved, text};
  };
  if (r.hive.get() >= 0 && r.hive_dirty) {
    const std::string aside = r.prefix + "replaced-" + r.hive_name;
    if (RenameWithoutReplacing(r.folder, r.hive_name.c_str(), aside.c_str()) != 0) {
      return Stop{kExitNotSaved, "nothing was put back: " + SystemText(errno)};
    }
    r.aside = aside;
    if (Calls().Fsync(r.folder) != 0) return part_way(errno);
  }
  // Rule 4: the logs, then rule 5: the hive (the first source) last.
  for (std::size_t i = r.sources.size(); i-- > 1;) {
    if (Calls().Renameat(r.folder, r.copies[i].temporary.c_str(), r.folder,
                         r.sources[i].target.c_str(), 0) != 0) {
      return part_way(errno);
    }
    r.copies[i].placed = true;
  }
  for (std::size_t slot = 0; slot < kLogs; ++slot) {
    const std::string& log = r.logs[slot];
    bool kept = false;
    for (const Source& source : r.sources) kept = kept || source.target == log;
    if (!log.empty() && !kept && Calls().Unlinkat(r.folder, log.c_str(), 0) != 0 &&
        errno != ENOENT) {
      return part_way(errno);
    }
  }
  if (Calls().Fsync(r.folder) != 0) return part_way(errno);
  if (Calls().Renameat(r.folder, r.copies.front().temporary.c_str(), r.folder, r.hive_name.c_str(),
                       0) != 0) {
    return part_way(errno);
  }
  r.copies.front().placed = true;
  if (Calls().Fsync(r.folder) != 0) return part_way(errno);
  if (!r.aside.empty()) Calls().Unlinkat(r.folder, r.aside.c_str(), 0);
  return std::nullopt;
}

// What a restore stopped earlier left, removed by the one that finished
// (the folder still locked): those of the owner this file system shows for
// the copies this restore made, as far as their names still lead to what
// was found. Those that could not be removed are not reported as removed.
void RemoveLeftovers(Restore& r) {
  std::vector<std::string> removed;
  for (const std::string& name : Leftovers(r, r.copies.front().st.st_uid)) {
    if (Calls().Unlinkat(r.folder, name.c_str(), 0) == 0) removed.push_back(name);
  }
  r.leftovers = std::move(removed);
}

// Rules 1 to 6.
std::optional<Stop> Put(Restore& r) {
  const hive::FileSizeSignalIgnored file_size_signal;
  std::optional<Stop> stop = MakeCopies(r);
  if (stop) {
    RemoveCopies(r);
    return stop;
  }
  // Rule 2.
  hive::Lease lease = hive::Lease::NoLease;
  if (r.hive.get() >= 0) {
    lease = hive::HoldOthersOff(r.hive.get(), hive::kLockWaitMilliseconds);
    struct stat held {};
    if (lease == hive::Lease::InUse) {
      stop = Stop{kExitNotSaved,
                  "nothing was put back: another process kept the hive open for more than 5 "
                  "seconds; close it, then run again"};
    } else if (fstat(r.hive.get(), &held) != 0 || !Leads(r, r.hive_name, held)) {
      stop = Stop{kExitNotSaved, "nothing was put back: the hive changed during the restore"};
    }
  }
  if (!stop) stop = PutInPlace(r);
  if (lease == hive::Lease::Held) hive::LetOthersIn(r.hive.get());
  RemoveCopies(r);
  if (!stop) RemoveLeftovers(r);
  return stop;
}

std::optional<Stop> RestoreFrom(const std::string& path, const RestoreOptions& options,
                                RestoreReport* report) {
  if (std::string says = NotABackup(path); !says.empty()) return Stop{kExitNoTarget, says};
  Fd folder;
  Fd backup;
  if (std::optional<Stop> stop = OpenFolders(path, report, &folder, &backup)) return stop;
  Restore r;
  r.folder = folder.get();
  r.backup = backup.get();
  std::optional<Stop> stop = ReadManifest(r);
  if (!stop) stop = TakeFolder(r);
  if (!stop) stop = OpenSources(r);
  // A backup that no longer holds what it copied is refused before this
  // restore makes a file.
  if (!stop) stop = CheckDigests(r);
  if (stop) return stop;
  if (options.dry_run) {
    r.leftovers = Leftovers(r, geteuid());
    Plan(r, true, report);
    report->status = kExitWouldChange;
    return std::nullopt;
  }
  if ((stop = Put(r))) return stop;
  Plan(r, false, report);
  return std::nullopt;
}

}  // namespace

RestoreReport RunRestore(const std::string& backup, const RestoreOptions& options) {
  RestoreReport report;
  report.backup = backup;
  report.folder = backup;
  report.dry_run = options.dry_run;
  try {
    if (std::optional<Stop> stop = RestoreFrom(backup, options, &report)) {
      report.status = stop->status;
      report.cause = std::move(stop->cause);
      report.files.clear();
    }
  } catch (const std::bad_alloc&) {
    report.status = kExitOutOfMemory;
    report.cause = "out of memory";
    report.files.clear();
  }
  return report;
}

const char* RestoreActionText(RestoreAction action) {
  switch (action) {
    case RestoreAction::PutBack:
      return "put back";
    case RestoreAction::WouldPutBack:
      return "would put back";
    case RestoreAction::Removed:
      return "removed";
    case RestoreAction::WouldRemove:
      return "would remove";
  }
  return "?";
}
