#pragma once

// `uvcflags --restore` given an installation instead of one of its
// backups: its root, a folder on the way down or the folder of its hives,
// as people type it once they have forgotten the backup's name.

#include <string>

// Empty when `path` may be a backup (the restore then checks it whole);
// otherwise why it is none: the installation it is, the backups --backup
// made beside its hive, and the command that puts the last one back.
std::string NotABackup(const std::string& path);
