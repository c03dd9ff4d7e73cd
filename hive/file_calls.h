#pragma once

// The system calls that put a commit on disk, those of the check made
// just before it, those that make a backup and put one back (with the
// Windows security each file it makes takes), the waits for another's lock
// or lease, the ways a checked file is opened, and the open of the table of
// mounts, in one place: a test can put its own in their stead to see the
// order in which writes and flushes really reach the files, to replay a
// power cut after any of them, to show the commit a
// file that changed in a way the real system will not easily produce, to
// act while a run waits, to take a way of opening away, or to show a table
// of mounts that is not the kernel's.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/types.h>

#include <cerrno>
#include <cstddef>

namespace hive {

// The steps of a commit, in order (commit.cpp). WritePage is one for every
// run of contiguous pages.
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

class FileCalls {
 public:
  virtual ~FileCalls() = default;

  virtual ssize_t Pwrite(int fd, const void* data, std::size_t size, off_t at);
  virtual ssize_t Pread(int fd, void* data, std::size_t size, off_t at);
  virtual int Fdatasync(int fd);
  virtual int Fsync(int fd);
  virtual int Ftruncate(int fd, off_t size);
  virtual int Fallocate(int fd, int mode, off_t at, off_t size);
  virtual int Fstat(int fd, struct stat* st);
  virtual int Fstatat(int folder_fd, const char* name, struct stat* st, int flags);
  // fstatfs: which file system an open file is on.
  virtual int Fstatfs(int fd, struct statfs* st);
  // lseek, asked where data or holes are (SEEK_DATA, SEEK_HOLE).
  virtual off_t Lseek(int fd, off_t at, int whence);
  // Files and folders made, renamed and removed by a backup or a restore.
  virtual int Openat(int folder_fd, const char* name, int flags, mode_t mode);
  virtual int Mkdirat(int folder_fd, const char* name, mode_t mode);
  // renameat2.
  virtual int Renameat(int from_folder, const char* from, int to_folder, const char* to,
                       unsigned flags);
  virtual int Unlinkat(int folder_fd, const char* name, int flags);
  // The owner, mode and times a file made takes from the one it stands for.
  virtual int Fchown(int fd, uid_t owner, gid_t group);
  virtual int Fchmod(int fd, mode_t mode);
  virtual int Futimens(int fd, const struct timespec times[2]);
  // fgetxattr and fsetxattr: the Windows security of what a run makes
  // (hive/windows_security.h).
  virtual ssize_t Fgetxattr(int fd, const char* name, void* value, std::size_t size);
  virtual int Fsetxattr(int fd, const char* name, const void* value, std::size_t size, int flags);
  // fcntl(F_SETLEASE).
  virtual int Lease(int fd, int type);
  // A pause between two tries of a lock or lease someone else holds.
  virtual void Pause(int milliseconds);
  // open_by_handle_at, and open (only ever of /proc/self/fd/N and
  // /proc/self/mountinfo).
  virtual int OpenByHandle(int mount_fd, struct file_handle* handle, int flags);
  virtual int Open(const char* path, int flags);

  // Called once a file of the folder was found to be a regular file, just
  // before it is opened for reading or writing.
  virtual void AfterTypeChecked(int /*folder_fd*/, const char* /*name*/) {}

  // Called once per commit when everything slow is done and the check
  // that nothing moved is about to start: where another program's change
  // must still be seen.
  virtual void BeforeFinalCheck() {}

  // Asked before each step of a commit: true stops the commit there, as if
  // the process had died just before it (nothing of that step or after
  // reaches the files).
  virtual bool StopBefore(CommitStep /*step*/) { return false; }
};

// The calls in use: the system's own unless a test put others in place.
FileCalls& Calls();

// Test seam. Puts `calls` in place (nullptr: the system's own again) and
// returns the ones it replaces.
FileCalls* SetFileCallsForTesting(FileCalls* calls);

// Puts `calls` in place for one scope, and the ones it replaced back as the
// scope ends, on every path out of it.
class ScopedFileCalls {
 public:
  explicit ScopedFileCalls(FileCalls& calls) : previous_(SetFileCallsForTesting(&calls)) {}
  ~ScopedFileCalls() { SetFileCallsForTesting(previous_); }
  ScopedFileCalls(const ScopedFileCalls&) = delete;
  ScopedFileCalls& operator=(const ScopedFileCalls&) = delete;

 private:
  FileCalls* previous_;
};

// Runs `attempt` (true when it succeeded, else false with errno set) again
// after short pauses while it fails with EWOULDBLOCK (someone else holds
// what it needs), for as long as *budget_milliseconds of pauses last; the
// pauses are taken from it. False with errno EWOULDBLOCK when it ran out.
template <typename Attempt>
bool RetryWhileBusy(int* budget_milliseconds, Attempt attempt) {
  constexpr int kPauseMilliseconds = 20;
  while (!attempt()) {
    if (errno != EWOULDBLOCK && errno != EINTR) return false;
    if (*budget_milliseconds <= 0) {
      errno = EWOULDBLOCK;
      return false;
    }
    Calls().Pause(kPauseMilliseconds);
    *budget_milliseconds -= kPauseMilliseconds;
  }
  return true;
}

}  // namespace hive
