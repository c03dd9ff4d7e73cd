/*
 * Keeps the one table of exit statuses with their report words and meanings. ExitStatuses hands
 * the table out whole and StatusWord searches it. CombineStatuses folds the statuses of several
 * targets into the run's one status.
 */
#include "app/command/exit_status.h"

#include <algorithm>

namespace {

constexpr ExitStatusText kTexts[] = {
    {kExitOk, "ok", "every selected driver key holds 16 (--dry-run: nothing to change)"},
    {kExitWouldChange, "would-change", "--dry-run: something would be set"},
    {kExitUsage, "usage", "usage error; nothing was opened"},
    {kExitOutOfMemory, "out-of-memory", "memory ran out"},
    {kExitNoTarget, "no-target", "the target cannot be opened (no folder, no SYSTEM hive, ...)"},
    {kExitRefused, "refused", "not a hive, damaged, or dirty and its logs cannot recover it"},
    {kExitHibernated, "hibernated", "the installation is hibernated (Fast Startup too)"},
    {kExitLocked, "locked", "another process holds the hive's lock"},
    {kExitNoUsbKey, "no-usb-key", "the hive has no ControlSet001\\Enum\\USB"},
    {kExitNotSaved, "not-saved", "a driver key not read or written, or the change not saved"},
    {kExitMixed, "mixed", "several targets did not all end alike"},
    {kExitOutputFailed, "output-failed", "standard output or error could not be written"},
    {kExitNotNextBoot, "not-next-boot", "as 0, but in a control set the next boot does not start"},
};

}  // namespace

std::span<const ExitStatusText> ExitStatuses() {
  return kTexts;
}

// A status absent from the table, such as a number cast to ExitStatus, gives "unknown", never
// null.
const char* StatusWord(ExitStatus status) {
  for (const ExitStatusText& entry : kTexts) {
    if (entry.status == status) return entry.word;
  }
  return "unknown";
}

ExitStatus CombineStatuses(std::span<const ExitStatus> statuses) {
  if (statuses.empty()) return kExitOk;
  const ExitStatus first = statuses.front();
  if (std::ranges::all_of(statuses, [first](ExitStatus s) { return s == first; })) return first;
  // Only 0 and 1 combine into something other than mixed: {0,1} gives 1, {5,5} gives 5, while
  // {0,5}, {5,6} or {12,0} give 10.
  const bool all_checked = std::ranges::all_of(
      statuses, [](ExitStatus s) { return s == kExitOk || s == kExitWouldChange; });
  return all_checked ? kExitWouldChange : kExitMixed;
}
