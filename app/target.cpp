#include "app/target.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string_view>
#include <utility>
#include <vector>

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

// The folder of the hives below an installation's root, as Windows names it.
constexpr std::array<const char*, 3> kConfigPath = {"WINDOWS", "SYSTEM32", "CONFIG"};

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

// The one subfolder of `parent` named `upper` in any case, opened without
// following a link. Its errors carry their whole message as detail.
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
    *error = errno == EACCES ? Fault(HiveFault::Denied, shown + ": permission denied")
                             : Fault(HiveFault::NoFolder, shown + " is a link or no folder");
  }
  return fd;
}

// The last `count` parts of a path, split at '/'.
std::vector<std::string> LastParts(const std::string& path, std::size_t count) {
  std::vector<std::string> parts;
  std::size_t end = path.size();
  while (parts.size() < count && end > 0) {
    const std::size_t slash = path.rfind('/', end - 1);
    const std::size_t start = slash == std::string::npos ? 0 : slash + 1;
    if (end > start) parts.insert(parts.begin(), path.substr(start, end - start));
    if (slash == std::string::npos) break;
    end = slash;
  }
  return parts;
}

bool EndsInConfigPath(const std::string& path) {
  const std::vector<std::string> parts = LastParts(path, kConfigPath.size());
  if (parts.size() != kConfigPath.size()) return false;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (registry::UpperCaseName(parts[i]) != kConfigPath[i]) return false;
  }
  return true;
}

// Windows resumed from hibernation (Fast Startup too) writes back the
// registry it kept in memory, undoing an offline change. Its hibernation
// file starts with "hibr" while a system waits in it; one that cannot be
// read cannot be shown to be free, and counts as hibernated.
bool Hibernated(int root_fd) {
  for (const std::string& name : NamesLike(root_fd, "HIBERFIL.SYS")) {
    UniqueFd file(
        openat(root_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st {};
    char magic[4] = {};
    if (file.get() < 0 || fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        pread(file.get(), magic, sizeof magic, 0) != static_cast<ssize_t>(sizeof magic)) {
      return true;
    }
    const std::string_view start(magic, sizeof magic);
    if (start == "hibr" || start == "HIBR") return true;
  }
  return false;
}

bool SameFolder(const std::string& path, int fd) {
  struct stat by_path {};
  struct stat by_fd {};
  return stat(path.c_str(), &by_path) == 0 && fstat(fd, &by_fd) == 0 &&
         by_path.st_dev == by_fd.st_dev && by_path.st_ino == by_fd.st_ino;
}

// Finds the hive folder below the opened target: the target itself, or its
// Windows/System32/config when it holds a Windows folder.
void FindHiveFolder(ResolvedTarget* resolved) {
  if (NamesLike(resolved->folder.get(), kConfigPath[0]).empty()) {
    if (EndsInConfigPath(resolved->shown_folder)) {
      resolved->root =
          UniqueFd(openat(resolved->folder.get(), "../../..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
    return;
  }
  resolved->root = std::move(resolved->folder);
  static constexpr std::array<const char*, 3> kShown = {"Windows", "Windows/System32",
                                                        "Windows/System32/config"};
  int parent = resolved->root.get();
  UniqueFd below;
  for (std::size_t i = 0; i < kConfigPath.size(); ++i) {
    std::string name;
    UniqueFd next = OpenSubfolder(parent, kConfigPath[i], kShown[i], &name, &resolved->error);
    if (next.get() < 0) return;
    resolved->shown_folder += "/" + name;
    below = std::move(next);
    parent = below.get();
  }
  resolved->folder = std::move(below);
}

}  // namespace

ResolvedTarget ResolveTarget(const std::string& target) {
  ResolvedTarget resolved;
  resolved.shown_folder = target;
  // The path as typed may pass through links the user made (/mnt/win).
  resolved.folder = UniqueFd(open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (resolved.folder.get() < 0) {
    const int cause = errno;
    resolved.error = cause == EACCES    ? Fault(HiveFault::Denied, "")
                     : cause == ENOENT  ? Fault(HiveFault::NoFolder, "")
                     : cause == ENOTDIR ? Fault(HiveFault::NoFolder, "not a folder")
                                        : Fault(HiveFault::NoFolder, "", cause);
    return resolved;
  }
  FindHiveFolder(&resolved);
  if (resolved.error) return resolved;
  const std::vector<std::string> hives = NamesLike(resolved.folder.get(), "SYSTEM");
  resolved.hive_name = hives.size() == 1 ? hives[0] : "SYSTEM";
  resolved.hive_path = resolved.shown_folder + "/" + resolved.hive_name;
  if (resolved.root.get() >= 0 && Hibernated(resolved.root.get())) {
    resolved.error = Fault(HiveFault::Hibernated, "");
    return resolved;
  }
  // The store opens the folder this run holds; only without /proc the name
  // again, and then only while it still leads to the same folder.
  resolved.store_path = "/proc/self/fd/" + std::to_string(resolved.folder.get());
  if (!SameFolder(resolved.store_path, resolved.folder.get())) {
    resolved.store_path = resolved.shown_folder;
    if (!SameFolder(resolved.store_path, resolved.folder.get())) {
      resolved.error = Fault(HiveFault::Moved, "the folder changed while it was opened");
    }
  }
  return resolved;
}
