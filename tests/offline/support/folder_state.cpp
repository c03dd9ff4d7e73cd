/*
 * Records everything below a folder as a map from relative path to kind and permission bits, bytes
 * and modification time, so that two captures can be compared. Walk recurses through subfolders
 * and fills that map. AgeTree sets every entry's times to one fixed value, so a later rewrite
 * changes a time even within one clock tick. Differences then names each path that changed,
 * vanished or appeared.
 */
#include "tests/offline/support/folder_state.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <stdexcept>

#include "tests/offline/support/empty_hive.h"

namespace hive_test {
namespace {

std::vector<std::string> Names(const std::string& folder) {
  std::vector<std::string> names;
  DIR* dir = opendir(folder.c_str());
  // A folder that cannot be opened lists as empty, so nothing below it enters the capture.
  if (dir == nullptr) return names;
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    // Skipping "." and ".." keeps Walk from recursing into the same folder or its parent forever.
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(dir);
  return names;
}

void Walk(const std::string& root, const std::string& relative, TreeState* state) {
  for (const std::string& name : Names(root + "/" + relative)) {
    const std::string path = relative.empty() ? name : relative + "/" + name;
    const std::string full = root + "/" + path;
    struct stat st {};
    // lstat records a symbolic link as itself rather than what it points to; an entry gone between
    // listing and lstat is left out.
    if (lstat(full.c_str(), &st) != 0) continue;
    EntryState entry;
    entry.mode = st.st_mode;
    entry.mtime = st.st_mtim;
    if (S_ISREG(st.st_mode)) {
      try {
        entry.bytes = ReadFileBytes(full);
      } catch (const std::runtime_error&) {
        // Unreadable to the tests too: its modification time still shows a rewrite.
      }
    } else if (S_ISLNK(st.st_mode)) {
      char target[4096];
      const ssize_t got = readlink(full.c_str(), target, sizeof target);
      // readlink adds no terminator, so exactly `got` bytes are kept as the link's target.
      if (got > 0) entry.bytes.assign(target, target + got);
    }
    (*state)[path] = entry;
    // The folder is recorded before its contents, and its children get paths such as "a/b" under
    // it.
    if (S_ISDIR(st.st_mode)) Walk(root, path, state);
  }
}

}  // namespace

TreeState CaptureTree(const std::string& folder) {
  TreeState state;
  Walk(folder, "", &state);
  return state;
}

void AgeTree(const std::string& folder) {
  // Access and modification times are both set to the same whole second with zero nanoseconds;
  // AT_SYMLINK_NOFOLLOW ages a link itself, not its target.
  const timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
  for (const auto& [path, entry] : CaptureTree(folder)) {
    utimensat(AT_FDCWD, (folder + "/" + path).c_str(), old, AT_SYMLINK_NOFOLLOW);
  }
}

// Vanished and changed paths come first, in `before`'s sorted order, then appeared ones in
// `after`'s order.
std::vector<std::string> Differences(const TreeState& before, const TreeState& after) {
  std::vector<std::string> differ;
  for (const auto& [path, entry] : before) {
    const auto found = after.find(path);
    if (found == after.end()) {
      differ.push_back(path + " vanished");
    } else if (!(found->second == entry)) {
      differ.push_back(path + " changed");
    }
  }
  for (const auto& [path, entry] : after) {
    if (!before.contains(path)) differ.push_back(path + " appeared");
  }
  return differ;
}

}  // namespace hive_test
