// Fuzz target: the backup manifest's parser and the whole restore from a
// backup folder, over a hive folder made in a temporary folder per input.
//
// The input: a byte of choices (which current hive and logs the hive folder
// holds, whether the hive is clean, their names' case, a dry run or not,
// whether the manifest's last line is sealed), then the backup's hive and
// three logs (a length byte, 0xFF for none, then that many bytes), then the
// manifest's text. In the manifest, a field "@" stands for what the file it
// names holds (its size, how far a backup reads it, its digest), and the
// last line's digest is made right unless the choices say otherwise, so
// inputs reach the checks beyond.
//
// The manifest a parser accepts names the SYSTEM hive first, then only its
// logs, each once, with sizes, read ends and digests a backup writes, and
// renders back to itself. A restore refused, or a dry run, changes nothing
// in either folder; a refusal says why. A restore done leaves the backup as
// it was and the hive folder holding the backup's files, byte for byte,
// under the current files' names, the current logs the backup lacks
// removed, and nothing else added or removed.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/command/backup.h"
#include "app/command/digest.h"
#include "app/command/file_copy.h"
#include "app/command/restore.h"
#include "hive/file_calls.h"
#include "hive/format.h"
#include "platform/registry/key_path.h"
#include "tests/offline/support/temp_folder.h"

namespace {

using Files = std::map<std::string, std::string>;  // name: bytes

constexpr const char* kNames[] = {"SYSTEM", "SYSTEM.LOG", "SYSTEM.LOG1", "SYSTEM.LOG2"};
constexpr const char* kBackupName = "uvcflags-backup-0123456789abcdef";

std::vector<std::string> failures;

void Fail(std::string message) {
  failures.push_back(std::move(message));
}

// The system's calls but for the flushes, which prove nothing in a tmpfs
// and cost each restore; no other process holds these files.
class NoFlushCalls final : public hive::FileCalls {
 public:
  int Fdatasync(int) override { return 0; }
  int Fsync(int) override { return 0; }
  void Pause(int) override {}
};

class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  std::uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
  std::string Bytes(std::size_t count) {
    const std::size_t take = std::min(count, size_ - at_);
    std::string text(reinterpret_cast<const char*>(data_ + at_), take);
    at_ += take;
    return text;
  }
  std::string Rest() { return Bytes(size_ - at_); }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

std::string ReadAll(const std::string& path) {
  std::string bytes;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return bytes;
  char chunk[16384];
  ssize_t got;
  while ((got = read(fd, chunk, sizeof chunk)) > 0)
    bytes.append(chunk, static_cast<std::size_t>(got));
  close(fd);
  return bytes;
}

void WriteAll(const std::string& path, const std::string& bytes) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    std::abort();
  }
  close(fd);
}

// The regular files of a folder and their bytes; subfolders by name alone.
Files Snapshot(const std::string& folder) {
  Files files;
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return files;
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    files[name] = entry->d_type == DT_DIR ? "<folder>" : ReadAll(folder + "/" + name);
  }
  closedir(dir);
  return files;
}

void Empty(const std::string& folder) {
  for (const auto& [name, bytes] : Snapshot(folder)) {
    const std::string path = folder + "/" + name;
    if (bytes == "<folder>") {
      Empty(path);
      rmdir(path.c_str());
    } else {
      unlink(path.c_str());
    }
  }
}

// A base block that says the hive is whole (clean) or that a write was cut
// short (dirty).
std::string CurrentHive(bool clean) {
  std::uint8_t block[hive::kBaseBlockSize] = {};
  hive::Store32(block, hive::kRegfSignature);
  hive::Store32(block + hive::kPrimarySequenceOffset, 7);
  hive::Store32(block + hive::kSecondarySequenceOffset, clean ? 7 : 6);
  hive::SealBaseBlock(block);
  return std::string(reinterpret_cast<const char*>(block), sizeof block);
}

// What a backup lists for the file at `path`.
std::optional<BackupFile> Listed(const std::string& path, std::uint64_t hive_size) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  CopySummary summary;
  const bool read =
      fstat(fd, &st) == 0 && CopyFile(fd, st, CopyEnd(fd, st, hive_size), -1, &summary);
  close(fd);
  if (!read) return std::nullopt;
  return BackupFile{"", summary.size, summary.read_end, summary.digest};
}

// The manifest with each "@" field filled in from the file of its line.
std::string FillIn(std::string_view text, const std::string& backup, const Files& kept) {
  const std::uint64_t hive_size = kept.count("SYSTEM") ? kept.at("SYSTEM").size() : 0;
  std::string out;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string line(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.find('@') != std::string::npos) {
      std::string fields[3];
      std::string_view rest = line;
      bool whole = true;
      for (std::string& field : fields) {
        const std::size_t space = rest.find(' ');
        if (space == std::string_view::npos) {
          whole = false;
          break;
        }
        field = rest.substr(0, space);
        rest.remove_prefix(space + 1);
      }
      const std::string name(rest);
      std::optional<BackupFile> listed;
      if (whole && name.find('/') == std::string::npos && !name.empty()) {
        listed = Listed(backup + "/" + name, hive_size);
      }
      if (listed) {
        if (fields[0] == "@") fields[0] = std::to_string(listed->size);
        if (fields[1] == "@") fields[1] = std::to_string(listed->read_end);
        if (fields[2] == "@") fields[2] = listed->digest;
        line = fields[0] + " " + fields[1] + " " + fields[2] + " " + name;
      }
    }
    out += line;
    if (end != std::string_view::npos) out += "\n";
  }
  return out;
}

