// The backup a run keeps and the restore that puts it back, driven through
// the one system-call seam (hive/file_calls.h): each of their calls failed
// in turn, or the run stopped there as by a power cut, and what the folder
// then holds; what someone who may write the folder plants between two
// calls; and what a backup reads of a file the file system shows no holes
// in.

#include "app/command/restore.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/command/backup.h"
#include "app/command/digest.h"
#include "hive/commit.h"
#include "hive/commit_fault.h"
#include "hive/format.h"
#include "hive/hive_file.h"
#include "hive/hive_folder.h"
#include "hive/hive_store.h"
#include "tests/offline/support/empty_hive.h"
#include "tests/offline/support/hive_builder.h"
#include "tests/offline/support/recording_calls.h"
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
// is given (its folder's name put there); true when it was saved.
bool SetFlag(const std::string& folder, const char* value, std::string* backup = nullptr) {
  hive::HiveStore::Options options;
  if (backup != nullptr) {
    options.before_first_write = [backup](const hive::BeforeWrite& at) {
      return MakeBackup(at, backup);
    };
  }
  hive::HiveStore store(folder, options);
  registry::KeyHandle key = 0;
  if (store.OpenKey("SYSTEM\\Drv", kWrite, &key) != 0) return false;
  store.SetValue(key, value, registry::RegDword, kSixteen, 4);
  return store.CloseKey(key) == 0;
}

bool FailAtMarkClean(hive::CommitStep step) {
  return step == hive::CommitStep::MarkClean;
}

// Sets `value` with the commit stopped before the hive is marked clean: a
// dirty hive its new log completes.
void LeaveDirty(const std::string& folder, const char* value, std::string* backup = nullptr) {
  const hive::CommitFault previous = hive::SetCommitFaultForTesting(FailAtMarkClean);
  EXPECT_FALSE(SetFlag(folder, value, backup));
  hive::SetCommitFaultForTesting(previous);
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

// A manifest is taken only as a backup writes it whole: the hive first,
// then its logs, each once, and the last line's digest of all before it.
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
// then puts back the backup's exactly.
TEST(Restore, EveryCallFailedOrCutLeavesTheOldFilesOrTheBackupsAndARunAgainFinishes) {
  for (const RestoreCase& c : kRestoreCases) {
    for (const bool cut : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (cut ? ", cut" : ", failed"));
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

// Calls that let a test act on a folder just made.
struct SwappingCalls : hive_test::RecordingCalls {
  std::function<void(int folder_fd, const char* name)> after_making;
  int Mkdirat(int folder_fd, const char* name, mode_t mode) override {
    const int made = RecordingCalls::Mkdirat(folder_fd, name, mode);
    if (made == 0 && after_making) after_making(folder_fd, name);
    return made;
  }
};

// The backup folder swapped, as it is made, for one its maker did not make:
// refused, nothing written into it, the hive left as it was.
TEST(Backup, FolderSwappedAsItIsMadeIsRefusedAndNotWrittenInto) {
  const struct {
    const char* name;
    void (*plant)(const std::string& path, const std::string& elsewhere);
  } cases[] = {
      {"open to all",
       [](const std::string& path, const std::string&) {
         ASSERT_EQ(mkdir(path.c_str(), 0777), 0);
         ASSERT_EQ(chmod(path.c_str(), 0777), 0);
       }},
      {"not empty",
       [](const std::string& path, const std::string&) {
         ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
         hive_test::WriteFileBytes(path + "/SYSTEM.LOG9", Bytes{1});
       }},
      {"a link to a folder elsewhere",
       [](const std::string& path, const std::string& elsewhere) {
         ASSERT_EQ(symlink(elsewhere.c_str(), path.c_str()), 0);
       }},
      {"another user's",
       [](const std::string& path, const std::string&) {
         ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
         ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
       }},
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
    EXPECT_FALSE(SetFlag(folder, "UvcFlags", &name));
    EXPECT_EQ(hive_test::ReadHiveFiles(folder), before);
    EXPECT_EQ(Entries(elsewhere), std::vector<std::string>{});
    ASSERT_FALSE(swapped.empty());
    for (const std::string& entry : Entries(fs::is_symlink(swapped) ? elsewhere : swapped)) {
      EXPECT_EQ(entry, "SYSTEM.LOG9") << "written into the folder planted";
    }
  }
}

// Where the file system shows no holes (FUSE), a log planted as a sparse
// file of a gigabyte costs the backup what the engine would read of it, not
// the gigabyte; the copy keeps its size, zeros past that; and the restore
// puts that copy back.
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
  hive_test::RecordingCalls calls;
  calls.blind_to_holes = true;
  const RestoreReport restored = RunRestore(folder.path() + "/" + name, {});
  EXPECT_EQ(restored.status, kExitOk) << restored.cause;
}

}  // namespace
