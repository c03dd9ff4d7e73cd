#include "app/command/target.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string_view>
#include <utility>
#include <vector>

#include "app/command/mounts.h"
#include "platform/registry/key_path.h"

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) close(fd_);
}
UniqueFd::UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  std::swap(fd_, other.fd_);
  return *this;
}

namespace {

using hive::HiveError;
using hive::HiveFault;

// The folders from an installation's root down to its hives, upper-cased
// for the search, and as Windows names them for messages. A target may be
// any folder on that way: the root, its Windows folder, System32, config.
constexpr std::array<const char*, 3> kConfigPath = {"WINDOWS", "SYSTEM32", "CONFIG"};
constexpr std::array<const char*, 3> kConfigNames = {"Windows", "System32", "config"};

// The names in the folder equal to `upper` (upper-cased Windows-1252) in
// any case.
std::vector<std::string> NamesLike(int folder_fd, std::string_view upper) {
  std::vector<std::string> found;
  const int listing = openat(folder_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return found;
  DIR* dir = fdopendir(listing);
  if (dir == nullptr) {
    close(listing);
    return found;
  }
  while (const dirent* entry = readdir(dir)) {
    if (registry::UpperCaseName(entry->d_name) == upper) found.emplace_back(entry->d_name);
  }
  closedir(dir);
  return found;
}

HiveError Fault(HiveFault fault, std::string detail, int os_error = 0) {
  HiveError error;
  error.fault = fault;
  error.detail = std::move(detail);
  error.os_error = os_error;
  return error;
}

// `folder/name`, without doubling the slash of the root.
std::string Join(const std::string& folder, const std::string& name) {
  return folder.ends_with('/') ? folder + name : folder + "/" + name;
}

// The path as typed, without the slashes it may end with ("/" stays).
std::string WithoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.ends_with('/')) path.pop_back();
  return path;
}

