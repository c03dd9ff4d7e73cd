#include "platform/registry/hive_commit.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <ctime>
#include <string_view>
#include <vector>

namespace registry {
namespace {

// mkstemp replaces the six X with letters and digits.
constexpr std::string_view kTempInfix = ".uvcflags.";
constexpr std::string_view kTempUnique = "XXXXXX";

CommitFault commit_fault = nullptr;

bool Injected(CommitStep step) {
  return commit_fault != nullptr && commit_fault(step);
}

// Blocks the signals that end a process by default for as long as it lives,
// then lets the pending ones through: those arrive after the commit has
// either renamed or removed its file. A file-size limit exceeded meanwhile
// has already failed the write; its signal is dropped rather than ending
// the process.
class HeldSignals {
 public:
  HeldSignals() {
    sigset_t held;
    sigemptyset(&held);
    for (const int signal : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGXFSZ}) sigaddset(&held, signal);
    pthread_sigmask(SIG_BLOCK, &held, &previous_);
  }
  ~HeldSignals() {
    if (!sigismember(&previous_, SIGXFSZ)) DropPendingFileSizeSignal();
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  HeldSignals(const HeldSignals&) = delete;
  HeldSignals& operator=(const HeldSignals&) = delete;

 private:
  static void DropPendingFileSizeSignal() {
    sigset_t pending;
    if (sigpending(&pending) != 0 || !sigismember(&pending, SIGXFSZ)) return;
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, SIGXFSZ);
    const timespec now{};
    sigtimedwait(&only, nullptr, &now);
  }

  sigset_t previous_;
};

// The new hive file until it is renamed: removed on every other way out,
// exceptions included.
class TempFile {
 public:
  TempFile(const std::string& folder, const std::string& file_name)
      : path_(folder + "/" + file_name + std::string(kTempInfix) + std::string(kTempUnique)) {}
  ~TempFile() {
    if (fd_ >= 0) close(fd_);
    if (created_ && !kept_) unlink(path_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  bool Create() {
    fd_ = mkostemp(path_.data(), O_CLOEXEC);
    created_ = fd_ >= 0;
    return created_;
  }
  // libhivex writes the file by name; true when the name still leads to the
  // file this process created, so what gets flushed is what was written.
  bool StillOurs() const {
    struct stat by_fd, by_name;
    return fstat(fd_, &by_fd) == 0 && lstat(path_.c_str(), &by_name) == 0 &&
           by_fd.st_dev == by_name.st_dev && by_fd.st_ino == by_name.st_ino;
  }
  bool CopyMode(const struct stat& original) const {
    // The owner is kept where this process may keep it; the permission bits
    // always are.
    if (fchown(fd_, original.st_uid, original.st_gid) != 0) {
      // Not the owner's process: the file becomes this user's, as any copy would.
    }
    return fchmod(fd_, original.st_mode & 07777) == 0;
  }
  bool Sync() {
    const bool synced = fsync(fd_) == 0;
    const bool closed = close(fd_) == 0;
    fd_ = -1;
    return synced && closed;
  }
  void Keep() { kept_ = true; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  int fd_ = -1;
  bool created_ = false;
  bool kept_ = false;
};

// Makes the rename itself durable. It is done by then: a failure here
// cannot be undone and leaves the new hive in place.
void SyncFolder(const std::string& folder) {
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

bool IsLeftoverName(std::string_view name, std::string_view file_name) {
  const std::size_t prefix = file_name.size() + kTempInfix.size();
  if (name.size() != prefix + kTempUnique.size()) return false;
  if (name.substr(0, file_name.size()) != file_name) return false;
  if (name.substr(file_name.size(), kTempInfix.size()) != kTempInfix) return false;
  for (const char c : name.substr(prefix)) {
    if (std::isalnum(static_cast<unsigned char>(c)) == 0) return false;
  }
  return true;
}

}  // namespace

CommitFault SetCommitFaultForTesting(CommitFault fault) {
  const CommitFault previous = commit_fault;
  commit_fault = fault;
  return previous;
}

void RemoveLeftoverCommits(const std::string& folder, const std::string& file_name) {
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return;
  std::vector<std::string> leftovers;
  while (const dirent* entry = readdir(dir)) {
    if (IsLeftoverName(entry->d_name, file_name)) leftovers.emplace_back(entry->d_name);
  }
  closedir(dir);
  for (const std::string& name : leftovers) {
    const std::string path = folder + "/" + name;
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) unlink(path.c_str());
  }
}

bool CommitHive(hive_h* hive, const std::string& folder, const std::string& file_name,
                const struct stat& original) {
  HeldSignals held;
  RemoveLeftoverCommits(folder, file_name);
  TempFile temp(folder, file_name);
  if (Injected(CommitStep::CreateTemp) || !temp.Create()) return false;
  if (Injected(CommitStep::WriteTemp) || hivex_commit(hive, temp.path().c_str(), 0) != 0 ||
      !temp.StillOurs()) {
    return false;
  }
  if (Injected(CommitStep::CopyMode) || !temp.CopyMode(original)) return false;
  if (Injected(CommitStep::SyncTemp) || !temp.Sync()) return false;
  const std::string target = folder + "/" + file_name;
  if (Injected(CommitStep::Rename) || rename(temp.path().c_str(), target.c_str()) != 0) {
    return false;
  }
  temp.Keep();
  SyncFolder(folder);
  return true;
}

}  // namespace registry
