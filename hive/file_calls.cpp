/*
 * Each FileCalls method passes its arguments straight to one system call and returns that call's
 * result unchanged, with errno set by the call. Calls() hands out the object in use: the built-in
 * one by default, or one installed by SetFileCallsForTesting. Code that reaches files through
 * Calls() can thus be pointed at another FileCalls object. The choice is a plain global pointer,
 * read and written with no lock.
 */
#include "hive/file_calls.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace hive {

ssize_t FileCalls::Pwrite(int fd, const void* data, std::size_t size, off_t at) {
  return pwrite(fd, data, size, at);
}

ssize_t FileCalls::Pread(int fd, void* data, std::size_t size, off_t at) {
  return pread(fd, data, size, at);
}

// fdatasync flushes the data and only the metadata needed to read it back, such as a new size, not
// the file's times.
int FileCalls::Fdatasync(int fd) {
  return fdatasync(fd);
}

int FileCalls::Fsync(int fd) {
  return fsync(fd);
}

int FileCalls::Ftruncate(int fd, off_t size) {
  return ftruncate(fd, size);
}

int FileCalls::Fallocate(int fd, int mode, off_t at, off_t size) {
  return fallocate(fd, mode, at, size);
}

int FileCalls::Fstat(int fd, struct stat* st) {
  return fstat(fd, st);
}

int FileCalls::Fstatat(int folder_fd, const char* name, struct stat* st, int flags) {
  return fstatat(folder_fd, name, st, flags);
}

int FileCalls::Fstatfs(int fd, struct statfs* st) {
  return fstatfs(fd, st);
}

off_t FileCalls::Lseek(int fd, off_t at, int whence) {
  return lseek(fd, at, whence);
}

int FileCalls::Openat(int folder_fd, const char* name, int flags, mode_t mode) {
  return openat(folder_fd, name, flags, mode);
}

int FileCalls::Mkdirat(int folder_fd, const char* name, mode_t mode) {
  return mkdirat(folder_fd, name, mode);
}

int FileCalls::Renameat(int from_folder, const char* from, int to_folder, const char* to,
                        unsigned flags) {
  // renameat2 takes flags such as RENAME_NOREPLACE or RENAME_EXCHANGE that plain renameat cannot;
  // it is Linux-only.
  return renameat2(from_folder, from, to_folder, to, flags);
}

int FileCalls::Unlinkat(int folder_fd, const char* name, int flags) {
  return unlinkat(folder_fd, name, flags);
}

int FileCalls::Fchown(int fd, uid_t owner, gid_t group) {
  return fchown(fd, owner, group);
}

int FileCalls::Fchmod(int fd, mode_t mode) {
  return fchmod(fd, mode);
}

int FileCalls::Futimens(int fd, const struct timespec times[2]) {
  return futimens(fd, times);
}

ssize_t FileCalls::Fgetxattr(int fd, const char* name, void* value, std::size_t size) {
  return fgetxattr(fd, name, value, size);
}

int FileCalls::Fsetxattr(int fd, const char* name, const void* value, std::size_t size, int flags) {
  return fsetxattr(fd, name, value, size, flags);
}

int FileCalls::Lease(int fd, int type) {
  // F_SETLEASE takes a lease (F_RDLCK, F_WRLCK) or drops it (F_UNLCK); a write lease fails with
  // EAGAIN while anyone else has the file open.
  return fcntl(fd, F_SETLEASE, type);
}

void FileCalls::Pause(int milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

int FileCalls::OpenByHandle(int mount_fd, struct file_handle* handle, int flags) {
  return open_by_handle_at(mount_fd, handle, flags);
}

int FileCalls::Open(const char* path, int flags) {
  return open(path, flags);
}

namespace {

FileCalls system_calls;
FileCalls* current = &system_calls;

}  // namespace

FileCalls& Calls() {
  return *current;
}

FileCalls* SetFileCallsForTesting(FileCalls* calls) {
  // The default object is reported as nullptr, so handing the result back restores it: installing
  // A returns nullptr, then installing B returns A.
  FileCalls* const previous = current == &system_calls ? nullptr : current;
  // Passing nullptr goes back to the real system calls.
  current = calls != nullptr ? calls : &system_calls;
  return previous;
}

}  // namespace hive
