#pragma once

// The Windows security of a file or folder on NTFS: its security
// descriptor, which ntfs-3g shows as the extended attribute
// `system.ntfs_acl` (self-relative, as Windows stores it). ntfs-3g gives
// every file and folder it makes one that lets Everyone do anything; each
// file or folder a run makes stands for another (a backup's copy, a file
// a restore puts back, a new log beside its hive) and takes that one's
// descriptor instead, so that Windows, which sees the disk next, finds it
// no more open than what it stands for. Where the volume shows no
// descriptors (ext4, tmpfs, a network share) nothing is read or given.
//
// Both go through the system-call seam (hive/file_calls.h), by descriptor,
// never by name.

#include <cstdint>
#include <vector>

namespace hive {

inline constexpr const char* kWindowsSecurityName = "system.ntfs_acl";

// The Windows security of the open file or folder `fd`: true, with its
// bytes, or with none where the volume shows none; false, errno set, when
// it has one that cannot be read.
bool ReadWindowsSecurity(int fd, std::vector<std::uint8_t>* descriptor);

// `descriptor` given to the open file or folder `fd` (nothing done when it
// is empty); false, errno set, when the volume does not take it.
bool GiveWindowsSecurity(int fd, const std::vector<std::uint8_t>& descriptor);

// The Windows security of `from` given to `to`; false, errno set, when
// `from`'s cannot be read or `to` does not take it.
bool KeepWindowsSecurity(int from, int to);

}  // namespace hive