// The one subfolder of `parent` named `upper` in any case, opened without
// following a link. Its errors carry their whole message as detail, naming
// the folder by `shown`, its path below the target.
UniqueFd OpenSubfolder(int parent, std::string_view upper, const std::string& shown,
                       std::string* name, HiveError* error) {
  const std::vector<std::string> names = NamesLike(parent, upper);
  if (names.empty()) {
    *error = Fault(HiveFault::NoFolder, "no " + shown + " folder");
    return UniqueFd();
  }
  if (names.size() > 1) {
    *error = Fault(HiveFault::Ambiguous, "more than one " + shown + " folder, in different case");
    return UniqueFd();
  }
  *name = names.front();
  UniqueFd fd(openat(parent, name->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) {
    *error = errno == EACCES || errno == EPERM
                 ? Fault(HiveFault::Denied, shown + ": permission denied")
                 : Fault(HiveFault::NoFolder, shown + " is a link or no folder");
  }
  return fd;
}

// Whether the folder holds a regular file named SYSTEM in any case.
bool HoldsSystemFile(int folder) {
  for (const std::string& name : NamesLike(folder, "SYSTEM")) {
    struct stat found {};
    if (fstatat(folder, name.c_str(), &found, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(found.st_mode)) {
      return true;
    }
  }
  return false;
}

// Where the opened target stands on the way from a root to its hives: the
// index in kConfigPath of the first folder to go down into, or its size
// when the target is the hive folder. A Windows folder holds a folder
// named System (not a hive), so the folders below are looked for first;
// config, a common name, only where no SYSTEM file stands beside it.
std::size_t FirstStepDown(int folder) {
  for (std::size_t i = 0; i < kConfigPath.size(); ++i) {
    if (NamesLike(folder, kConfigPath[i]).empty()) continue;
    if (i + 1 < kConfigPath.size() || !HoldsSystemFile(folder)) return i;
  }
  return kConfigPath.size();
}

// The rest of Windows/System32/config below `from`, from kConfigPath[first]
// on, opened level by level; its path below `from` (in the case of its
// names) in *below. No folder, with the error set, where a level is
// missing, ambiguous or a link.
UniqueFd GoDown(int from, std::size_t first, std::string* below, HiveError* error) {
  UniqueFd reached;
  int parent = from;
  std::string shown_below;
  for (std::size_t i = first; i < kConfigPath.size(); ++i) {
    shown_below = shown_below.empty() ? kConfigNames[i] : shown_below + "/" + kConfigNames[i];
    std::string name;
    UniqueFd next = OpenSubfolder(parent, kConfigPath[i], shown_below, &name, error);
    if (next.get() < 0) return UniqueFd();
    *below = below->empty() ? name : *below + "/" + name;
    reached = std::move(next);
    parent = reached.get();
  }
  return reached;
}

// A folder that holds a SYSTEM hive, found where the target may stand on
// the way down: `first` as FirstStepDown gives it, the folder opened and
// its path below the target (none for the target itself).
struct HiveFound {
  std::size_t first;
  UniqueFd folder;
  std::string below;
};

// Every place the target may stand on an installation's way down, from its
// root to its hives, where that way ends at a SYSTEM hive. Nothing but that
// shape is walked: a Windows or System32 folder planted in the hive folder,
// or a Windows folder in Windows, is only one more place, never a deeper
// way taken for the installation's own.
std::vector<HiveFound> HivesOnTheWayDown(int target) {
  std::vector<HiveFound> found;
  if (HoldsSystemFile(target)) found.push_back({kConfigPath.size(), UniqueFd(), ""});
  for (std::size_t first = 0; first < kConfigPath.size(); ++first) {
    std::string below;
    HiveError missing;
    UniqueFd end = GoDown(target, first, &below, &missing);
    if (end.get() >= 0 && HoldsSystemFile(end.get())) {
      found.push_back({first, std::move(end), std::move(below)});
    }
  }
  return found;
}

// The places of several hives found, for a message: "here", "System32/config".
std::string Places(const std::vector<HiveFound>& found) {
  std::string places;
  for (std::size_t i = 0; i < found.size(); ++i) {
    const std::string place = found[i].below.empty() ? "here" : "in " + found[i].below + " below";
    places += (i == 0 ? "" : i + 1 == found.size() ? " and " : ", ") + place;
  }
  return places;
}

// Finds the hive folder below the opened target: the target itself, or
// the rest of Windows/System32/config below it, where exactly one place on
// that way holds a hive. Several are refused as ambiguous; where none does,
// the way down is walked as far as it goes, and a failure is said of the
// target, naming the folder below it that is missing.
void FindHiveFolder(ResolvedTarget* resolved) {
  // Whether the installation is hibernated is the engine's to tell, from
  // the folder itself.
  std::vector<HiveFound> found = HivesOnTheWayDown(resolved->folder.get());
  if (found.size() > 1) {
    resolved->error =
        Fault(HiveFault::Ambiguous,
              "SYSTEM hives " + Places(found) +
                  ": which one Windows loads cannot be told from the folders (give the SYSTEM file "
                  "itself to name one)");
    return;
  }
  if (found.size() == 1) {
    if (found.front().first == kConfigPath.size()) return;
    resolved->shown_folder = Join(resolved->shown_folder, found.front().below);
    resolved->folder = std::move(found.front().folder);
    return;
  }
  const std::size_t first = FirstStepDown(resolved->folder.get());
  if (first == kConfigPath.size()) {
    if (NamesLike(resolved->folder.get(), "SYSTEM").empty()) {
      resolved->error =
          Fault(HiveFault::NoHive, "no SYSTEM hive here, nor Windows/System32/config below");
    }
    return;
  }
  std::string below;
  UniqueFd end = GoDown(resolved->folder.get(), first, &below, &resolved->error);
  if (end.get() < 0) return;
  resolved->shown_folder = Join(resolved->shown_folder, below);
  resolved->folder = std::move(end);
}

// What a file that is not a folder is, from its first bytes, and what to
// do with it instead.
struct FileKind {
  std::size_t offset;
  std::string_view magic;
  const char* says;
};

constexpr const char* kLoopImage =
    "a disk image, not a folder: attach it with 'losetup -P -f --show', mount its Windows "
    "partition and give the mount point (uvcflags(1), DISK IMAGES)";
constexpr const char* kNbdImage =
    "a virtual disk image, not a folder: attach it with qemu-nbd, mount its Windows partition "
    "and give the mount point (uvcflags(1), DISK IMAGES)";

constexpr FileKind kFileKinds[] = {
    {0, "regf",
     "a registry hive, but not one named SYSTEM: the SYSTEM hive's file or folder is needed"},
    {0, "QFI\xfb", kNbdImage},
    {0, "vhdxfile", kNbdImage},
    {0, "conectix", kNbdImage},
    {0, "KDMV", kNbdImage},
    {3, "NTFS    ",
     "a partition image, not a folder: mount it ('mount -o loop IMAGE /mnt/win') and give "
     "the mount point (uvcflags(1), DISK IMAGES)"},
    {510, "\x55\xaa", kLoopImage},
};

// A regular file named as the target, other than a SYSTEM hive: what it
// looks like, from its first sector. Its name is only looked up (O_PATH,
// which runs no driver) until the file is shown to be regular, and then
// opened through that lookup: a name swapped for a device meanwhile is
// never opened.
std::string DescribeFile(const std::string& path, const struct stat& named) {
  const UniqueFd looked_up(open(path.c_str(), O_PATH | O_CLOEXEC));
  struct stat found {};
  if (looked_up.get() < 0 || fstat(looked_up.get(), &found) != 0 || !S_ISREG(found.st_mode) ||
      found.st_dev != named.st_dev || found.st_ino != named.st_ino) {
    return "not a folder";
  }
  const std::string own = "/proc/self/fd/" + std::to_string(looked_up.get());
  const UniqueFd fd(open(own.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat opened {};
  char head[512] = {};
  if (fd.get() < 0 || fstat(fd.get(), &opened) != 0 || opened.st_dev != named.st_dev ||
      opened.st_ino != named.st_ino || pread(fd.get(), head, sizeof head, 0) < 0) {
    return "not a folder";
  }
  const std::string_view bytes(head, sizeof head);
  for (const FileKind& kind : kFileKinds) {
    if (bytes.substr(kind.offset, kind.magic.size()) == kind.magic) return kind.says;
  }
  return "not a folder";
}

// A target that is no folder: the SYSTEM hive file itself (its folder is
// then the target), or something to be told apart for the user.
void ResolveFileTarget(const std::string& target, ResolvedTarget* resolved) {
  struct stat named {};
  if (stat(target.c_str(), &named) != 0) {
    resolved->error = Fault(HiveFault::NoFolder, "not a folder");
    return;
  }
  if (S_ISBLK(named.st_mode)) {
    resolved->error =
        Fault(HiveFault::NoFolder, BlockDeviceSays(MountPointsOf(ReadMountInfo(), named.st_rdev)));
    return;
  }
  const std::string path = WithoutTrailingSlashes(target);
  const std::size_t slash = path.rfind('/');
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  if (!S_ISREG(named.st_mode) || registry::UpperCaseName(base) != "SYSTEM") {
    resolved->error = Fault(HiveFault::NoFolder,
                            S_ISREG(named.st_mode) ? DescribeFile(target, named) : "not a folder");
    return;
  }
  const std::string folder = slash == std::string::npos ? "."
                             : slash == 0               ? "/"
                                                        : path.substr(0, slash);
  resolved->folder = UniqueFd(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat in_folder {};
  if (resolved->folder.get() < 0 ||
      fstatat(resolved->folder.get(), base.c_str(), &in_folder, AT_SYMLINK_NOFOLLOW) != 0 ||
      in_folder.st_dev != named.st_dev || in_folder.st_ino != named.st_ino) {
    resolved->error = Fault(HiveFault::NotRegular, "SYSTEM is a link, or changed while opened");
    return;
  }
  resolved->shown_folder = folder;
}

// `name` in the folder `shown` (empty: the current folder).
std::string Below(const std::string& shown, const std::string& name) {
  return shown.empty() ? name : Join(shown, name);
}

// The path's names, without empty ones and ".": "/a//b/" gives a, b.
std::vector<std::string> NamesOf(const std::string& path) {
  std::vector<std::string> names;
  std::size_t at = 0;
  while (at <= path.size()) {
    const std::size_t slash = std::min(path.find('/', at), path.size());
    std::string name = path.substr(at, slash - at);
    if (!name.empty() && name != ".") names.push_back(std::move(name));
    at = slash + 1;
  }
  return names;
}

// The path made of the first `count` names, from "/" where the path typed
// starts there; empty for none of a relative path's.
std::string PathOf(bool absolute, const std::vector<std::string>& names, std::size_t count) {
  std::string path = absolute ? "/" : "";
  for (std::size_t i = 0; i < count; ++i) path = path.empty() ? names[i] : Join(path, names[i]);
  return path;
}

// The names in `folder` that differ from `name` only in case, and how to
// say there is none or more than one of them: a HiveError (None when there
// is one).
HiveError OneInAnyCase(int folder, const std::string& shown, const std::string& name,
                       bool last_as_typed, std::vector<std::string>* names) {
  *names = NamesLike(folder, registry::UpperCaseName(name));
  std::sort(names->begin(), names->end());
  if (names->size() > 1) {
    std::string listed;
    for (std::size_t i = 0; i < names->size(); ++i) {
      listed += (i == 0 ? "" : i + 1 == names->size() ? " and " : ", ") + (*names)[i];
    }
    return Fault(HiveFault::Ambiguous, "no such folder as typed, and " + shown + " holds " +
                                           listed + ", which differ only in case");
  }
  if (names->empty()) {
    // The last name missing in a folder typed as it is: nothing more to say.
    return Fault(
        HiveFault::NoFolder,
        last_as_typed ? "" : "no such folder: " + shown + " holds no " + name + " in any case");
  }
  return {};
}

// A path that names nothing as typed, found as Windows would find it on a
// case-sensitive mount ("windows/system32/config" for
// Windows/System32/config): from the last folder that opens as typed, each
// name below is the one name there equal to it in any case, opened
// relative to the folder above without following a link, never by its
// whole path again. False, with the resolved target unchanged, when no
// folder on the way opens as typed or the rest holds "..".
bool ResolveInAnyCase(const std::string& target, ResolvedTarget* resolved) {
  const bool absolute = target.starts_with('/');
  const std::vector<std::string> names = NamesOf(target);
  std::size_t typed = names.size();
  UniqueFd folder;
  while (folder.get() < 0 && typed-- > 0) {
    const std::string path = PathOf(absolute, names, typed);
    folder = UniqueFd(open(path.empty() ? "." : path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0 && errno != ENOENT) return false;
  }
  if (folder.get() < 0 ||
      std::any_of(names.begin() + static_cast<std::ptrdiff_t>(typed), names.end(),
                  [](const std::string& name) { return name == ".."; })) {
    return false;
  }
  std::string shown = PathOf(absolute, names, typed);
  for (std::size_t i = typed; i < names.size(); ++i) {
    std::vector<std::string> found;
    const bool last = i + 1 == names.size();
    resolved->error = OneInAnyCase(folder.get(), shown.empty() ? "the current folder" : shown,
                                   names[i], last && i == typed, &found);
    if (resolved->error) return true;
    struct stat st {};
    if (last && fstatat(folder.get(), found.front().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(st.st_mode)) {
      // The hive file itself: its folder, open already, is the target.
      if (registry::UpperCaseName(found.front()) != "SYSTEM") {
        resolved->error = Fault(HiveFault::NoFolder, DescribeFile(Below(shown, found.front()), st));
      } else {
        resolved->folder = std::move(folder);
        resolved->shown_folder = shown;
      }
      return true;
    }
    UniqueFd next(openat(folder.get(), found.front().c_str(),
                         O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    const int cause = errno;
    shown = Below(shown, found.front());
    if (next.get() < 0) {
      resolved->error = cause == EACCES || cause == EPERM
                            ? Fault(HiveFault::Denied, shown + ": permission denied")
                            : Fault(HiveFault::NoFolder, shown + " is a link or no folder");
      return true;
    }
    folder = std::move(next);
  }
  resolved->folder = std::move(folder);
  resolved->shown_folder = shown;
  FindHiveFolder(resolved);
  return true;
}

}  // namespace

ResolvedTarget ResolveTarget(const std::string& target) {
  ResolvedTarget resolved;
  resolved.shown_folder = WithoutTrailingSlashes(target);
  // The path as typed may pass through links the user made (/mnt/win).
  resolved.folder = UniqueFd(open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (resolved.folder.get() < 0) {
    const int cause = errno;
    if (cause == ENOTDIR) {
      ResolveFileTarget(target, &resolved);
    } else if (cause != ENOENT || !ResolveInAnyCase(target, &resolved)) {
      resolved.error = cause == EACCES || cause == EPERM ? Fault(HiveFault::Denied, "")
                       : cause == ENOENT                 ? Fault(HiveFault::NoFolder, "")
                                                         : Fault(HiveFault::NoFolder, "", cause);
    }
    if (resolved.error) return resolved;
  } else {
    FindHiveFolder(&resolved);
    if (resolved.error) return resolved;
  }
  const std::vector<std::string> hives = NamesLike(resolved.folder.get(), "SYSTEM");
  resolved.hive_name = hives.size() == 1 ? hives[0] : "SYSTEM";
  if (hives.size() == 1) resolved.hive_path = Join(resolved.shown_folder, resolved.hive_name);
  return resolved;
}
