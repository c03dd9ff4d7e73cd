#pragma once

// A hive file or log copied whole into a new file, as a backup keeps it and
// as a restore puts it back: holes and blocks of zeros left as holes, its
// permission bits, owner (where the run may give it), Windows security
// (hive/windows_security.h) and times kept, flushed; every call through the
// one system-call seam (hive/file_calls.h).
//
// A copy costs what the file holds, not what it claims: where the file
// system tells where a sparse file's holes are, only its data is read;
// where it cannot (FUSE, ntfs-3g), a sparse file is read no further from
// its start than the engine reads a log (hive/log_reader.h), and the copy
// holds zeros past that, to the file's size.

#include <sys/stat.h>

#include <cstdint>
#include <string>

// `prefix` and 16 random hex digits: the name of a file or folder a run
// makes beside the hive, which no one can foresee and plant something
// under before the run makes it.
std::string UnforeseeableName(const char* prefix);

// How far from its start a copy reads the open file `fd` (its status `st`)
// beside a hive file of `hive_size` bytes: its size, or where a sparse
// file's holes cannot be found, the bound the engine reads a log to.
std::uint64_t CopyEnd(int fd, const struct stat& st, std::uint64_t hive_size);

// What a copy holds: its size, how far it was read (zeros past that), and
// the SHA-256 digest of each 64 KiB piece that is not all zeros, with its
// offset, and of the size.
struct CopySummary {
  std::uint64_t size = 0;
  std::uint64_t read_end = 0;
  std::string digest;  // lower-case hex
};

// How StartCopy ended.
enum class CopyStart { Started, Failed, SecurityNotKept };

// Gives the new, empty file `to` what its copy of the open file `from`
// (status `from_stat`) takes before any byte goes in: the owner (where the
// run may give it), the permission bits, then `from`'s Windows security,
// last, since ntfs-3g -o permissions makes a descriptor of its own from
// the bits. errno set when it fails.
CopyStart StartCopy(int from, const struct stat& from_stat, int to);

// Copies [0, read_end) of the open file `from` into the empty file `to`,
// opened for writing and started (StartCopy), and gives it the size and
// times of `from_stat`; flushed. `to` -1: only the summary, nothing
// written. False, errno set, when a call fails (a file that turns out
// shorter than it was: EIO).
bool CopyFile(int from, const struct stat& from_stat, std::uint64_t read_end, int to,
              CopySummary* summary);

// renameat2(RENAME_NOREPLACE) of `from` to `to` in the folder `folder_fd`;
// where the file system rejects the flag (ntfs-3g and other FUSE file
// systems: EINVAL), a plain rename, made only where `to` is found free, so
// that no name someone else made is replaced (the caller holds the
// folder's lock, and `to` is a name no one can foresee: the look and the
// rename are microseconds apart). -1 with errno EEXIST where `to` is taken.
int RenameWithoutReplacing(int folder_fd, const char* from, const char* to);
