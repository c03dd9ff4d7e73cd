#pragma once

// Why the offline engine refused a hive or could not save a change: one
// named cause each, so that a caller (a test, the command line) can tell
// them apart and say which rule broke, instead of a bare registry code.

#include <cstdint>
#include <string>

namespace hive {

enum class HiveFault {
  None,
  // The target itself.
  NoFolder,    // the folder does not exist or is no folder
  NoHive,      // no SYSTEM file in it
  Ambiguous,   // two names in the folder match the hive's in any case
  NotRegular,  // the name leads to something other than a regular file
  HiveLinked,  // the hive file has more than one hard link: it may be another folder's
  Denied,      // the file or folder cannot be opened (permissions)
  Locked,      // another process holds the hive's lock
  Hibernated,  // the installation is hibernated (Fast Startup included)
  // Something named hiberfil.sys that no hibernation leaves (`detail`
  // says what): whether the installation is hibernated cannot be told.
  HibernationFileOdd,
  // The hive's bytes.
  NotAHive,       // no hive signature, or a header no Windows would load
  Damaged,        // a structural fault; `offset` says where
  Unrecoverable,  // dirty, and its logs cannot recover it
  ReadFailed,     // the file could not be read whole (an I/O error, or it shrank meanwhile)
  // Saving a change.
  ReadOnly,     // read-only file system, or the file carries no write permission
  NoSpace,      // the disk is full
  Moved,        // the file or its folder changed under the run; nothing written
  InUse,        // another process kept the hive open, so no lease could hold it; nothing written
  LogLinked,    // the log to write has more than one hard link; nothing written
  WriteFailed,  // any other failed write; `os_error` says which
  // Anywhere.
  OutOfMemory,
};

struct HiveError {
  HiveFault fault = HiveFault::None;
  int os_error = 0;          // errno where a system call failed, else 0
  std::uint64_t offset = 0;  // file offset of a structural fault, where it has one
  std::string detail;        // the rule that broke, in a few words; may be empty

  explicit operator bool() const { return fault != HiveFault::None; }
};

// One line a user can act on, without the target's name: "the hive is
// damaged: <detail> at offset 0x...", "locked by another process", ...
std::string Describe(const HiveError& error);

}  // namespace hive
