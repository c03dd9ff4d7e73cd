#pragma once

// The backup a run keeps before its first write: the hive and its logs as
// they were, copied (app/command/file_copy.h) into a new folder beside them, with a
// manifest of what it holds, so that `uvcflags --restore FOLDER`
// (app/command/restore.h) can put them back.
//
// The folder of the hives may be writable by others:
//
//   1. The backup folder is made under a name of its own that no one can
//      foresee, then opened without following a link and checked to be the
//      folder this run made: a folder, this user's, that no one else may
//      write (or, where the file system shows every folder alike, as
//      ntfs-3g does, shown as the folder above is), on the same file
//      system, empty. Anything else is refused with nothing written into
//      it. It takes the Windows security of the folder that holds the hive
//      (hive/windows_security.h), no wider than that folder's.
//   2. Every file in it is created relative to it with O_CREAT | O_EXCL |
//      O_NOFOLLOW: nothing already there is written into or followed. Each
//      copy takes the Windows security of the file it copies, the manifest
//      the hive's, before anything goes into them.
//   3. Each copy is flushed, then the manifest is written last and flushed,
//      then the backup folder: a folder without a whole manifest was never
//      finished, and no restore takes it.
//   4. Only then is it renamed to its final name, never over anything
//      there, and the folder above flushed: a backup under its final name
//      is whole. The name must still lead to this run's folder.
//
// A backup that cannot be made whole leaves nothing of itself behind, as
// far as names still lead to what this run made.

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hive/hive_error.h"
#include "hive/hive_file.h"

// Makes the backup of the hive `at` describes; its folder's name in
// *folder_name. A fault (nothing of the backup left behind) when it cannot
// be made whole; where the volume has no room, it says how much the backup
// needs, and (`backup_optional`: the user asked for it) that the hive and
// its logs may be copied elsewhere instead.
hive::HiveError MakeBackup(const hive::BeforeWrite& at, std::string* folder_name,
                           bool backup_optional = true);

// Whether the folder of status `folder`, in the folder of status `above`, is
// one this user's run may have made: a folder on the same file system,
// this user's, that no one else may write (or whose bits are those of the
// folder above), or shown with the owner, group and bits of the folder
// above: a file system that shows every folder alike (ntfs-3g, also
// mounted with uid=, gid=, dmask= as desktops do), or a folder only the
// owner of the folder above could have made.
bool KeptToThisUser(const struct stat& folder, const struct stat& above);

// The name of the manifest in a backup folder.
inline constexpr const char* kManifestName = "uvcflags-manifest";

// One file of a backup, as its manifest lists it (see CopySummary).
struct BackupFile {
  std::string name;  // as it was named beside the hive
  std::uint64_t size = 0;
  std::uint64_t read_end = 0;
  std::string digest;
  friend bool operator==(const BackupFile&, const BackupFile&) = default;
};

// The manifest's text: the hive first, then its logs, and a last line
// with a digest of all before it.
std::string ManifestText(const std::vector<BackupFile>& files);

// The files a manifest lists; nullopt, and why in *why, when it is not one
// a backup wrote whole: the hive (its name "SYSTEM" in any case) first,
// then only its logs, each name once.
std::optional<std::vector<BackupFile>> ParseManifest(std::string_view text, std::string* why);
