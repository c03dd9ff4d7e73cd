// The backup a run keeps and the restore that puts it back, driven through
// the one system-call seam (hive/file_calls.h): each of their calls failed
// in turn, or the run stopped there as by a power cut, and what the folder
// then holds; what someone who may write the folder plants between two
// calls; what a backup reads of a file the file system shows no holes
// in; and, through the seam and on a real ntfs-3g mount, the Windows
// security of what they make, a restore where renameat2 takes no
// RENAME_NOREPLACE, folders all shown as one user's, and a full volume.

#include "app/command/restore.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/command/backup.h"
#include "app/command/digest.h"
#include "hive/commit.h"
#include "hive/format.h"
#include "hive/hive_file.h"
#include "hive/hive_folder.h"
#include "hive/hive_store.h"
#include "tests/offline/support/empty_hive.h"
#include "tests/offline/support/hive_builder.h"
#include "tests/offline/support/ntfs_mount.h"
#include "tests/offline/support/recording_calls.h"
#include "tests/offline/support/stop_commit.h"
#include "tests/offline/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using hive_test::Bytes;
using hive_test::FileCall;

constexpr std::uint32_t kWrite = registry::KeySetValue | registry::KeyCreateSubKey;
const std::uint8_t kSixteen[4] = {0x10, 0, 0, 0};

using Files = hive_test::HiveFiles;

// The folder's hive and logs as `files` has them, and nothing a restore
// left there of its own.
void ResetFiles(const std::string& folder, const Files& files) {
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().filename().string().starts_with("uvcflags-restore-")) fs::remove(entry);
  }
  for (const auto& [name, bytes] : files) {
    const std::string path = folder + "/" + name;
    unlink(path.c_str());
    if (bytes) hive_test::WriteFileBytes(path, *bytes);
  }
}

