/*
 * Makes a backup of a hive and its logs in a new folder beside them, and reads back the manifest
 * such a backup holds. MakeBackup creates a folder under an unforeseeable temporary name and
 * checks it with MadeByThisRun. Copies then writes the hive and each log through Create, which
 * records every file it makes in the shared Made so that a failure can remove them. WriteManifest
 * writes the listing last and flushes it and the folder; only then does Rename give the folder its
 * timestamped final name. ManifestText and ParseManifest are the two halves of one format: a
 * header line, one line per file, and an "end" line with a hex digest of everything before it.
 */
#include "app/command/backup.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <utility>
#include <vector>

#include "app/command/digest.h"
#include "app/command/file_copy.h"
#include "hive/file_calls.h"
#include "hive/file_size_signal.h"
#include "hive/hive_folder.h"
#include "platform/registry/key_path.h"

namespace {

using hive::Calls;
using hive::Fd;
using hive::HiveError;
using hive::HiveFault;

// Bounds the final names Rename tries: the bare timestamp, then suffixes "-2" through "-100"; past
// that it fails with EEXIST.
constexpr int kMostTries = 100;
// ParseManifest uses each suffix's index here as a slot, so each log can be listed at most once.
constexpr const char* kLogSuffixes[] = {".LOG", ".LOG1", ".LOG2"};
// ParseManifest refuses any text that does not begin with exactly this line, newline included.
constexpr const char* kManifestHeader = "uvcflags backup 1\n";

// "uvcflags-backup-20261214T051600Z", then "...-2" and on where taken.
std::string FolderName(int attempt) {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char name[64];
  const std::size_t length =
      std::strftime(name, sizeof name, "uvcflags-backup-%Y%m%dT%H%M%SZ", &utc);
  // Example: attempt 1 gives the bare timestamp; attempt 3 gives the same text with "-3" written
  // after the strftime length.
  if (attempt == 1) return std::string(name, length);
  std::snprintf(name + length, sizeof name - length, "-%d", attempt);
  return name;
}

// Every failure is reported as WriteFailed; cause 0 marks one with no errno behind it, such as a
// swapped folder.
HiveError Failed(int cause, std::string detail = "the backup could not be made") {
  return {HiveFault::WriteFailed, cause, 0, std::move(detail)};
}

bool Empty(int folder_fd) {
  // fdopendir takes ownership of the descriptor it is given and closedir closes it, so a duplicate
  // is listed and `folder_fd` stays open.
  const int listing = fcntl(folder_fd, F_DUPFD_CLOEXEC, 0);
  if (listing < 0) return false;
  DIR* dir = fdopendir(listing);
  if (dir == nullptr) {
    close(listing);
    return false;
  }
  // A duplicate shares its offset with the original, so the listing is rewound to start at the
  // first entry.
  rewinddir(dir);
  bool empty = true;
  while (const dirent* entry = readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") empty = false;
  }
  closedir(dir);
  return empty;
}

// Rule 1 of backup.h: the folder open as `made` is the one this run made in
// the folder `above`.
bool MadeByThisRun(int made, int above) {
  struct stat folder {};
  struct stat parent {};
  return fstat(made, &folder) == 0 && fstat(above, &parent) == 0 &&
         KeptToThisUser(folder, parent) && Empty(made);
}

// What a backup made so far, taken away again on a failure, while the
// names still lead to it.
struct Made {
  // `folder` stays -1 until the backup folder is opened; `folder_stat` identifies it, so Remove
  // and Rename can tell whether a name still leads to it.
  int above;
  std::string name;  // the backup folder's, in `above`
  int folder = -1;
  struct stat folder_stat {};
  // Holds only names Create actually made, so Remove never unlinks a file this run did not create.
  std::vector<std::string> files;

