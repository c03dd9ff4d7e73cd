#pragma once

// Where a block device given as a target is mounted already, from the
// kernel's table of this process's mounts (/proc/self/mountinfo), matched
// by device number: the folder to give instead is then named, not the way
// to mount it.

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

// The folders where the file system on `device` (a block device's st_rdev)
// is mounted, as `mountinfo` (the text of /proc/self/mountinfo) lists them,
// in its order. Mounts of the whole file system only, when there is one;
// else the mounts of folders in it (bind mounts). The kernel's octal
// escapes are undone, except those of control characters, which stay as
// written: a name never breaks the one line of a message.
std::vector<std::string> MountPointsOf(std::string_view mountinfo, dev_t device);

// The text of /proc/self/mountinfo, read from procfs only (checked on the
// open file), at most a few MiB; empty when it cannot be read. Opened and
// checked through the system-call seam (hive/file_calls.h).
std::string ReadMountInfo();

// What a block device given as a target is told: where it is mounted, or
// how to mount it when it is not.
std::string BlockDeviceSays(const std::vector<std::string>& mount_points);
