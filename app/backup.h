#pragma once

// The backup a run keeps before its first write: the hive and its logs as
// they were, copied byte for byte (with their permission bits and times)
// into a new folder beside them, flushed, so that one command puts them
// back (doc/offline.md, "Undo"):
//
//   rm -f SYSTEM.LOG SYSTEM.LOG1 SYSTEM.LOG2 && cp -p uvcflags-backup-<time>/* .
//
// The folder of the hives may be writable by others: the backup folder is
// made anew (never one that is there already), and every file in it is
// created relative to it with O_CREAT | O_EXCL | O_NOFOLLOW, so nothing is
// ever overwritten or reached through a link.

#include <string>

#include "hive/hive_error.h"
#include "hive/hive_file.h"

// Makes the backup of the hive `at` describes; its folder's name in
// *folder_name. A fault (nothing of the backup left behind) when it cannot
// be made whole.
hive::HiveError MakeBackup(const hive::BeforeWrite& at, std::string* folder_name);
