#include "app/command/restore_target.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <string_view>
#include <vector>

#include "app/command/backup.h"
#include "app/command/target.h"

namespace {

constexpr std::string_view kBackupPrefix = "uvcflags-backup-";
constexpr std::string_view kUnfinishedPrefix = "uvcflags-backup-unfinished-";

// The name the path ends with, without the slashes after it.
std::string_view LastName(std::string_view path) {
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Backups in the order they were made: by their time, then by the number
// a backup made in the same second adds ("-2").
bool MadeBefore(const std::string& a, const std::string& b) {
  const auto key = [](std::string_view name) {
    constexpr std::size_t kTime = 16;  // 20261214T053919Z
    const std::string_view time =
        name.substr(0, std::min(name.size(), kBackupPrefix.size() + kTime));
    std::string_view rest = name.substr(time.size());
    unsigned number = 1;
    if (rest.starts_with('-')) rest.remove_prefix(1);
    std::from_chars(rest.data(), rest.data() + rest.size(), number);
    return std::pair(time, number);
  };
  return key(a) < key(b) || (key(a) == key(b) && a < b);
}

// The finished backups' folders in the folder open as `folder`, oldest
// first: the folders a run names "uvcflags-backup-...", not the ones left
// unfinished. None is followed or opened.
std::vector<std::string> BackupsIn(int folder) {
  std::vector<std::string> found;
  const int listing = openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* dir = listing < 0 ? nullptr : fdopendir(listing);
  if (dir == nullptr) {
    if (listing >= 0) close(listing);
    return found;
  }
  while (const dirent* entry = readdir(dir)) {
    const std::string_view name = entry->d_name;
    struct stat st {};
    if (name.starts_with(kBackupPrefix) && !name.starts_with(kUnfinishedPrefix) &&
        fstatat(folder, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
      found.emplace_back(name);
    }
  }
  closedir(dir);
  std::sort(found.begin(), found.end(), MadeBefore);
  return found;
}

// `text` as one word for the shell: as it is when nothing in it is special
// to the shell, else in single quotes.
std::string ShellWord(const std::string& text) {
  const bool plain = !text.empty() && std::ranges::all_of(text, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("/._-+:@%,=").find(c) != std::string_view::npos;
  });
  if (plain) return text;
  std::string quoted = "'";
  for (const char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

}  // namespace

std::string NotABackup(const std::string& path) {
  // A backup's own name, finished or not: the restore says what is wrong
  // with it.
  if (LastName(path).starts_with(kBackupPrefix)) return "";
  const ResolvedTarget installation = ResolveTarget(path);
  struct stat manifest {};
  if (installation.error || installation.hive_path.empty() ||
      fstatat(installation.folder.get(), kManifestName, &manifest, AT_SYMLINK_NOFOLLOW) == 0) {
    return "";
  }
  const std::string& hives = installation.shown_folder;
  const std::vector<std::string> backups = BackupsIn(installation.folder.get());
  std::string says = "not a backup, but an installation whose hives are in " + hives;
  if (backups.empty()) return says + ", and no backup --backup made is beside them";
  says += "; the backups --backup made there, oldest first: ";
  for (const std::string& backup : backups) {
    says += backup + (&backup == &backups.back() ? "" : ", ");
  }
  const std::string last = hives + (hives.ends_with('/') ? "" : "/") + backups.back();
  return says + "; to put the last one back: uvcflags --restore " + ShellWord(last);
}
