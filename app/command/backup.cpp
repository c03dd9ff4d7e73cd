#include "app/command/backup.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <utility>
#include <vector>

#include "app/command/digest.h"
#include "app/command/file_copy.h"
#include "hive/file_calls.h"
#include "hive/file_size_signal.h"
#include "hive/hive_folder.h"
#include "hive/windows_security.h"
#include "platform/registry/key_path.h"

namespace {

using hive::Calls;
using hive::Fd;
using hive::HiveError;
using hive::HiveFault;

constexpr int kMostTries = 100;
constexpr const char* kLogSuffixes[] = {".LOG", ".LOG1", ".LOG2"};
constexpr const char* kManifestHeader = "uvcflags backup 1\n";

// "uvcflags-backup-20261214T051600Z", then "...-2" and on where taken.
std::string FolderName(int attempt) {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char name[64];
  const std::size_t length =
      std::strftime(name, sizeof name, "uvcflags-backup-%Y%m%dT%H%M%SZ", &utc);
  if (attempt == 1) return std::string(name, length);
  std::snprintf(name + length, sizeof name - length, "-%d", attempt);
  return name;
}

HiveError Failed(int cause, std::string detail = "the backup could not be made") {
  return {HiveFault::WriteFailed, cause, 0, std::move(detail)};
}

constexpr const char* kSomeoneElse =
    ". Someone else is writing the folder that holds the hive: nothing was written; find out "
    "who, then run again";

bool Empty(int folder_fd) {
  const int listing = fcntl(folder_fd, F_DUPFD_CLOEXEC, 0);
  if (listing < 0) return false;
  DIR* dir = fdopendir(listing);
  if (dir == nullptr) {
    close(listing);
    return false;
  }
  rewinddir(dir);
  bool empty = true;
  while (const dirent* entry = readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") empty = false;
  }
  closedir(dir);
  return empty;
}

// Rule 1 of backup.h: why the folder open as `made` (its status
// `folder`) is not the one this run made in the folder `above`; empty when
// it is.
std::string NotMadeByThisRun(int made, const struct stat& folder, int above) {
  struct stat parent {};
  if (Calls().Fstat(above, &parent) != 0) return std::string("its folder: ") + strerror(errno);
  if (!KeptToThisUser(folder, parent)) {
    char shown[160];
    std::snprintf(shown, sizeof shown,
                  "it shows as uid %u with bits %04o, where a folder this run makes shows as "
                  "uid %u with bits no one else may write, or as the folder above (uid %u, bits "
                  "%04o)",
                  static_cast<unsigned>(folder.st_uid),
                  static_cast<unsigned>(folder.st_mode & 07777), static_cast<unsigned>(geteuid()),
                  static_cast<unsigned>(parent.st_uid),
                  static_cast<unsigned>(parent.st_mode & 07777));
    return shown;
  }
  if (!Empty(made)) return "something was put into it";
  return {};
}

// What a backup made so far, taken away again on a failure, while the
// names still lead to it.
struct Made {
  int above;
  std::string name;  // the backup folder's, in `above`
  int folder = -1;
  struct stat folder_stat {};
  std::vector<std::string> files;

