/*
 * Turns a HiveError into one line of text for the user. The line starts with the fault's fixed
 * wording from a table, then adds the detail, then a hex offset for damage. Last comes the
 * system's text for the errno, unless that errno only repeats what the fault's wording already
 * says. A fault missing from the table reads "unknown fault".
 */
#include "hive/hive_error.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace hive {

namespace {

// Pairs a fault with its wording. Describe scans every entry without stopping, so if a fault were
// listed twice, the later entry would win.
struct FaultText {
  HiveFault fault;
  const char* text;
};

// What each cause means to whoever runs the tool, in words they can act on.
constexpr FaultText kFaultTexts[] = {
    {HiveFault::None, "no fault"},
    {HiveFault::NoFolder, "no such folder"},
    {HiveFault::NoHive, "no SYSTEM hive in this folder"},
    {HiveFault::Ambiguous, "more than one file is named SYSTEM in some case"},
    {HiveFault::NotRegular, "SYSTEM is not a regular file"},
    {HiveFault::HiveLinked,
     "SYSTEM has more than one hard link: it may be another folder's hive, so it is not used"},
    {HiveFault::Denied, "permission denied"},
    {HiveFault::Locked, "the hive is locked by another process"},
    {HiveFault::Hibernated,
     "the installation is hibernated (Fast Startup counts), and Windows would undo the change "
     "when it resumes: if it boots, boot it and shut it down fully (shutdown /s /t 0); if not, "
     "mount its partition with ntfs-3g -o remove_hiberfile, which throws the hibernated "
     "session and its unsaved work away; then run again"},
    {HiveFault::HibernationFileOdd,
     "hiberfil.sys in the installation's root is no hibernation file"},
    {HiveFault::NotAHive, "not a registry hive"},
    {HiveFault::Damaged, "the hive is damaged"},
    {HiveFault::Unrecoverable, "the hive is dirty and its logs cannot recover it"},
    {HiveFault::ReadFailed, "the hive could not be read"},
    {HiveFault::ReadOnly, "not written: read-only"},
    {HiveFault::NoSpace, "not written: no space left on the device"},
    {HiveFault::Moved, "not written: the hive or its folder changed during the run"},
    {HiveFault::InUse, "not written: another process kept the hive open for more than 5 seconds"},
    {HiveFault::LogLinked, "not written: the log has more than one hard link"},
    {HiveFault::WriteFailed, "not written"},
    {HiveFault::OutOfMemory, "out of memory"},
};

// An errno that only says again what the fault's own words say.
struct SameSaying {
  HiveFault fault;
  int os_error;
};
// A pair here suppresses the strerror suffix: Denied with EACCES prints just "permission denied",
// while Denied with any other errno still gets the suffix.
constexpr SameSaying kSaidAlready[] = {
    {HiveFault::Denied, EACCES}, {HiveFault::Denied, EPERM},   {HiveFault::NoFolder, ENOENT},
    {HiveFault::NoHive, ENOENT}, {HiveFault::NoSpace, ENOSPC},
};

// True only when both the fault and the errno match one pair.
bool SaidAlready(const HiveError& error) {
  for (const SameSaying& entry : kSaidAlready) {
    if (entry.fault == error.fault && entry.os_error == error.os_error) return true;
  }
  return false;
}

}  // namespace

std::string Describe(const HiveError& error) {
  std::string line = "unknown fault";
  for (const FaultText& entry : kFaultTexts) {
    if (entry.fault == error.fault) line = entry.text;
  }
  if (!error.detail.empty()) line += ": " + error.detail;
  // An offset of 0 is taken as no offset, so damage at the file's very first byte prints none.
  if (error.fault == HiveFault::Damaged && error.offset != 0) {
    // " at offset 0x" is 13 characters, plus at most 16 hex digits and the terminator, which makes
    // 30 and fits in 32.
    char at[32];
    std::snprintf(at, sizeof at, " at offset 0x%llx",
                  static_cast<unsigned long long>(error.offset));
    line += at;
  }
  // Example: {Damaged, 0, 0x1000, "bad cell"} gives "the hive is damaged: bad cell at offset
  // 0x1000", with no errno text because os_error is 0.
  if (error.os_error != 0 && !SaidAlready(error))
    line += std::string(" (") + std::strerror(error.os_error) + ")";
  return line;
}

}  // namespace hive
