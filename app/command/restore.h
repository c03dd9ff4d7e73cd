#pragma once

// `uvcflags --restore BACKUP`: the hive and its logs put back as a backup
// (app/command/backup.h) kept them, with the care of a run.
//
// The backup is named by its folder's path; the folder it is in is the
// folder of the hives. Each of the two folders is opened once, the backup
// folder relative to the other and never through a link, and both are used
// only through those opens. The backup folder must be one this user's run
// made (KeptToThisUser) and finished (its manifest whole); each file it
// lists is opened without following a link, must have no second hard link,
// the size listed, and the digest listed, read no further than a backup
// reads (app/command/file_copy.h). The hive folder's lock is taken as a run takes
// it, and the current hive's lock and write lease too.
//
// The order the restore keeps (tests/offline/restore_test.cpp fails each of
// its calls in turn, and stops it after each):
//
//   1. Everything slow comes first: each file of the backup is read and
//      checked against its digest (a backup that no longer holds what it
//      copied is refused before anything is made); then copied into
//      the hive folder under a name of its own (made with O_EXCL, never
//      through a link; given the owner, bits and Windows security of the
//      backup's file, which the backup took from the file it copied),
//      checked against its digest, flushed; then the
//      folder is flushed. A failure here removes those copies and leaves
//      every other file as it was.
//   2. The current hive's lease is taken, and its name must still lead to
//      the hive locked.
//   3. A dirty current hive is renamed aside first (never over a name
//      someone else made, also where the file system takes no
//      RENAME_NOREPLACE: RenameWithoutReplacing), the folder flushed:
//      from then until rule 5 the folder holds no hive, never one that
//      lacks the logs it needs. A clean current hive stays: it takes no log,
//      so whatever mix of logs stands beside it, it reads as itself.
//   4. Each log of the backup is renamed into its place (over the current
//      log of that name), and each current log the backup does not hold is
//      removed; the folder flushed. The backup's hive never meets a log
//      that is not its own.
//   5. The backup's hive is renamed into place last, the folder flushed:
//      from here the hive and its logs are the backup's.
//   6. The hive renamed aside is removed, and so is what a restore stopped
//      earlier left in the folder (its copies, the hive it set aside):
//      regular files of names of the shape a restore gives them, of the
//      owner this restore's own copies show, with no other link.
//
// A failure or a crash after rule 2 leaves the old hive with any mix of
// logs (when it was clean), no hive at all (when it was dirty: it is aside,
// named in the cause), or the backup's whole; the same command run again
// finishes the restore from any of them.

#include <cstdint>
#include <string>
#include <vector>

#include "app/command/exit_status.h"

struct RestoreOptions {
  bool dry_run = false;
};

enum class RestoreAction { PutBack, WouldPutBack, Removed, WouldRemove };

struct RestoredFile {
  std::string name;  // in the hive folder
  RestoreAction action = RestoreAction::PutBack;
  std::uint64_t size = 0;  // the backup's copy (put back), 0 for a removal
  // A removal of what a restore stopped earlier left (its copies, the hive
  // it set aside), not of a log.
  bool leftover = false;
};

struct RestoreReport {
  std::string backup;  // as given
  std::string folder;  // the hive folder, as the user knows it
  bool dry_run = false;
  ExitStatus status = kExitOk;
  std::string cause;  // why it failed; empty when it did not
  std::vector<RestoredFile> files;
};

RestoreReport RunRestore(const std::string& backup, const RestoreOptions& options);

const char* RestoreActionText(RestoreAction action);
