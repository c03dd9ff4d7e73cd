#pragma once

// The system calls that put a commit on disk, and those of the check made
// just before it, in one place: a test can put its own in their stead to
// see the order in which writes and flushes really reach the files, to
// replay a power cut after any of them, or to show the commit a file that
// changed in a way the real system will not easily produce.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>

namespace hive {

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
  virtual int Stat(const char* path, struct stat* st);

  // Called once per commit when everything slow is done and the check
  // that nothing moved is about to start: where another program's change
  // must still be seen.
  virtual void BeforeFinalCheck() {}
};

// The calls in use: the system's own unless a test put others in place.
FileCalls& Calls();

// Test seam. Puts `calls` in place (nullptr: the system's own again) and
// returns the ones it replaces.
FileCalls* SetFileCallsForTesting(FileCalls* calls);

}  // namespace hive