  void Remove() const {
    // Unlinks relative to the open folder, which reaches this run's files even if the folder's
    // name was moved; results are not checked.
    for (const std::string& file : files) Calls().Unlinkat(folder, file.c_str(), 0);
    struct stat by_name {};
    // Removes the folder by name only while that name, not followed through a link, is still the
    // folder made; AT_REMOVEDIR also fails if anything is left in it.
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
  // Recorded only on success: a name that failed with EEXIST belongs to something else.
  if (fd >= 0) made.files.push_back(name);
  return fd;
}

bool CopyInto(Made& made, int from, const std::string& name, std::uint64_t hive_size,
              std::vector<BackupFile>* listed) {
  struct stat source {};
  if (Calls().Fstat(from, &source) != 0) return false;
  const Fd to(Create(made, name));
  if (to.get() < 0) return false;
  CopySummary copied;
  // Every file, logs included, gets the hive's size for CopyEnd; the summary's size, read end and
  // digest become its manifest line.
  if (!CopyFile(from, source, CopyEnd(from, source, hive_size), to.get(), &copied)) return false;
  listed->push_back({name, copied.size, copied.read_end, copied.digest});
  return true;
}

// Rule 3: the manifest, written last, flushed, then the folder.
bool WriteManifest(Made& made, const std::vector<BackupFile>& files) {
  const std::string text = ManifestText(files);
  const Fd fd(Create(made, kManifestName));
  // Only one full-length Pwrite counts; the folder is flushed afterwards so the manifest's entry
  // itself is on disk.
  return fd.get() >= 0 &&
         Calls().Pwrite(fd.get(), text.data(), text.size(), 0) ==
             static_cast<ssize_t>(text.size()) &&
         Calls().Fsync(fd.get()) == 0 && Calls().Fsync(made.folder) == 0;
}

// Rule 4: the final name, never over anything there (where the file system
// cannot promise that, only over a name found free, or an empty folder).
HiveError Rename(Made& made, std::string* final_name) {
  for (int attempt = 1; attempt <= kMostTries; ++attempt) {
    const std::string name = FolderName(attempt);
    int renamed =
        Calls().Renameat(made.above, made.name.c_str(), made.above, name.c_str(), RENAME_NOREPLACE);
    // Where the file system rejects that flag with EINVAL or ENOSYS, the name is checked free
    // first and then renamed plainly.
    if (renamed != 0 && (errno == EINVAL || errno == ENOSYS)) {
      struct stat taken {};
      if (fstatat(made.above, name.c_str(), &taken, AT_SYMLINK_NOFOLLOW) == 0) continue;
      renamed = Calls().Renameat(made.above, made.name.c_str(), made.above, name.c_str(), 0);
    }
    // The name is taken: the plain rename meets a folder with content (ENOTEMPTY) or a non-folder
    // (ENOTDIR), so the next suffix is tried.
    if (renamed != 0 && (errno == EEXIST || errno == ENOTEMPTY || errno == ENOTDIR)) continue;
    if (renamed != 0) return Failed(errno);
    struct stat by_name {};
    // Confirms the new name leads to this run's folder; if not, removing by that name could reach
    // a folder this run did not make.
    if (fstatat(made.above, name.c_str(), &by_name, AT_SYMLINK_NOFOLLOW) != 0 ||
        !hive::SameFile(by_name, made.folder_stat)) {
      // With the name cleared, MakeBackup does not call Remove at all.
      made.name.clear();  // it is no longer where this run can tell
      return Failed(0, "the backup folder was moved as it was named");
    }
    made.name = name;
    // Flushing the folder above makes the rename last; on failure MakeBackup removes the backup by
    // its final name.
    if (Calls().Fsync(made.above) != 0) return Failed(errno);
    *final_name = name;
    return {};
  }
  return Failed(EEXIST);
}

HiveError Copies(Made& made, const hive::BeforeWrite& at, std::vector<BackupFile>* listed) {
  struct stat hive {};
  if (Calls().Fstat(at.hive_fd, &hive) != 0) return Failed(errno);
  // The hive's size is taken once, before any copy, and is passed on for each log too.
  const auto hive_size = static_cast<std::uint64_t>(hive.st_size);
  if (!CopyInto(made, at.hive_fd, at.hive_name, hive_size, listed)) return Failed(errno);
  const std::string upper = registry::UpperCaseName(at.hive_name);
  for (const char* suffix : kLogSuffixes) {
    const std::vector<std::string> logs = hive::NamesLike(at.folder_fd, upper + suffix);
    // Two names matching one suffix are refused rather than choosing one of them to back up.
    if (logs.size() > 1) return Failed(EEXIST);
    if (logs.empty()) continue;
    const Fd log(hive::OpenPlainFile(at.folder_fd, logs.front(), O_RDONLY));
    // errno from whichever of the open or the copy failed becomes the cause.
    if (log.get() < 0 || !CopyInto(made, log.get(), logs.front(), hive_size, listed)) {
      return Failed(errno);
    }
  }
  return {};
}

}  // namespace

bool KeptToThisUser(const struct stat& folder, const struct stat& above) {
  const mode_t bits = folder.st_mode & 07777;
  // 022 are the group and other write bits. Example: 0755 passes; 0777 passes only when the folder
  // above also shows 0777.
  const bool others_kept_out = (bits & 022) == 0 || bits == (above.st_mode & 07777);
  // The same device as the folder above, so the final rename stays within one file system.
  return S_ISDIR(folder.st_mode) && folder.st_uid == geteuid() && others_kept_out &&
         folder.st_dev == above.st_dev;
}

HiveError MakeBackup(const hive::BeforeWrite& at, std::string* folder_name) {
  // A file size limit reached while copying fails the copy, which the run
  // reports, rather than end the run before the hive is written.
  const hive::FileSizeSignalIgnored file_size_signal;
  // Fields in order: above, name, folder, folder_stat, files.
  Made made{at.folder_fd, UnforeseeableName("uvcflags-backup-unfinished-"), -1, {}, {}};
  if (Calls().Mkdirat(at.folder_fd, made.name.c_str(), 0700) != 0) return Failed(errno);
  const Fd folder(
      openat(at.folder_fd, made.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  made.folder = folder.get();
  // A folder that fails these checks returns before `failed` is set, so Remove never runs and
  // nothing in it is touched.
  if (folder.get() < 0 || !MadeByThisRun(folder.get(), at.folder_fd) ||
      fstat(folder.get(), &made.folder_stat) != 0) {
    // Not the folder made: nothing is written into it, nor removed.
    return Failed(0, "the backup folder was replaced as it was made");
  }
  std::vector<BackupFile> listed;
  HiveError failed = Copies(made, at, &listed);
  // errno is whatever the failing step of WriteManifest left.
  if (!failed && !WriteManifest(made, listed)) failed = Failed(errno);
  if (!failed) failed = Rename(made, folder_name);
  // Covers failures in copying, in the manifest and in naming; made.name is the temporary or the
  // final name, or empty when no name can be trusted.
  if (failed && !made.name.empty()) made.Remove();
  return failed;
}

std::string ManifestText(const std::vector<BackupFile>& files) {
  std::string text = kManifestHeader;
  for (const BackupFile& file : files) {
    // Example line: "8192 4096 " then 64 hex digits, a space and "SYSTEM"; the name comes last, so
    // it may hold spaces.
    text += std::to_string(file.size) + " " + std::to_string(file.read_end) + " " + file.digest +
            " " + file.name + "\n";
  }
  Sha256 digest;
  digest.Add(text.data(), text.size());
  // The digest covers the header and every file line, not the "end" line itself.
  return text + "end " + HexDigest(digest.Finish()) + "\n";
}

namespace {

bool Number(std::string_view text, std::uint64_t* number) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), *number);
  // from_chars refuses signs and values past 64 bits; the end check refuses trailing text such as
  // "12x".
  return error == std::errc() && end == text.data() + text.size() && !text.empty();
}

bool Hex64(std::string_view text) {
  // Only lowercase hex digits are accepted, exactly 64 of them.
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// "SIZE READ_END DIGEST NAME"; the name is the rest of the line.
std::optional<BackupFile> FileLine(std::string_view line) {
  BackupFile file;
  std::string_view fields[3];
  for (std::string_view& field : fields) {
    // Three space-ended fields; the rest of the line is the name, which may not be empty, "." or
    // "..", or contain "/", so it stays a single name in its folder.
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

// Whether `name` is one of the hive's logs, and which, by its suffix.
std::optional<std::size_t> LogSlot(const std::string& hive, const std::string& name) {
  const std::string upper = registry::UpperCaseName(hive);
  for (std::size_t i = 0; i < std::size(kLogSuffixes); ++i) {
    // Both sides are upper-cased, so "system.log1" beside hive "SYSTEM" takes slot 1.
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
  // Recomputes the digest over all before the end line; nothing may follow the end line's newline.
  if (text.substr(last) != "end " + HexDigest(digest.Finish()) + "\n") {
    *why = "its manifest is cut short or changed";
    return std::nullopt;
  }
  std::vector<BackupFile> files;
  // One flag per log suffix, so a log listed twice is refused.
  std::vector<bool> slots(std::size(kLogSuffixes));
  std::string_view lines = text.substr(0, last);
  lines.remove_prefix(std::string_view(kManifestHeader).size());
  while (!lines.empty()) {
    const std::size_t end = lines.find('\n');
    const std::optional<BackupFile> file = FileLine(lines.substr(0, end));
    // Every line ends in a newline, as the check on text[last - 1] ensured, so `end` is never npos
    // here.
    lines.remove_prefix(end + 1);
    std::optional<std::size_t> slot;
    // Only lines after the first are matched against the hive's name.
    if (file && !files.empty()) slot = LogSlot(files.front().name, file->name);
    // A backup only ever holds the SYSTEM hive: one named otherwise would
    // have a restore put its bytes over another hive of the folder.
    const bool hive_named =
        !file || !files.empty() || registry::UpperCaseName(file->name) == "SYSTEM";
    // Refuses a line that does not parse, a first file not named SYSTEM, a later file that is not
    // one of its logs, and a log listed twice.
    if (!file || !hive_named || (!files.empty() && (!slot || slots[*slot]))) {
      *why = "its manifest lists a file no backup holds";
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
