#pragma once

// Putting a changed hive back on disk so that the file is, at every moment,
// either the old hive or the new one: never a mix, never missing.

#include <hivex.h>
#include <sys/stat.h>

#include <string>

namespace registry {

// Writes `hive` to a new file beside `file_name` in `folder`, flushes it to
// the disk, gives it the permission bits (and, where allowed, the owner) of
// `original`, renames it over the original, and flushes the folder. True
// once the rename is done. False when a step before it failed: the new file
// is removed and the original is untouched.
//
// Termination signals that arrive meanwhile wait until the file is either
// renamed or removed, so they cannot leave a half-written file behind; a
// file-size limit is a failed write, not the end of the process. Files left
// by a process killed outright while committing are removed by the next
// commit (see RemoveLeftoverCommits).
//
// Call only while holding the hive's lock (hive_file.h).
bool CommitHive(hive_h* hive, const std::string& folder, const std::string& file_name,
                const struct stat& original);

// Removes, from `folder`, the temporary files of commits of `file_name` that
// never reached their rename. Only files named exactly as CommitHive names
// them are touched, and only while the caller holds the hive's lock: no live
// commit of this program can be using one then.
void RemoveLeftoverCommits(const std::string& folder, const std::string& file_name);

// Test seam. The steps of a commit in order; a fault hook returning true
// for a step makes that step fail as if the system had refused it.
enum class CommitStep { CreateTemp, WriteTemp, CopyMode, SyncTemp, Rename };
using CommitFault = bool (*)(CommitStep step);
// Installs `fault` (nullptr: none) and returns the one it replaces.
CommitFault SetCommitFaultForTesting(CommitFault fault);

}  // namespace registry