  void Remove() const {
    for (const std::string& file : files) Calls().Unlinkat(folder, file.c_str(), 0);
    struct stat by_name {};
    if (fstatat(above, name.c_str(), &by_name, AT_SYMLINK_NOFOLLOW) == 0 &&
        hive::SameFile(by_name, folder_stat)) {
      Calls().Unlinkat(above, name.c_str(), AT_REMOVEDIR);
    }
  }
};

// A new file `name` of the backup folder (rule 2).
int Create(Made& made, const std::string& name) {
  const int fd = Calls().Openat(made.folder, name.c_str(),
                                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) made.files.push_back(name);
  return fd;
}

// A file or folder of the backup that could not take the Windows security
// of what it stands for: on NTFS it would be open to every Windows account.
HiveError SecurityNotKept(int cause, const std::string& of) {
  return Failed(0, "the backup could not be made: the Windows security of " + of +
                       " (its NTFS security descriptor, system.ntfs_acl) could not be given to "
                       "the backup (" +
                       strerror(cause) +
                       "), which would have been open to every Windows account; nothing of it is "
                       "left. Check the volume (chkdsk /f from Windows, or ntfsfix), then run "
                       "again");
}

HiveError CopyInto(Made& made, int from, const std::string& name, std::uint64_t hive_size,
                   std::vector<BackupFile>* listed) {
  struct stat source {};
  if (Calls().Fstat(from, &source) != 0) return Failed(errno);
  const Fd to(Create(made, name));
  if (to.get() < 0) return Failed(errno);
  const CopyStart started = StartCopy(from, source, to.get());
  if (started == CopyStart::SecurityNotKept) return SecurityNotKept(errno, name);
  CopySummary copied;
  if (started != CopyStart::Started ||
      !CopyFile(from, source, CopyEnd(from, source, hive_size), to.get(), &copied)) {
    return Failed(errno);
  }
  listed->push_back({name, copied.size, copied.read_end, copied.digest});
  return {};
}

// Rule 3: the manifest, written last (as closed to others as the hive),
// flushed, then the folder.
HiveError WriteManifest(Made& made, int hive_fd, const std::vector<BackupFile>& files) {
  const std::string text = ManifestText(files);
  const Fd fd(Create(made, kManifestName));
  if (fd.get() < 0) return Failed(errno);
  if (!hive::KeepWindowsSecurity(hive_fd, fd.get())) return SecurityNotKept(errno, "the hive");
  if (Calls().Pwrite(fd.get(), text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()) ||
      Calls().Fsync(fd.get()) != 0 || Calls().Fsync(made.folder) != 0) {
    return Failed(errno);
  }
  return {};
}

// Rule 4: the final name, never over anything there (where the file system
// cannot promise that, only over a name found free, or an empty folder).
HiveError Rename(Made& made, std::string* final_name) {
  for (int attempt = 1; attempt <= kMostTries; ++attempt) {
    const std::string name = FolderName(attempt);
    const int renamed = RenameWithoutReplacing(made.above, made.name.c_str(), name.c_str());
    if (renamed != 0 && (errno == EEXIST || errno == ENOTEMPTY || errno == ENOTDIR)) continue;
    if (renamed != 0) return Failed(errno);
    struct stat by_name {};
    if (fstatat(made.above, name.c_str(), &by_name, AT_SYMLINK_NOFOLLOW) != 0 ||
        !hive::SameFile(by_name, made.folder_stat)) {
      made.name.clear();  // it is no longer where this run can tell
      return Failed(0, "the backup folder was moved as it was named");
    }
    made.name = name;
    if (Calls().Fsync(made.above) != 0) return Failed(errno);
    *final_name = name;
    return {};
  }
  return Failed(EEXIST);
}

// The room a copy of the file of status `st` may take: its data, no
// further than its size.
std::uint64_t Room(const struct stat& st) {
  return std::min(static_cast<std::uint64_t>(st.st_size),
                  static_cast<std::uint64_t>(st.st_blocks) * 512);
}

// `failed` as is, or for a volume with no room left: how much the backup
// needs, and the ways on.
HiveError NoRoomSaid(HiveError failed, const hive::BeforeWrite& at, bool backup_optional) {
  if (failed.os_error != ENOSPC && failed.os_error != EDQUOT) return failed;
  struct stat st {};
  std::uint64_t room = fstat(at.hive_fd, &st) == 0 ? Room(st) : 0;
  std::vector<std::string> names = {at.hive_name};
  const std::string upper = registry::UpperCaseName(at.hive_name);
  for (const char* suffix : kLogSuffixes) {
    for (const std::string& log : hive::NamesLike(at.folder_fd, upper + suffix)) {
      if (fstatat(at.folder_fd, log.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
          !S_ISREG(st.st_mode)) {
        continue;
      }
      room += Room(st);
      names.push_back(log);
    }
  }
  constexpr std::uint64_t kMegabyte = 1 << 20;
  // The manifest and the folder: a few KB.
  const std::uint64_t megabytes = (room + 64 * 1024 + kMegabyte - 1) / kMegabyte;
  std::string files = names.front();
  for (std::size_t i = 1; i < names.size(); ++i) {
    files += (i + 1 == names.size() ? " and " : ", ") + names[i];
  }
  std::string detail = "the backup needs up to " + std::to_string(megabytes) +
                       " MB free on this volume, for its copy of " + files +
                       "; free that much and run again";
  detail += backup_optional ? ", or copy " + std::string(names.size() > 1 ? "them" : "it") +
                                  " to another disk yourself and run again without --backup"
                            : " (--accept-dirty always keeps a backup)";
  return {HiveFault::NoSpace, failed.os_error, 0, detail};
}

HiveError Copies(Made& made, const hive::BeforeWrite& at, std::vector<BackupFile>* listed) {
  struct stat hive {};
  if (Calls().Fstat(at.hive_fd, &hive) != 0) return Failed(errno);
  const auto hive_size = static_cast<std::uint64_t>(hive.st_size);
  if (HiveError failed = CopyInto(made, at.hive_fd, at.hive_name, hive_size, listed)) {
    return failed;
  }
  const std::string upper = registry::UpperCaseName(at.hive_name);
  for (const char* suffix : kLogSuffixes) {
    const std::vector<std::string> logs = hive::NamesLike(at.folder_fd, upper + suffix);
    if (logs.size() > 1) return Failed(EEXIST);
    if (logs.empty()) continue;
    const Fd log(hive::OpenPlainFile(at.folder_fd, logs.front(), O_RDONLY));
    if (log.get() < 0) return Failed(errno);
    if (HiveError failed = CopyInto(made, log.get(), logs.front(), hive_size, listed)) {
      return failed;
    }
  }
  return {};
}

}  // namespace

bool KeptToThisUser(const struct stat& folder, const struct stat& above) {
  const mode_t bits = folder.st_mode & 07777;
  const bool same_bits = bits == (above.st_mode & 07777);
  // This user's by the kernel's word, and no one else's to write; or shown
  // as the folder above is, owner and bits: where a file system shows
  // every folder alike (ntfs-3g, with or without uid=, gid=, dmask=), or
  // one only the owner of the folder above could have made, who may
  // rename or replace anything in it already.
  const bool this_users = folder.st_uid == geteuid() && ((bits & 022) == 0 || same_bits);
  const bool as_above = folder.st_uid == above.st_uid && folder.st_gid == above.st_gid && same_bits;
  return S_ISDIR(folder.st_mode) && (this_users || as_above) && folder.st_dev == above.st_dev;
}

HiveError MakeBackup(const hive::BeforeWrite& at, std::string* folder_name, bool backup_optional) {
  // A file size limit reached while copying fails the copy, which the run
  // reports, rather than end the run before the hive is written.
  const hive::FileSizeSignalIgnored file_size_signal;
  Made made{at.folder_fd, UnforeseeableName("uvcflags-backup-unfinished-"), -1, {}, {}};
  if (Calls().Mkdirat(at.folder_fd, made.name.c_str(), 0700) != 0) {
    return NoRoomSaid(Failed(errno), at, backup_optional);
  }
  const Fd folder(
      openat(at.folder_fd, made.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (folder.get() < 0) {
    return Failed(0,
                  errno == ELOOP || errno == ENOTDIR
                      ? std::string("the backup folder was replaced as it was made: its name "
                                    "led to a link or to no folder") +
                            kSomeoneElse
                      : std::string("the backup folder could not be opened: ") + strerror(errno));
  }
  made.folder = folder.get();
  if (Calls().Fstat(folder.get(), &made.folder_stat) != 0) return Failed(errno);
  const std::string not_made = NotMadeByThisRun(folder.get(), made.folder_stat, at.folder_fd);
  if (!not_made.empty()) {
    // Not the folder made, or not as made: nothing is written into it, nor
    // removed.
    return Failed(0, "the backup folder was replaced as it was made: " + not_made + kSomeoneElse);
  }
  // As closed to others as the folder that holds the hive, before anything
  // goes into it.
  HiveError failed = hive::KeepWindowsSecurity(at.folder_fd, folder.get())
                         ? HiveError{}
                         : SecurityNotKept(errno, "the folder that holds the hive");
  std::vector<BackupFile> listed;
  if (!failed) failed = Copies(made, at, &listed);
  if (!failed) failed = WriteManifest(made, at.hive_fd, listed);
  if (!failed) failed = Rename(made, folder_name);
  if (failed && !made.name.empty()) made.Remove();
  return NoRoomSaid(std::move(failed), at, backup_optional);
}

std::string ManifestText(const std::vector<BackupFile>& files) {
  std::string text = kManifestHeader;
  for (const BackupFile& file : files) {
    text += std::to_string(file.size) + " " + std::to_string(file.read_end) + " " + file.digest +
            " " + file.name + "\n";
  }
  Sha256 digest;
  digest.Add(text.data(), text.size());
  return text + "end " + HexDigest(digest.Finish()) + "\n";
}

namespace {

bool Number(std::string_view text, std::uint64_t* number) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), *number);
  return error == std::errc() && end == text.data() + text.size() && !text.empty();
}

bool Hex64(std::string_view text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// "SIZE READ_END DIGEST NAME"; the name is the rest of the line.
std::optional<BackupFile> FileLine(std::string_view line) {
  BackupFile file;
  std::string_view fields[3];
  for (std::string_view& field : fields) {
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    field = line.substr(0, space);
    line.remove_prefix(space + 1);
  }
  if (!Number(fields[0], &file.size) || !Number(fields[1], &file.read_end) ||
      file.read_end > file.size || !Hex64(fields[2]) || line.empty() || line == "." ||
      line == ".." || line.find('/') != std::string_view::npos) {
    return std::nullopt;
  }
  file.digest = fields[2];
  file.name = line;
  return file;
}

// Whether `name` is made of what the names of the hive and its logs are
// made of: ASCII letters, digits and dots. A NUL or any other byte would let
// a name pass as SYSTEM where it is compared as a C string.
bool PlainName(std::string_view name) {
  return std::ranges::all_of(name, [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.';
  });
}

// A listed name for a message: its start, where it is long.
std::string NameShown(const std::string& name) {
  constexpr std::size_t kMost = 64;
  return name.size() > kMost ? name.substr(0, kMost) + "..." : name;
}

// Whether `name` is one of the hive's logs, and which, by its suffix.
std::optional<std::size_t> LogSlot(const std::string& hive, const std::string& name) {
  const std::string upper = registry::UpperCaseName(hive);
  for (std::size_t i = 0; i < std::size(kLogSuffixes); ++i) {
    if (registry::UpperCaseName(name) == upper + kLogSuffixes[i]) return i;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::vector<BackupFile>> ParseManifest(std::string_view text, std::string* why) {
  const std::size_t last = text.rfind("end ");
  if (!text.starts_with(kManifestHeader) || last == std::string_view::npos ||
      text[last - 1] != '\n' || !text.ends_with('\n')) {
    *why = "its manifest is not one a backup wrote whole";
    return std::nullopt;
  }
  Sha256 digest;
  digest.Add(text.data(), last);
  if (text.substr(last) != "end " + HexDigest(digest.Finish()) + "\n") {
    *why = "its manifest is cut short or changed";
    return std::nullopt;
  }
  std::vector<BackupFile> files;
  std::vector<bool> slots(std::size(kLogSuffixes));
  std::string_view lines = text.substr(0, last);
  lines.remove_prefix(std::string_view(kManifestHeader).size());
  while (!lines.empty()) {
    const std::size_t end = lines.find('\n');
    const std::optional<BackupFile> file = FileLine(lines.substr(0, end));
    lines.remove_prefix(end + 1);
    if (!file) {
      *why = "its manifest lists a file no backup holds";
      return std::nullopt;
    }
    // Only the hive and its logs, each once: a restore puts back whatever
    // is listed, under the name listed.
    if (!PlainName(file->name)) {
      *why = "its manifest lists a name with a byte no name of the hive or its logs has";
      return std::nullopt;
    }
    if (files.empty() && registry::UpperCaseName(file->name) != "SYSTEM") {
      *why = "its manifest lists " + NameShown(file->name) +
             " first, not the SYSTEM hive: a backup holds only SYSTEM and its logs";
      return std::nullopt;
    }
    std::optional<std::size_t> slot;
    if (!files.empty()) slot = LogSlot(files.front().name, file->name);
    if (!files.empty() && !slot) {
      *why = "its manifest lists " + NameShown(file->name) +
             ", which is no log of the hive: a backup holds only SYSTEM and its logs";
      return std::nullopt;
    }
    if (slot && slots[*slot]) {
      *why = "its manifest lists " + NameShown(file->name) + " twice";
      return std::nullopt;
    }
    if (slot) slots[*slot] = true;
    files.push_back(*file);
  }
  if (files.empty()) {
    *why = "its manifest lists no hive";
    return std::nullopt;
  }
  return files;
}