// The text with its last line's digest made right: everything up to the
// last "end " (or all of it) sealed.
std::string Sealed(const std::string& text) {
  const std::size_t last = text.rfind("end ");
  std::string body = text.substr(0, last);
  if (body.empty() || body.back() != '\n') body += "\n";
  Sha256 digest;
  digest.Add(body.data(), body.size());
  return body + "end " + HexDigest(digest.Finish()) + "\n";
}

bool Hex64(const std::string& text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// The parser's promise on its own.
void CheckParsed(const std::string& text) {
  std::string why;
  const std::optional<std::vector<BackupFile>> files = ParseManifest(text, &why);
  if (!files) {
    if (why.empty()) Fail("a manifest refused without a reason");
    return;
  }
  std::set<std::string> names;
  for (std::size_t i = 0; i < files->size(); ++i) {
    const BackupFile& file = (*files)[i];
    const std::string upper = registry::UpperCaseName(file.name);
    if (i == 0 ? upper != "SYSTEM"
               : upper != "SYSTEM.LOG" && upper != "SYSTEM.LOG1" && upper != "SYSTEM.LOG2") {
      Fail("the manifest names a file no backup holds: " + file.name);
    }
    if (!names.insert(upper).second) Fail("the manifest names a file twice");
    if (file.read_end > file.size || !Hex64(file.digest)) Fail("a line no backup writes");
  }
  const std::string again = ManifestText(*files);
  const std::optional<std::vector<BackupFile>> reread = ParseManifest(again, &why);
  if (!reread || *reread != *files) Fail("the manifest does not render back to itself");
}

std::string Upper(std::string name) {
  return registry::UpperCaseName(name);
}

void CheckRestore(const RestoreReport& report, bool dry_run, const Files& before,
                  const Files& after, const Files& kept, const Files& kept_after,
                  const std::string& manifest) {
  if (kept_after != kept) Fail("the backup changed");
  const bool done = report.status == kExitOk || report.status == kExitWouldChange;
  if (!done) {
    if (report.cause.empty()) Fail("a restore refused without a reason");
    if (after != before) Fail("a refused restore changed the hive folder");
    return;
  }
  if (report.status != (dry_run ? kExitWouldChange : kExitOk)) Fail("the wrong status");
  std::string why;
  const std::optional<std::vector<BackupFile>> listed = ParseManifest(manifest, &why);
  if (!listed) return Fail("restored from a manifest the parser refuses: " + why);
  // The current file of each name, in any case.
  std::map<std::string, std::string> current;
  for (const auto& [name, bytes] : before) current[Upper(name)] = name;
  Files expected = before;
  std::set<std::string> targets;
  for (const BackupFile& file : *listed) {
    const auto held = kept.find(file.name);
    if (held == kept.end()) return Fail("restored " + file.name + ", which the backup lacks");
    if (held->second.size() != file.size) Fail("restored " + file.name + " of another size");
    const auto named = current.find(Upper(file.name));
    const std::string target = named == current.end() ? file.name : named->second;
    expected[target] = held->second;
    targets.insert(target);
  }
  for (const char* log : {"SYSTEM.LOG", "SYSTEM.LOG1", "SYSTEM.LOG2"}) {
    const auto named = current.find(log);
    if (named != current.end() && !targets.count(named->second)) expected.erase(named->second);
  }
  if (dry_run) {
    if (after != before) Fail("a dry run changed the hive folder");
  } else if (after != expected) {
    std::string names;
    for (const auto& [name, bytes] : after) names += " " + name;
    Fail("the hive folder after the restore is not the backup's:" + names);
  }
  std::size_t put = 0;
  for (const RestoredFile& file : report.files) {
    const bool back =
        file.action == RestoreAction::PutBack || file.action == RestoreAction::WouldPutBack;
    if (back) ++put;
    if (back != (targets.count(file.name) > 0)) Fail("the report names " + file.name + " wrongly");
  }
  if (put != listed->size()) Fail("the report does not name every file put back");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static hive_test::TempFolder folder;
  static NoFlushCalls calls;
  static hive::FileCalls* const system_calls = hive::SetFileCallsForTesting(&calls);
  (void)system_calls;
  failures.clear();
  Empty(folder.path());

  Input in(data, size);
  const std::uint8_t choices = in.Byte();
  const bool dry_run = choices & 0x20;
  for (int i = 0; i < 4; ++i) {
    if ((choices >> i & 1) == 0) continue;
    std::string name = kNames[i];
    if (choices & 0x40) {
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    WriteAll(folder.path() + "/" + name,
             i == 0 ? CurrentHive(choices & 0x10) : "the current log " + std::to_string(i));
  }
  const std::string backup = folder.path() + "/" + kBackupName;
  mkdir(backup.c_str(), 0700);
  for (const char* name : kNames) {
    const std::uint8_t length = in.Byte();
    if (length != 0xFF) WriteAll(backup + "/" + name, in.Bytes(length));
  }
  const Files kept_files = Snapshot(backup);
  std::string manifest = FillIn(in.Rest(), backup, kept_files);
  if (!(choices & 0x80)) manifest = Sealed(manifest);
  WriteAll(backup + "/" + kManifestName, manifest);
  CheckParsed(manifest);

  const Files before = Snapshot(folder.path());
  const Files kept = Snapshot(backup);
  RestoreOptions options;
  options.dry_run = dry_run;
  const RestoreReport report = RunRestore(backup, options);
  CheckRestore(report, dry_run, before, Snapshot(folder.path()), kept, Snapshot(backup), manifest);
  if (failures.empty()) return 0;
  for (const std::string& failure : failures) std::fprintf(stderr, "%s\n", failure.c_str());
  std::abort();
}