// The hive bins data as the engine reads the folder (recovering it in
// memory when dirty); nullopt when it refuses, *fault saying why.
std::optional<Bytes> EngineReading(const std::string& folder, hive::HiveFault* fault = nullptr) {
  hive::HiveError error;
  const hive::Fd folder_fd(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const auto file = hive::HiveFile::Open(folder_fd.get(), "SYSTEM", /*read_only=*/true, &error);
  if (fault != nullptr) *fault = error.fault;
  if (!file) return std::nullopt;
  const auto bytes = file->hive().Bytes();
  return Bytes(bytes.begin() + hive::kBaseBlockSize,
               bytes.begin() + hive::kBaseBlockSize + file->hive().BinsSize());
}

void NewHive(const std::string& folder) {
  hive_test::HiveBuilder hive(folder + "/SYSTEM");
  hive.PutString("Drv", "DriverDesc", "Camera");
  hive.Save();
}

// Sets `value` in Drv in a session of its own, with a backup when `backup`
// is given (its folder's name put there; `backup_optional` as MakeBackup
// takes it); what stopped it, fault None when it was saved.
hive::HiveError Set(const std::string& folder, const char* value, std::string* backup = nullptr,
                    bool backup_optional = true) {
  hive::HiveStore::Options options;
  if (backup != nullptr) {
    options.before_first_write = [backup, backup_optional](const hive::BeforeWrite& at) {
      return MakeBackup(at, backup, backup_optional);
    };
  }
  hive::HiveStore store(folder, options);
  registry::KeyHandle key = 0;
  if (store.OpenKey("SYSTEM\\Drv", kWrite, &key) != 0) {
    return store.Refusal() ? store.Refusal()
                           : hive::HiveError{hive::HiveFault::WriteFailed, 0, 0, "not opened"};
  }
  store.SetValue(key, value, registry::RegDword, kSixteen, 4);
  const registry::Status closed = store.CloseKey(key);
  if (store.WriteFailure()) return store.WriteFailure();
  if (closed != 0) return {hive::HiveFault::WriteFailed, 0, 0, "not saved"};
  return {};
}

// The same; true when it was saved.
bool SetFlag(const std::string& folder, const char* value, std::string* backup = nullptr) {
  return !Set(folder, value, backup);
}

// Sets `value` with the commit stopped before the hive is marked clean: a
// dirty hive its new log completes.
void LeaveDirty(const std::string& folder, const char* value, std::string* backup = nullptr) {
  hive_test::StopCommit stop(hive::CommitStep::MarkClean);
  EXPECT_FALSE(SetFlag(folder, value, backup));
  stop.End();
}

struct RestoreCase {
  const char* name;
  // Leaves a backup (its name in *backup) and the folder as it then is.
  void (*prepare)(const std::string& folder, std::string* backup);
  // The phases of the restore's calls, in order (see Phases).
  const char* order;
};

const RestoreCase kRestoreCases[] = {
    {"clean hive, a log the run made",
     [](const std::string& f, std::string* backup) {
       NewHive(f);
       ASSERT_TRUE(SetFlag(f, "UvcFlags", backup));
     },
     "create copy copy-flush folder-flush unlink folder-flush rename folder-flush"},
    {"dirty hive kept with the logs that complete it",
     [](const std::string& f, std::string* backup) {
       NewHive(f);
       LeaveDirty(f, "Earlier");
       ASSERT_TRUE(SetFlag(f, "UvcFlags", backup));
     },
     "create copy copy-flush create copy copy-flush folder-flush rename folder-flush rename "
     "folder-flush"},
    {"dirty hive now, clean in the backup",
     [](const std::string& f, std::string* backup) {
       NewHive(f);
       LeaveDirty(f, "UvcFlags", backup);
     },
     "create copy copy-flush folder-flush rename folder-flush unlink folder-flush rename "
     "folder-flush unlink"},
};

// The phases of a restore's recorded calls, each run of one phase once:
// copies made, written and flushed, the folder flushed, names renamed or
// removed.
std::string Phases(const std::vector<FileCall>& calls, ino_t folder) {
  std::string order;
  std::string last;
  for (const FileCall& call : calls) {
    std::string phase;
    switch (call.kind) {
      case FileCall::Create:
        phase = "create";
        break;
      case FileCall::Write:
      case FileCall::Truncate:
        phase = "copy";
        break;
      case FileCall::Flush:
        phase = call.file == folder ? "folder-flush" : "copy-flush";
        break;
      case FileCall::Rename:
        phase = "rename";
        break;
      case FileCall::Unlink:
        phase = "unlink";
        break;
      default:
        continue;
    }
    if (phase != last) order += (order.empty() ? "" : " ") + phase;
    last = phase;
  }
  return order;
}

TEST(Restore, CallsComeInTheOrderThatKeepsAHiveWithItsOwnLogs) {
  for (const RestoreCase& c : kRestoreCases) {
    SCOPED_TRACE(c.name);
    hive_test::TempFolder folder;
    std::string backup;
    c.prepare(folder.path(), &backup);
    ASSERT_FALSE(backup.empty());
    hive_test::RecordingCalls calls;
    const RestoreReport report = RunRestore(folder.path() + "/" + backup, {});
    EXPECT_EQ(report.status, kExitOk) << report.cause;
    struct stat dir {};
    stat(folder.path().c_str(), &dir);
    EXPECT_EQ(Phases(calls.calls, dir.st_ino), c.order);
  }
}

// The manifest's digests are SHA-256: the standard's own examples.
TEST(Backup, ManifestDigestIsSha256) {
  const struct {
    std::string text;
    const char* digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    Sha256 digest;
    // In uneven pieces, as a copy adds them.
    for (std::size_t at = 0; at < c.text.size(); at += 37) {
      digest.Add(c.text.data() + at, std::min<std::size_t>(37, c.text.size() - at));
    }
    EXPECT_EQ(HexDigest(digest.Finish()), c.digest) << c.text.size();
  }
}

// A manifest is taken only as a backup writes it whole: the hive SYSTEM
// first, then its logs, each once, no name with a byte theirs have not,
// and the last line's digest of all before it.
TEST(Backup, ManifestIsTakenOnlyWhole) {
  const std::string digest(64, 'a');
  const std::vector<BackupFile> files = {{"SYSTEM", 8192, 8192, digest},
                                         {"System.Log1", 4096, 512, digest}};
  const std::string text = ManifestText(files);
  std::string why;
  EXPECT_EQ(ParseManifest(text, &why), files) << why;
  const std::string bad[] = {
      "",
      text.substr(0, text.size() - 1),
      text.substr(0, text.find("end ")),
      ManifestText({}),
      ManifestText({{"SYSTEM.LOG1", 1, 1, digest}, {"SYSTEM", 1, 1, digest}}),
      ManifestText({files[0], files[1], files[1]}),
      ManifestText({files[0], {"SOFTWARE", 1, 1, digest}}),
      // Another hive of the folder, which a restore would then replace.
      ManifestText({{"SOFTWARE", 1, 1, digest}}),
      ManifestText({{"SAM", 1, 1, digest}, {"SAM.LOG1", 1, 1, digest}}),
      ManifestText({{"SYSTEM.LOG1", 1, 1, digest}}),
      ManifestText({{"../SYSTEM", 1, 1, digest}}),
      ManifestText({{"SYSTEM", 1, 2, digest}}),
      ManifestText({{"SYSTEM", 1, 1, "xyz"}}),
      ManifestText({{"SAM", 1, 1, digest}}),
      ManifestText({{"SAM", 1, 1, digest}, {"SAM.LOG1", 1, 1, digest}}),
      ManifestText({{std::string("SYSTEM\0x", 8), 1, 1, digest}}),
      ManifestText({files[0], {std::string("System.Log1\0", 12), 1, 1, digest}}),
      ManifestText({{"SYSTEM\xa0", 1, 1, digest}}),
  };
  for (const std::string& each : bad) {
    EXPECT_FALSE(ParseManifest(each, &why)) << each;
  }
}

// Thrown by a call to stop the restore there, as a power cut would.
struct PowerCut {};

// Each call of the restore that changes something fails in turn, or stops
// it there: the folder then holds the hive and logs of before, the
// backup's, or (where the hive of before was dirty and set aside) no hive
// at all; never a hive with logs not its own. The same restore run again
// then puts back the backup's exactly, and leaves nothing of the one
// stopped. Likewise on a file system that takes no RENAME_NOREPLACE and
// keeps Windows security, as ntfs-3g.
TEST(Restore, EveryCallFailedOrCutLeavesTheOldFilesOrTheBackupsAndARunAgainFinishes) {
  for (const RestoreCase& c : kRestoreCases) {
    for (const auto& [cut, ntfs] : {std::pair{false, false}, std::pair{true, false},
                                    std::pair{false, true}, std::pair{true, true}}) {
      SCOPED_TRACE(std::string(c.name) + (cut ? ", cut" : ", failed") + (ntfs ? ", ntfs-3g" : ""));
      hive_test::TempFolder folder;
      std::string name;
      c.prepare(folder.path(), &name);
      ASSERT_FALSE(name.empty());
      const std::string backup = folder.path() + "/" + name;
      const Files before = hive_test::ReadHiveFiles(folder.path());
      const Files kept = hive_test::ReadHiveFiles(backup);
      const std::optional<Bytes> old_bins = EngineReading(folder.path());
      const std::optional<Bytes> kept_bins = EngineReading(backup);
      ASSERT_TRUE(old_bins && kept_bins);
      ASSERT_NE(*old_bins, *kept_bins);
      const bool old_hive_clean =
          Bytes(before.at("SYSTEM")->begin() + 4, before.at("SYSTEM")->begin() + 8) ==
          Bytes(before.at("SYSTEM")->begin() + 8, before.at("SYSTEM")->begin() + 12);
      // Until a restore runs to its end without reaching the call to fail.
      bool reached = true;
      for (std::size_t stop_at = 1; reached; ++stop_at) {
        SCOPED_TRACE("call " + std::to_string(stop_at));
        ResetFiles(folder.path(), before);
        {
          hive_test::RecordingCalls calls;
          calls.rejects_no_replace = ntfs;
          calls.keeps_windows_security = ntfs;
          std::size_t changes = 0;
          calls.fail_change = [&](const FileCall&) {
            if (++changes != stop_at) return false;
            if (cut) throw PowerCut{};
            return true;
          };
          try {
            const RestoreReport report = RunRestore(backup, {});
            if (report.status != kExitOk) {
              EXPECT_EQ(report.status, kExitNotSaved) << report.cause;
            }
          } catch (const PowerCut&) {
          }
          reached = changes >= stop_at;
        }
        const Files now = hive_test::ReadHiveFiles(folder.path());
        if (now.at("SYSTEM") == kept.at("SYSTEM")) {
          EXPECT_EQ(now, kept) << "the backup's hive beside logs not its own";
        }
        hive::HiveFault fault = hive::HiveFault::None;
        const std::optional<Bytes> bins = EngineReading(folder.path(), &fault);
        if (bins) {
          EXPECT_TRUE(*bins == *old_bins || *bins == *kept_bins);
        } else {
          EXPECT_EQ(fault, hive::HiveFault::NoHive) << "the hive is set aside, nothing else";
          EXPECT_FALSE(old_hive_clean) << "a clean hive is never set aside";
        }
        const RestoreReport again = RunRestore(backup, {});
        EXPECT_EQ(again.status, kExitOk) << again.cause;
        EXPECT_EQ(hive_test::ReadHiveFiles(folder.path()), kept);
        // Nothing of the restore stopped is left: its copies and the hive
        // it set aside are whole hives.
        for (const auto& entry : fs::directory_iterator(folder.path())) {
          EXPECT_FALSE(entry.path().filename().string().starts_with("uvcflags-restore-"))
              << entry.path();
        }
      }
    }
  }
}

std::vector<std::string> Entries(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// What stands in a restore's way, set up once the backup is made: in the
// installation's `root`, its hive folder `config`, or the backup itself;
// what it returns is held open until the restore ends.
struct InTheWay {
  const char* name;
  hive::Fd (*set_up)(const std::string& root, const std::string& config, const std::string& backup,
                     hive_test::RecordingCalls& calls);
  ExitStatus status;
  const char* says;
};

const InTheWay kInTheWay[] = {
    {"the installation hibernated",
     [](const std::string& root, const std::string&, const std::string&,
        hive_test::RecordingCalls&) {
       hive_test::WriteFileBytes(root + "/hiberfil.sys", Bytes{'H', 'I', 'B', 'R', 0, 0, 0, 0});
       return hive::Fd();
     },
     kExitHibernated, "hibernated"},
    {"the folder locked by another run",
     [](const std::string&, const std::string& config, const std::string&,
        hive_test::RecordingCalls&) {
       hive::Fd held(open(config.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
       EXPECT_EQ(flock(held.get(), LOCK_EX | LOCK_NB), 0);
       return held;
     },
     kExitLocked, "the folder is locked by another process"},
    {"the hive kept open elsewhere",
     [](const std::string&, const std::string& config, const std::string&,
        hive_test::RecordingCalls&) {
       return hive::Fd(open((config + "/SYSTEM").c_str(), O_RDONLY | O_CLOEXEC));
     },
     kExitNotSaved, "another process kept the hive open"},
    {"the backup's hive changed once checked, before it is copied",
     [](const std::string&, const std::string&, const std::string& backup,
        hive_test::RecordingCalls& calls) {
       calls.fail_change = [backup, changed = false](const FileCall& call) mutable {
         if (call.kind != FileCall::Create || changed) return false;
         changed = true;
         const hive::Fd fd(open((backup + "/SYSTEM").c_str(), O_RDWR | O_CLOEXEC));
         std::uint8_t byte = 0;
         EXPECT_EQ(pread(fd.get(), &byte, 1, 5000), 1);
         byte ^= 1;
         EXPECT_EQ(pwrite(fd.get(), &byte, 1, 5000), 1);
         return false;
       };
       return hive::Fd();
     },
     kExitRefused, "does not hold what its manifest lists"},
};

// A hibernated installation, another run's lock on the folder, someone who
// keeps the hive open (past the wait for them), a backup file changed
// between its check and its copy: each refuses the restore with its cause,
// and the folder is left as it was, without a copy of the restore's.
TEST(Restore, RefusedWithNothingChangedWhileSomethingIsInTheWay) {
  for (const InTheWay& c : kInTheWay) {
    SCOPED_TRACE(c.name);
    hive_test::TempFolder root;
    if (c.status == kExitNotSaved && !hive_test::LeasesHoldOn(root.path())) {
      std::printf("skipped \"%s\": no leases on this file system\n", c.name);
      continue;
    }
    const std::string config = root.path() + "/Windows/System32/config";
    fs::create_directories(config);
    NewHive(config);
    std::string name;
    ASSERT_TRUE(SetFlag(config, "UvcFlags", &name));
    const Files before = hive_test::ReadHiveFiles(config);
    const std::vector<std::string> entries = Entries(config);
    hive_test::RecordingCalls calls;
    calls.on_pause = [] {};
    const hive::Fd held = c.set_up(root.path(), config, config + "/" + name, calls);
    const RestoreReport report = RunRestore(config + "/" + name, {});
    EXPECT_EQ(report.status, c.status) << report.cause;
    EXPECT_NE(report.cause.find(c.says), std::string::npos) << report.cause;
    EXPECT_EQ(hive_test::ReadHiveFiles(config), before);
    EXPECT_EQ(Entries(config), entries);
  }
}

// A run stopped at any call of its backup leaves no backup a restore takes
// for a finished one, unless it is whole: the restore of what it left
// either refuses (5) or puts back the files exactly as they were.
TEST(Backup, StoppedAtAnyCallItIsNeverTakenForAFinishedOne) {
  bool reached = true;
  for (std::size_t stop_at = 1; reached; ++stop_at) {
    SCOPED_TRACE("call " + std::to_string(stop_at));
    hive_test::TempFolder folder;
    NewHive(folder.path());
    ASSERT_TRUE(SetFlag(folder.path(), "Earlier"));
    const Files before = hive_test::ReadHiveFiles(folder.path());
    std::string name;
    {
      hive_test::RecordingCalls calls;
      std::size_t changes = 0;
      calls.fail_change = [&](const FileCall&) {
        if (++changes == stop_at) throw PowerCut{};
        return false;
      };
      try {
        SetFlag(folder.path(), "UvcFlags", &name);
      } catch (const PowerCut&) {
      }
      reached = changes >= stop_at;
    }
    for (const std::string& entry : Entries(folder.path())) {
      if (!entry.starts_with("uvcflags-backup-")) continue;
      SCOPED_TRACE(entry);
      const RestoreReport restored = RunRestore(folder.path() + "/" + entry, {});
      if (restored.status == kExitRefused) continue;
      EXPECT_EQ(restored.status, kExitOk) << restored.cause;
      EXPECT_EQ(hive_test::ReadHiveFiles(folder.path()), before);
    }
  }
}

// A file planted in the backup folder after it was made, under a name the
// backup is about to take, is never written into: the backup fails and
// the hive is left as it was.
TEST(Backup, FilePlantedInItsFolderIsNeverWrittenInto) {
  hive_test::TempFolder folder;
  NewHive(folder.path());
  const Files before = hive_test::ReadHiveFiles(folder.path());
  std::string planted;
  hive_test::RecordingCalls calls;
  calls.fail_change = [&](const FileCall& call) {
    if (call.kind != FileCall::Create || !planted.empty()) return false;
    for (const auto& entry : fs::directory_iterator(folder.path())) {
      if (entry.is_directory()) planted = entry.path().string() + "/SYSTEM";
    }
    hive_test::WriteFileBytes(planted, Bytes{'p', 'l', 'a', 'n', 't', 'e', 'd'});
    return false;
  };
  std::string name;
  EXPECT_FALSE(SetFlag(folder.path(), "UvcFlags", &name));
  ASSERT_FALSE(planted.empty());
  EXPECT_EQ(hive_test::ReadFileBytes(planted), (Bytes{'p', 'l', 'a', 'n', 't', 'e', 'd'}));
  EXPECT_EQ(hive_test::ReadHiveFiles(folder.path()), before);
}

// Calls that let a test act on a folder just made, or just renamed.
struct SwappingCalls : hive_test::RecordingCalls {
  std::function<void(int folder_fd, const char* name)> after_making;
  std::function<void(int folder_fd, const char* name)> after_renaming;
  int Mkdirat(int folder_fd, const char* name, mode_t mode) override {
    const int made = RecordingCalls::Mkdirat(folder_fd, name, mode);
    if (made == 0 && after_making) after_making(folder_fd, name);
    return made;
  }
  int Renameat(int from_folder, const char* from, int to_folder, const char* to,
               unsigned flags) override {
    const int renamed = RecordingCalls::Renameat(from_folder, from, to_folder, to, flags);
    if (renamed == 0 && after_renaming) after_renaming(to_folder, to);
    return renamed;
  }
};

// The backup folder swapped, as it is made, for one its maker did not make:
// refused with what was found, nothing written into it, the hive left as
// it was.
TEST(Backup, FolderSwappedAsItIsMadeIsRefusedAndNotWrittenInto) {
  const struct {
    const char* name;
    void (*plant)(const std::string& path, const std::string& elsewhere);
    const char* cause;
  } cases[] = {
      {"open to all",
       [](const std::string& path, const std::string&) {
         ASSERT_EQ(mkdir(path.c_str(), 0777), 0);
         ASSERT_EQ(chmod(path.c_str(), 0777), 0);
       },
       "with bits 0777"},
      {"not empty",
       [](const std::string& path, const std::string&) {
         ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
         hive_test::WriteFileBytes(path + "/SYSTEM.LOG9", Bytes{1});
       },
       "something was put into it"},
      {"a link to a folder elsewhere",
       [](const std::string& path, const std::string& elsewhere) {
         ASSERT_EQ(symlink(elsewhere.c_str(), path.c_str()), 0);
       },
       "its name led to a link or to no folder"},
      {"another user's",
       [](const std::string& path, const std::string&) {
         ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
         ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
       },
       "it shows as uid 65534"},
  };
  for (const auto& c : cases) {
    if (std::string(c.name) == "another user's" && geteuid() != 0) continue;
    SCOPED_TRACE(c.name);
    hive_test::TempFolder scratch;
    const std::string folder = scratch.path() + "/config";
    const std::string elsewhere = scratch.path() + "/elsewhere";
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
    NewHive(folder);
    const Files before = hive_test::ReadHiveFiles(folder);
    SwappingCalls calls;
    std::string swapped;
    calls.after_making = [&](int folder_fd, const char* made) {
      ASSERT_EQ(renameat(folder_fd, made, folder_fd, "made-away"), 0);
      swapped = folder + "/" + made;
      c.plant(swapped, elsewhere);
    };
    std::string name;
    const std::string cause = hive::Describe(Set(folder, "UvcFlags", &name));
    EXPECT_NE(cause.find("the backup folder was replaced as it was made"), std::string::npos)
        << cause;
    EXPECT_NE(cause.find(c.cause), std::string::npos) << cause;
    EXPECT_EQ(hive_test::ReadHiveFiles(folder), before);
    EXPECT_EQ(Entries(elsewhere), std::vector<std::string>{});
    ASSERT_FALSE(swapped.empty());
    for (const std::string& entry : Entries(fs::is_symlink(swapped) ? elsewhere : swapped)) {
      EXPECT_EQ(entry, "SYSTEM.LOG9") << "written into the folder planted";
    }
  }
}

// The backup folder swapped for another as it takes its final name: not
// reported as the backup, the hive not written, the folder put there left
// as it is.
TEST(Backup, FolderSwappedAtItsRenameIsNotTakenForTheBackup) {
  hive_test::TempFolder folder;
  NewHive(folder.path());
  const Files before = hive_test::ReadHiveFiles(folder.path());
  SwappingCalls calls;
  std::string swapped;
  calls.after_renaming = [&](int folder_fd, const char* to) {
    const std::string named = to;
    if (!named.starts_with("uvcflags-backup-") || named.starts_with("uvcflags-backup-unfinished-"))
      return;
    ASSERT_EQ(renameat(folder_fd, to, folder_fd, "made-away"), 0);
    swapped = folder.path() + "/" + to;
    ASSERT_EQ(mkdir(swapped.c_str(), 0700), 0);
  };
  std::string name;
  EXPECT_FALSE(SetFlag(folder.path(), "UvcFlags", &name));
  EXPECT_EQ(name, "");
  EXPECT_EQ(hive_test::ReadHiveFiles(folder.path()), before);
  ASSERT_FALSE(swapped.empty());
  EXPECT_EQ(Entries(swapped), std::vector<std::string>{});
}

// Only a folder on the hive folder's own file system is one a run of this
// user made: a mount point there (a FUSE file system may show any owner and
// bits) is not.
TEST(Backup, KeptToThisUserOnlyOnTheSameFileSystem) {
  struct stat above {};
  above.st_mode = S_IFDIR | 0755;
  above.st_dev = 0x801;
  struct stat made = above;
  made.st_mode = S_IFDIR | 0700;
  made.st_uid = geteuid();
  EXPECT_TRUE(KeptToThisUser(made, above));
  struct stat mounted = made;
  mounted.st_dev = 0x2a;
  EXPECT_FALSE(KeptToThisUser(mounted, above));
}

// Where the file system fails to say where a file's data is (SEEK_DATA
// fails, not with "only a hole follows"), a copy reads the file as data
// throughout: the backup holds the hive as it was, not zeros its manifest
// would list as well.
TEST(Backup, CopyReadsAFileWhoseDataTheFileSystemCannotPlace) {
  hive_test::TempFolder folder;
  NewHive(folder.path());
  const Files before = hive_test::ReadHiveFiles(folder.path());
  std::string name;
  {
    hive_test::RecordingCalls calls;
    calls.seek_data_error = EINVAL;
    ASSERT_TRUE(SetFlag(folder.path(), "UvcFlags", &name));
  }
  EXPECT_EQ(hive_test::ReadHiveFiles(folder.path() + "/" + name), before);
}

// Where the file system shows no holes (FUSE), a log planted as a sparse
// file of a gigabyte costs the backup what the engine would read of it, not
// the gigabyte; the copy keeps its size, zeros past that; and the restore
// puts that copy back, reading no more of it, whatever its manifest claims.
TEST(Backup, SparseLogOnAFileSystemBlindToHolesCostsWhatTheEngineReads) {
  hive_test::TempFolder folder;
  NewHive(folder.path());
  const std::string log = folder.path() + "/SYSTEM.LOG2";
  constexpr off_t kClaimed = off_t{1} << 30;
  {
    const hive::Fd fd(open(log.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    ASSERT_GE(fd.get(), 0);
    ASSERT_EQ(pwrite(fd.get(), "early", 5, 4096), 5);
    ASSERT_EQ(pwrite(fd.get(), "planted", 7, kClaimed / 2), 7);
    ASSERT_EQ(ftruncate(fd.get(), kClaimed), 0);
  }
  struct stat planted {};
  ASSERT_EQ(stat(log.c_str(), &planted), 0);
  const std::uint64_t hive_size = hive_test::ReadFileBytes(folder.path() + "/SYSTEM").size();
  const std::uint64_t bound =
      hive::BlindReadBound(static_cast<std::uint64_t>(planted.st_blocks) * 512, hive_size);
  std::string name;
  std::uint64_t read_of_log = 0;
  {
    hive_test::RecordingCalls calls;
    calls.blind_to_holes = true;
    ASSERT_TRUE(SetFlag(folder.path(), "UvcFlags", &name));
    for (const FileCall& call : calls.calls) {
      if (call.kind == FileCall::Read && call.file == planted.st_ino) read_of_log += call.size;
    }
  }
  EXPECT_LE(read_of_log, bound + (1 << 16));
  const std::string copy = folder.path() + "/" + name + "/SYSTEM.LOG2";
  struct stat kept {};
  ASSERT_EQ(stat(copy.c_str(), &kept), 0);
  EXPECT_EQ(kept.st_size, kClaimed);
  const hive::Fd fd(open(copy.c_str(), O_RDONLY | O_CLOEXEC));
  char early[6] = {}, past[8] = {};
  EXPECT_EQ(pread(fd.get(), early, 5, 4096), 5);
  EXPECT_EQ(pread(fd.get(), past, 7, kClaimed / 2), 7);
  EXPECT_STREQ(early, "early");
  EXPECT_EQ(std::string(past, 7), std::string(7, '\0')) << "read past the bound";
  // A manifest that claims the copy was read whole (its digest the same:
  // past the bound it holds zeros) costs the restore no more.
  const std::string manifest = folder.path() + "/" + name + "/" + kManifestName;
  const Bytes text = hive_test::ReadFileBytes(manifest);
  std::string why;
  std::optional<std::vector<BackupFile>> listed =
      ParseManifest(std::string(text.begin(), text.end()), &why);
  ASSERT_TRUE(listed) << why;
  for (BackupFile& file : *listed) file.read_end = file.size;
  const std::string claims = ManifestText(*listed);
  hive_test::WriteFileBytes(manifest, Bytes(claims.begin(), claims.end()));
  hive_test::RecordingCalls calls;
  calls.blind_to_holes = true;
  const RestoreReport restored = RunRestore(folder.path() + "/" + name, {});
  EXPECT_EQ(restored.status, kExitOk) << restored.cause;
  std::uint64_t read_of_copy = 0;
  for (const FileCall& call : calls.calls) {
    if (call.kind == FileCall::Read && call.file == kept.st_ino) read_of_copy += call.size;
  }
  // Read twice: checked, then copied.
  const std::uint64_t copy_bound =
      hive::BlindReadBound(static_cast<std::uint64_t>(kept.st_blocks) * 512, hive_size);
  EXPECT_LE(read_of_copy, 2 * (copy_bound + (1 << 16)));
}

// What the command makes on NTFS, and how it copes with ntfs-3g: through the seam
// (tests/offline/support/recording_calls.h) and on a real ntfs-3g mount
// (tests/offline/support/ntfs_mount.h).

ino_t InodeOf(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A self-relative Windows security descriptor, as Windows stores it and
// ntfs-3g shows it (system.ntfs_acl): owned by Administrators, granting
// full control to the accounts `granted` names ('S' SYSTEM, 'A'
// Administrators) and to no one else; `inherited`: its entries pass to
// what is made inside (a folder's).
Bytes Descriptor(const std::string& granted, bool inherited = false) {
  const auto sid = [](std::vector<std::uint32_t> parts) {
    Bytes bytes = {1, static_cast<std::uint8_t>(parts.size()), 0, 0, 0, 0, 0, 5};
    for (const std::uint32_t part : parts) {
      for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(part >> (8 * i)));
    }
    return bytes;
  };
  const Bytes system = sid({18});
  const Bytes admins = sid({32, 544});
  const auto put16 = [](Bytes& to, std::size_t at, std::size_t value) {
    to[at] = static_cast<std::uint8_t>(value);
    to[at + 1] = static_cast<std::uint8_t>(value >> 8);
  };
  Bytes acl(8, 0);
  acl[0] = 2;  // its revision
  for (const char account : granted) {
    const Bytes& who = account == 'S' ? system : admins;
    Bytes entry = {0, static_cast<std::uint8_t>(inherited ? 3 : 0), 0, 0, 0xff, 0x01, 0x1f, 0x00};
    entry.insert(entry.end(), who.begin(), who.end());
    put16(entry, 2, entry.size());
    acl.insert(acl.end(), entry.begin(), entry.end());
  }
  put16(acl, 2, acl.size());
  put16(acl, 4, granted.size());
  // Revision 1, self-relative with a list of grants; owner, group, grants.
  Bytes descriptor = {1, 0, 0x04, 0x80};
  const std::size_t owner = 20 + acl.size();
  for (const std::size_t offset : {owner, owner + admins.size(), std::size_t{0}, std::size_t{20}}) {
    for (int i = 0; i < 4; ++i) descriptor.push_back(static_cast<std::uint8_t>(offset >> (8 * i)));
  }
  descriptor.insert(descriptor.end(), acl.begin(), acl.end());
  descriptor.insert(descriptor.end(), admins.begin(), admins.end());
  descriptor.insert(descriptor.end(), system.begin(), system.end());
  return descriptor;
}

const Bytes kHiveSecurity = Descriptor("SA");
const Bytes kLogSecurity = Descriptor("S");
const Bytes kFolderSecurity = Descriptor("SA", /*inherited=*/true);

// The Windows security a seam that keeps it holds for `path`.
Bytes SecurityHeld(const hive_test::RecordingCalls& calls, const std::string& path) {
  const auto found = calls.windows_security.find(InodeOf(path));
  return found == calls.windows_security.end() ? calls.security_of_new : found->second;
}

std::size_t SecurityGiven(const hive_test::RecordingCalls& calls) {
  return static_cast<std::size_t>(
      std::count_if(calls.calls.begin(), calls.calls.end(),
                    [](const FileCall& call) { return call.kind == FileCall::Secure; }));
}

// The hive's log, a backup of the hive and that log, and the restore of the
// backup over a dirty hive, on a volume that keeps Windows security: each
// file or folder made takes the security of what it stands for, never the
// one new files get. On a volume that keeps none, none is given.
TEST(WindowsSecurity, EveryFileOrFolderMadeTakesThatOfWhatItStandsFor) {
  for (const bool kept : {true, false}) {
    SCOPED_TRACE(kept ? "a volume that keeps Windows security" : "one that keeps none");
    hive_test::TempFolder folder;
    const std::string& f = folder.path();
    NewHive(f);
    hive_test::RecordingCalls calls;
    calls.keeps_windows_security = kept;
    calls.windows_security[InodeOf(f + "/SYSTEM")] = kHiveSecurity;
    calls.windows_security[InodeOf(f)] = kFolderSecurity;
    ASSERT_TRUE(SetFlag(f, "Earlier"));
    if (!kept) {
      EXPECT_EQ(SecurityGiven(calls), 0u);
      continue;
    }
    EXPECT_EQ(SecurityHeld(calls, f + "/SYSTEM.LOG1"), kHiveSecurity) << "a new log";
    calls.windows_security[InodeOf(f + "/SYSTEM.LOG1")] = kLogSecurity;
    std::string name;
    ASSERT_TRUE(SetFlag(f, "UvcFlags", &name));
    const std::string backup = f + "/" + name;
    EXPECT_EQ(SecurityHeld(calls, backup), kFolderSecurity);
    EXPECT_EQ(SecurityHeld(calls, backup + "/SYSTEM"), kHiveSecurity);
    EXPECT_EQ(SecurityHeld(calls, backup + "/SYSTEM.LOG1"), kLogSecurity);
    EXPECT_EQ(SecurityHeld(calls, backup + "/" + kManifestName), kHiveSecurity);
    LeaveDirty(f, "Later");
    const RestoreReport restored = RunRestore(backup, {});
    ASSERT_EQ(restored.status, kExitOk) << restored.cause;
    EXPECT_EQ(SecurityHeld(calls, f + "/SYSTEM"), kHiveSecurity);
    EXPECT_EQ(SecurityHeld(calls, f + "/SYSTEM.LOG1"), kLogSecurity);
  }
}

// Where the volume keeps Windows security but will not take it for a file
// or folder the run makes, the run stops with that cause, and nothing it
// made is left, open to every account: each such call failed in turn, for
// a run that makes a log, one that makes a backup, and a restore.
TEST(WindowsSecurity, NotTakenStopsTheRunWithTheCauseAndNothingLeftOpen) {
  const struct {
    const char* name;
    // The run, with what it ends with: none when it went through.
    std::optional<std::string> (*run)(const std::string& folder, const std::string& backup);
  } cases[] = {
      {"a new log",
       [](const std::string& folder, const std::string&) -> std::optional<std::string> {
         const hive::HiveError error = Set(folder, "Later");
         if (!error) return std::nullopt;
         return hive::Describe(error);
       }},
      {"a backup",
       [](const std::string& folder, const std::string&) -> std::optional<std::string> {
         std::string name;
         const hive::HiveError error = Set(folder, "Later", &name);
         if (!error) return std::nullopt;
         return hive::Describe(error);
       }},
      {"a restore",
       [](const std::string&, const std::string& backup) -> std::optional<std::string> {
         const RestoreReport report = RunRestore(backup, {});
         if (report.status == kExitOk) return std::nullopt;
         EXPECT_EQ(report.status, kExitNotSaved);
         return report.cause;
       }},
  };
  for (const auto& c : cases) {
    bool reached = true;
    std::size_t fail_at = 1;
    for (; reached; ++fail_at) {
      SCOPED_TRACE(std::string(c.name) + ", security call " + std::to_string(fail_at));
      hive_test::TempFolder folder;
      const std::string& f = folder.path();
      NewHive(f);
      std::string name;
      ASSERT_TRUE(SetFlag(f, "UvcFlags", &name));
      for (const char* log : {"SYSTEM.LOG1", "SYSTEM.LOG2"}) unlink((f + "/" + log).c_str());
      const std::vector<std::string> entries = Entries(f);
      const Files before = hive_test::ReadHiveFiles(f);
      hive_test::RecordingCalls calls;
      calls.keeps_windows_security = true;
      std::size_t given = 0;
      calls.fail_change = [&](const FileCall& call) {
        return call.kind == FileCall::Secure && ++given == fail_at;
      };
      const std::optional<std::string> ended = c.run(f, f + "/" + name);
      reached = given >= fail_at;
      if (!reached) {
        EXPECT_FALSE(ended) << *ended;
        break;
      }
      ASSERT_TRUE(ended);
      EXPECT_NE(ended->find("Windows security"), std::string::npos) << *ended;
      EXPECT_NE(ended->find("open to every Windows account"), std::string::npos) << *ended;
      // A backup made whole before the new log's security failed stays.
      std::vector<std::string> now = Entries(f);
      std::erase_if(now, [&entries](const std::string& entry) {
        return entry.starts_with("uvcflags-backup-2") &&
               std::find(entries.begin(), entries.end(), entry) == entries.end();
      });
      EXPECT_EQ(now, entries);
      EXPECT_EQ(hive_test::ReadHiveFiles(f), before);
    }
    EXPECT_GT(fail_at, 1u) << c.name << ": no Windows security given, none failed";
  }
}

// A restore over a dirty hive, which it sets aside first, on a file system
// that rejects RENAME_NOREPLACE (EINVAL, as ntfs-3g): put back all the
// same; and a name planted where the hive is to go aside is never
// replaced: nothing is put back.
TEST(Restore, SetsADirtyHiveAsideWhereRenameTakesNoNoReplaceNeverOverAPlantedName) {
  for (const bool planted : {false, true}) {
    SCOPED_TRACE(planted ? "a name planted" : "nothing planted");
    hive_test::TempFolder folder;
    const std::string& f = folder.path();
    NewHive(f);
    std::string name;
    LeaveDirty(f, "UvcFlags", &name);
    const Files before = hive_test::ReadHiveFiles(f);
    const Files kept = hive_test::ReadHiveFiles(f + "/" + name);
    struct Calls : hive_test::RecordingCalls {
      bool plant = false;
      std::string planted;
      int Renameat(int from_folder, const char* from, int to_folder, const char* to,
                   unsigned flags) override {
        if (plant && (flags & RENAME_NOREPLACE) != 0) {
          const hive::Fd fd(openat(to_folder, to, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
          EXPECT_EQ(write(fd.get(), "mine", 4), 4);
          planted = to;
        }
        return RecordingCalls::Renameat(from_folder, from, to_folder, to, flags);
      }
    } calls;
    calls.rejects_no_replace = true;
    calls.plant = planted;
    const RestoreReport report = RunRestore(f + "/" + name, {});
    if (!planted) {
      EXPECT_EQ(report.status, kExitOk) << report.cause;
      EXPECT_EQ(hive_test::ReadHiveFiles(f), kept);
      for (const std::string& entry : Entries(f)) {
        EXPECT_FALSE(entry.starts_with("uvcflags-restore-")) << entry;
      }
      continue;
    }
    EXPECT_EQ(report.status, kExitNotSaved);
    EXPECT_EQ(report.cause, "nothing was put back: File exists");
    ASSERT_FALSE(calls.planted.empty());
    EXPECT_EQ(hive_test::ReadFileBytes(f + "/" + calls.planted), (Bytes{'m', 'i', 'n', 'e'}));
    unlink((f + "/" + calls.planted).c_str());
    EXPECT_EQ(hive_test::ReadHiveFiles(f), before);
  }
}

// A folder whose every folder shows as the console user's, as ntfs-3g
// mounted with uid=1000,gid=1000,dmask=022 shows them (the backup folder
// made is given that owner and those bits as it is made): the backup is
// taken, nothing unfinished is left, and it is put back.
TEST(Backup, WhereEveryFolderShowsAsTheConsoleUsersItIsTakenAndPutBack) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to give folders another owner";
  hive_test::TempFolder scratch;
  const std::string folder = scratch.path() + "/config";
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  NewHive(folder);
  ASSERT_EQ(chown(folder.c_str(), 1000, 1000), 0);
  const Files before = hive_test::ReadHiveFiles(folder);
  std::string name;
  {
    SwappingCalls calls;
    calls.after_making = [](int folder_fd, const char* made) {
      ASSERT_EQ(fchownat(folder_fd, made, 1000, 1000, AT_SYMLINK_NOFOLLOW), 0);
      ASSERT_EQ(fchmodat(folder_fd, made, 0755, 0), 0);
    };
    const hive::HiveError error = Set(folder, "UvcFlags", &name);
    ASSERT_FALSE(error) << hive::Describe(error);
  }
  for (const std::string& entry : Entries(folder)) {
    EXPECT_FALSE(entry.starts_with("uvcflags-backup-unfinished-")) << entry;
  }
  const RestoreReport restored = RunRestore(folder + "/" + name, {});
  EXPECT_EQ(restored.status, kExitOk) << restored.cause;
  EXPECT_EQ(hive_test::ReadHiveFiles(folder), before);
}

// A volume with no room left for the backup: the run says how much room it
// needs for which files, and the ways on (without --backup only where the
// backup was asked for, not implied by --accept-dirty); nothing is left.
TEST(Backup, OnAFullVolumeSaysHowMuchRoomItNeedsAndTheWaysOn) {
  for (const bool optional : {true, false}) {
    SCOPED_TRACE(optional ? "--backup" : "--accept-dirty");
    hive_test::TempFolder folder;
    const std::string& f = folder.path();
    {
      // About 2.6 MB of data (a key each: libhivex rewrites a key's
      // values whole at each one added).
      hive_test::HiveBuilder hive(f + "/SYSTEM");
      for (int i = 0; i < 160; ++i) {
        hive.PutValue("Drv\\Big" + std::to_string(i), "Value", hive_test::kRegBinary,
                      Bytes(16000, static_cast<std::uint8_t>(i + 1)));
      }
      hive.Save();
    }
    ASSERT_TRUE(SetFlag(f, "Earlier"));
    const std::vector<std::string> entries = Entries(f);
    const Files before = hive_test::ReadHiveFiles(f);
    hive_test::RecordingCalls calls;
    calls.fail_errno = ENOSPC;
    calls.fail_change = [](const FileCall& call) { return call.kind == FileCall::Write; };
    std::string name;
    const hive::HiveError error = Set(f, "UvcFlags", &name, optional);
    EXPECT_EQ(error.fault, hive::HiveFault::NoSpace);
    // What the two files hold, in MB rounded up, and at most one more for
    // the manifest and the folder.
    const std::size_t held = before.at("SYSTEM")->size() + before.at("SYSTEM.LOG1")->size();
    const std::size_t least = (held + (1 << 20) - 1) >> 20;
    std::string said = hive::Describe(error);
    const std::string prefix = "not written: no space left on the device: the backup needs up to ";
    ASSERT_TRUE(said.starts_with(prefix)) << said;
    said.erase(0, prefix.size());
    const std::size_t megabytes = std::stoul(said);
    EXPECT_TRUE(megabytes == least || megabytes == least + 1) << megabytes << " MB for " << held;
    EXPECT_EQ(said.substr(said.find(' ')),
              std::string(" MB free on this volume, for its copy of SYSTEM and SYSTEM.LOG1; free "
                          "that much and run again") +
                  (optional ? ", or copy them to another disk yourself and run again without "
                              "--backup"
                            : " (--accept-dirty always keeps a backup)"));
    EXPECT_EQ(Entries(f), entries);
    EXPECT_EQ(hive_test::ReadHiveFiles(f), before);
  }
}

// The Windows security a real NTFS volume holds for `path`.
Bytes NtfsSecurity(const std::string& path) {
  Bytes bytes(4096);
  const ssize_t size = getxattr(path.c_str(), "system.ntfs_acl", bytes.data(), bytes.size());
  bytes.resize(size < 0 ? 0 : static_cast<std::size_t>(size));
  return bytes;
}

void GiveNtfsSecurity(const std::string& path, const Bytes& descriptor) {
  ASSERT_EQ(setxattr(path.c_str(), "system.ntfs_acl", descriptor.data(), descriptor.size(), 0), 0)
      << path;
}

// On a real ntfs-3g mount, with the hive, a log and the folder given
// descriptors that only let SYSTEM and Administrators in: a new log, a
// backup of the hive and that log (its folder, copies and manifest), then
// a restore over the hive left dirty, which must set
// it aside though ntfs-3g rejects RENAME_NOREPLACE: each file or folder
// made holds the security of what it stands for, and the restore puts back
// the backup's files exactly.
TEST(NtfsVolume, WhatTheCommandMakesKeepsWindowsSecurityAndARestoreOverADirtyHiveWorks) {
  hive_test::NtfsMount mount("", off_t{64} << 20);
  if (!mount.why_not().empty()) GTEST_SKIP() << mount.why_not();
  const std::string f = mount.path() + "/config";
  ASSERT_EQ(mkdir(f.c_str(), 0700), 0);
  NewHive(f);
  GiveNtfsSecurity(f + "/SYSTEM", kHiveSecurity);
  GiveNtfsSecurity(f, kFolderSecurity);
  ASSERT_EQ(NtfsSecurity(f + "/SYSTEM"), kHiveSecurity) << "ntfs-3g keeps descriptors as given";
  ASSERT_TRUE(SetFlag(f, "Earlier"));
  EXPECT_EQ(NtfsSecurity(f + "/SYSTEM.LOG1"), kHiveSecurity) << "a new log";
  GiveNtfsSecurity(f + "/SYSTEM.LOG1", kLogSecurity);
  std::string name;
  ASSERT_TRUE(SetFlag(f, "UvcFlags", &name));
  const std::string backup = f + "/" + name;
  EXPECT_EQ(NtfsSecurity(backup), kFolderSecurity);
  EXPECT_EQ(NtfsSecurity(backup + "/SYSTEM"), kHiveSecurity);
  EXPECT_EQ(NtfsSecurity(backup + "/SYSTEM.LOG1"), kLogSecurity);
  EXPECT_EQ(NtfsSecurity(backup + "/" + kManifestName), kHiveSecurity);
  const Files kept = hive_test::ReadHiveFiles(backup);
  LeaveDirty(f, "Later");
  const RestoreReport restored = RunRestore(backup, {});
  ASSERT_EQ(restored.status, kExitOk) << restored.cause;
  EXPECT_EQ(hive_test::ReadHiveFiles(f), kept);
  EXPECT_EQ(NtfsSecurity(f + "/SYSTEM"), kHiveSecurity);
  EXPECT_EQ(NtfsSecurity(f + "/SYSTEM.LOG1"), kLogSecurity);
  for (const std::string& entry : Entries(f)) {
    EXPECT_FALSE(entry.starts_with("uvcflags-restore-")) << entry;
  }
}

// ntfs-3g mounted as a desktop mounts it, every folder shown as the
// console user's: a backup is taken, nothing unfinished left, and put
// back.
TEST(NtfsVolume, MountedAsTheConsoleUsersABackupIsTakenAndPutBack) {
  hive_test::NtfsMount mount("uid=1000,gid=1000,dmask=022,fmask=133", off_t{64} << 20);
  if (!mount.why_not().empty()) GTEST_SKIP() << mount.why_not();
  const std::string f = mount.path() + "/config";
  ASSERT_EQ(mkdir(f.c_str(), 0700), 0);
  NewHive(f);
  ASSERT_TRUE(SetFlag(f, "Earlier"));
  const Files before = hive_test::ReadHiveFiles(f);
  std::string name;
  const hive::HiveError error = Set(f, "UvcFlags", &name);
  ASSERT_FALSE(error) << hive::Describe(error);
  for (const std::string& entry : Entries(f)) {
    EXPECT_FALSE(entry.starts_with("uvcflags-backup-unfinished-")) << entry;
  }
  const RestoreReport restored = RunRestore(f + "/" + name, {});
  EXPECT_EQ(restored.status, kExitOk) << restored.cause;
  EXPECT_EQ(hive_test::ReadHiveFiles(f), before);
}

}  // namespace
