#pragma once

// The commit's system calls (hive/file_calls.h) passed through to the
// system and recorded, with the file each went to, so that a test can read
// the order in which writes and flushes reached the files, replay them,
// act at the moment before the final check, or change what the check sees.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "hive/file_calls.h"

namespace hive_test {

struct FileCall {
  enum Kind {
    Write,
    Read,
    Flush,
    Truncate,
    Reserve,
    Look,
    FinalCheck,
    Create,      // a file made (openat with O_CREAT) in the folder `file`
    MakeFolder,  // a folder made in the folder `file`
    Rename,      // within or between folders, `file` the first
    Unlink,      // a name removed from the folder `file`
    Secure,      // a Windows security given (fsetxattr): `bytes` the descriptor
  };
  Kind kind;
  ino_t file = 0;  // the inode the call went to (0: none, or by path)
  std::uint64_t at = 0;
  std::vector<std::uint8_t> bytes;  // what a write wrote; a name made, renamed to or removed
  std::uint64_t size = 0;           // a read's or truncation's size
  std::chrono::steady_clock::time_point when{};  // as it was made
};

class RecordingCalls : public hive::FileCalls {
 public:
  RecordingCalls() = default;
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
  // When set, asked before each call that changes a file or a folder (a
  // write, flush, truncation, creation, rename, removal or Windows
  // security given), once recorded: true fails it with `fail_errno`, the
  // call not made. It may also throw, to stop
  // the run there as a power cut would, the calls before it made.
  std::function<bool(const FileCall&)> fail_change;
  // The errno a change failed by fail_change gets.
  int fail_errno = EIO;
  // When set, the file system is taken to tell no holes, as FUSE: a sparse
  // file reads as data throughout.
  bool blind_to_holes = false;
  // When set, asking where data is (SEEK_DATA) fails with this errno, as on
  // a file system whose call fails.
  int seek_data_error = 0;
  // When set, the file system is taken to rename with RENAME_NOREPLACE no
  // more than ntfs-3g does: such a rename fails with EINVAL, nothing done.
  bool rejects_no_replace = false;
  // When set, the file system is taken to keep each file's Windows
  // security, as ntfs-3g (system.ntfs_acl): here, by inode; a file or
  // folder never given one shows `security_of_new`, as ntfs-3g gives what
  // it makes.
  bool keeps_windows_security = false;
  std::map<ino_t, std::vector<std::uint8_t>> windows_security;
  std::vector<std::uint8_t> security_of_new = {'E', 'v', 'e', 'r', 'y', 'o', 'n', 'e'};

  ssize_t Pwrite(int fd, const void* data, std::size_t size, off_t at) override {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    Record(FileCall::Write, Inode(fd), static_cast<std::uint64_t>(at), {bytes, bytes + size});
    if (Failed()) return -1;
    return FileCalls::Pwrite(fd, data, size, at);
  }
  ssize_t Pread(int fd, void* data, std::size_t size, off_t at) override {
    Record(FileCall::Read, Inode(fd), static_cast<std::uint64_t>(at), {}, size);
    return FileCalls::Pread(fd, data, size, at);
  }
  int Fdatasync(int fd) override {
    Record(FileCall::Flush, Inode(fd));
    if (Failed()) return -1;
    return FileCalls::Fdatasync(fd);
  }
  int Fsync(int fd) override {
    Record(FileCall::Flush, Inode(fd));
    if (Failed()) return -1;
    return FileCalls::Fsync(fd);
  }
  int Ftruncate(int fd, off_t size) override {
    Record(FileCall::Truncate, Inode(fd), 0, {}, static_cast<std::uint64_t>(size));
    if (Failed()) return -1;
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
  off_t Lseek(int fd, off_t at, int whence) override {
    if (seek_data_error != 0 && whence == SEEK_DATA) {
      errno = seek_data_error;
      return -1;
    }
    if (!blind_to_holes || (whence != SEEK_DATA && whence != SEEK_HOLE)) {
      return FileCalls::Lseek(fd, at, whence);
    }
    struct stat st {};
    if (fstat(fd, &st) != 0) return -1;
    if (at >= st.st_size) {
      errno = ENXIO;
      return -1;
    }
    return whence == SEEK_DATA ? at : st.st_size;
  }
  int Openat(int folder_fd, const char* name, int flags, mode_t mode) override {
    if ((flags & O_CREAT) != 0) {
      Record(FileCall::Create, Inode(folder_fd), 0, Name(name));
      if (Failed()) return -1;
    }
    return FileCalls::Openat(folder_fd, name, flags, mode);
  }
  int Mkdirat(int folder_fd, const char* name, mode_t mode) override {
    Record(FileCall::MakeFolder, Inode(folder_fd), 0, Name(name));
    if (Failed()) return -1;
    return FileCalls::Mkdirat(folder_fd, name, mode);
  }
  int Renameat(int from_folder, const char* from, int to_folder, const char* to,
               unsigned flags) override {
    if (rejects_no_replace && (flags & RENAME_NOREPLACE) != 0) {
      errno = EINVAL;
      return -1;
    }
    Record(FileCall::Rename, Inode(from_folder), 0, Name(to));
    if (Failed()) return -1;
    return FileCalls::Renameat(from_folder, from, to_folder, to, flags);
  }
  int Unlinkat(int folder_fd, const char* name, int flags) override {
    Record(FileCall::Unlink, Inode(folder_fd), 0, Name(name));
    if (Failed()) return -1;
    return FileCalls::Unlinkat(folder_fd, name, flags);
  }
  ssize_t Fgetxattr(int fd, const char* name, void* value, std::size_t size) override {
    if (!keeps_windows_security) return FileCalls::Fgetxattr(fd, name, value, size);
    const auto found = windows_security.find(Inode(fd));
    const std::vector<std::uint8_t>& held =
        found == windows_security.end() ? security_of_new : found->second;
    if (size != 0 && size < held.size()) {
      errno = ERANGE;
      return -1;
    }
    if (size != 0) std::memcpy(value, held.data(), held.size());
    return static_cast<ssize_t>(held.size());
  }
  int Fsetxattr(int fd, const char* name, const void* value, std::size_t size, int flags) override {
    const auto* bytes = static_cast<const std::uint8_t*>(value);
    Record(FileCall::Secure, Inode(fd), 0, {bytes, bytes + size});
    if (Failed()) return -1;
    if (!keeps_windows_security) return FileCalls::Fsetxattr(fd, name, value, size, flags);
    windows_security[Inode(fd)] = calls.back().bytes;
    return 0;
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
  // A name, kept as the bytes of a call.
  static std::vector<std::uint8_t> Name(const char* name) {
    return {name, name + std::char_traits<char>::length(name)};
  }
  bool Failed() {
    if (!fail_change || !fail_change(calls.back())) return false;
    errno = fail_errno;
    return true;
  }
  static ino_t Inode(int fd) {
    struct stat st {};
    return fstat(fd, &st) == 0 ? st.st_ino : 0;
  }
  void Record(FileCall::Kind kind, ino_t file = 0, std::uint64_t at = 0,
              std::vector<std::uint8_t> bytes = {}, std::uint64_t size = 0) {
    calls.push_back({kind, file, at, std::move(bytes), size, std::chrono::steady_clock::now()});
  }

  // In place from its making to its end.
  hive::ScopedFileCalls installed_{*this};
};

}  // namespace hive_test
