#include "hive/file_calls.h"

#include <fcntl.h>
#include <unistd.h>

namespace hive {

ssize_t FileCalls::Pwrite(int fd, const void* data, std::size_t size, off_t at) {
  return pwrite(fd, data, size, at);
}

ssize_t FileCalls::Pread(int fd, void* data, std::size_t size, off_t at) {
  return pread(fd, data, size, at);
}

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

int FileCalls::Stat(const char* path, struct stat* st) {
  return stat(path, st);
}

namespace {

FileCalls system_calls;
FileCalls* current = &system_calls;

}  // namespace

FileCalls& Calls() {
  return *current;
}

FileCalls* SetFileCallsForTesting(FileCalls* calls) {
  FileCalls* const previous = current == &system_calls ? nullptr : current;
  current = calls != nullptr ? calls : &system_calls;
  return previous;
}

}  // namespace hive
