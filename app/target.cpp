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

// Finds the hive folder below the opened target: the target itself, or its
// Windows/System32/config when it holds a Windows folder.
void FindHiveFolder(ResolvedTarget* resolved) {
  // Whether the installation is hibernated is the engine's to tell, from
  // the folder itself.
  if (NamesLike(resolved->folder.get(), kConfigPath[0]).empty()) return;
  const UniqueFd root = std::move(resolved->folder);
  static constexpr std::array<const char*, 3> kShown = {"Windows", "Windows/System32",
                                                        "Windows/System32/config"};
  int parent = root.get();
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
  return resolved;
}
