#pragma once

// The commit's system calls (hive/file_calls.h) passed through to the
// system and recorded, with the file each went to, so that a test can read
// the order in which writes and flushes reached the files, replay them,
// act at the moment before the final check, or change what the check sees.

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "hive/file_calls.h"

namespace hive_test {

struct FileCall {
  enum Kind { Write, Read, Flush, Truncate, Reserve, Look, FinalCheck };
  Kind kind;
  ino_t file = 0;  // the inode the call went to (0: none, or by path)
  std::uint64_t at = 0;
  std::vector<std::uint8_t> bytes;               // what a write wrote
  std::uint64_t size = 0;                        // a read's or truncation's size
  std::chrono::steady_clock::time_point when{};  // as it was made
};

class RecordingCalls : public hive::FileCalls {
 public:
  RecordingCalls() { previous_ = hive::SetFileCallsForTesting(this); }
  ~RecordingCalls() override { hive::SetFileCallsForTesting(previous_); }
  RecordingCalls(const RecordingCalls&) = delete;
  RecordingCalls& operator=(const RecordingCalls&) = delete;

  std::vector<FileCall> calls;
  // Run once, just before the final check.
  std::function<void()> before_final_check;
  // Set from the final check on (after before_final_check ran).
  bool checking = false;
  // false: no lease can be had, as on FUSE or a network file system.
  bool leases = true;
  // When set, run at each pause of a wait for another's lock or lease
  // instead of pausing; `pauses` counts them either way.
  std::function<void()> on_pause;
  int pauses = 0;

  ssize_t Pwrite(int fd, const void* data, std::size_t size, off_t at) override {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    Record(FileCall::Write, Inode(fd), static_cast<std::uint64_t>(at), {bytes, bytes + size});
    return FileCalls::Pwrite(fd, data, size, at);
  }
  ssize_t Pread(int fd, void* data, std::size_t size, off_t at) override {
    Record(FileCall::Read, Inode(fd), static_cast<std::uint64_t>(at), {}, size);
    return FileCalls::Pread(fd, data, size, at);
  }
  int Fdatasync(int fd) override {
    Record(FileCall::Flush, Inode(fd));
    return FileCalls::Fdatasync(fd);
  }
  int Fsync(int fd) override {
    Record(FileCall::Flush, Inode(fd));
    return FileCalls::Fsync(fd);
  }
  int Ftruncate(int fd, off_t size) override {
    Record(FileCall::Truncate, Inode(fd), 0, {}, static_cast<std::uint64_t>(size));
    return FileCalls::Ftruncate(fd, size);
  }
  int Fallocate(int fd, int mode, off_t at, off_t size) override {
    Record(FileCall::Reserve, Inode(fd), static_cast<std::uint64_t>(at), {},
           static_cast<std::uint64_t>(size));
    return FileCalls::Fallocate(fd, mode, at, size);
  }
  int Fstat(int fd, struct stat* st) override {
    Record(FileCall::Look, Inode(fd));
    return FileCalls::Fstat(fd, st);
  }
  int Fstatat(int folder_fd, const char* name, struct stat* st, int flags) override {
    Record(FileCall::Look, Inode(folder_fd));
    return FileCalls::Fstatat(folder_fd, name, st, flags);
  }
  int Lease(int fd, int type) override {
    if (leases) return FileCalls::Lease(fd, type);
    errno = EINVAL;
    return -1;
  }
  void Pause(int milliseconds) override {
    ++pauses;
    if (on_pause) return on_pause();
    FileCalls::Pause(milliseconds);
  }
  void BeforeFinalCheck() override {
    Record(FileCall::FinalCheck);
    if (before_final_check) before_final_check();
    checking = true;
  }

 private:
  static ino_t Inode(int fd) {
    struct stat st {};
    return fstat(fd, &st) == 0 ? st.st_ino : 0;
  }
  void Record(FileCall::Kind kind, ino_t file = 0, std::uint64_t at = 0,
              std::vector<std::uint8_t> bytes = {}, std::uint64_t size = 0) {
    calls.push_back({kind, file, at, std::move(bytes), size, std::chrono::steady_clock::now()});
  }

  hive::FileCalls* previous_ = nullptr;
};

}  // namespace hive_test
