#pragma once

// The commit's test seam, apart from the commit's own interface: tests stop
// a commit at one of its steps, as if the process had died just before it.

namespace hive {

// The steps, in order; a fault hook returning true for a step
// makes it fail there, as if the process had died just before it (nothing
// of that step or after reaches the files). WritePage is asked before
// every run of contiguous pages.
enum class CommitStep {
  WriteLog,
  SyncLog,
  MarkDirty,
  SyncDirty,
  WritePage,
  SyncPages,
  MarkClean,
  SyncClean,
};
using CommitFault = bool (*)(CommitStep step);
// Installs `fault` (nullptr: none) and returns the one it replaces.
CommitFault SetCommitFaultForTesting(CommitFault fault);

}  // namespace hive
