// The order in which one commit's writes and flushes really reach the
// files, read from its system calls (hive/file_calls.h); and a power cut
// replayed after each of those calls, with the writes not yet flushed lost
// (all of them, or some, down to single sectors of one write): what recovery then makes of the
// files, the engine's own reading and libhivex's of the recovered bytes, must be exactly the old
// hive or the new one.
//
// The replay knows nothing of log formats: a case whose logs are of
// another format plugs into the same table with its own expected order.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "app/command/backup.h"
#include "hive/commit.h"
#include "hive/format.h"
#include "hive/hive_file.h"
#include "hive/hive_folder.h"
#include "hive/hive_store.h"
#include "hive/recovery.h"
#include "tests/offline/support/empty_hive.h"
#include "tests/offline/support/hive_builder.h"
#include "tests/offline/support/recording_calls.h"
#include "tests/offline/support/stop_commit.h"
#include "tests/offline/support/temp_folder.h"

namespace {

using hive_test::Bytes;
using hive_test::FileCall;
using registry::KeyHandle;

constexpr std::uint32_t kWrite = registry::KeySetValue | registry::KeyCreateSubKey;
const std::uint8_t kSixteen[4] = {0x10, 0, 0, 0};

using Files = hive_test::HiveFiles;

void WriteFolder(const std::string& folder, const Files& files) {
  for (const auto& [name, bytes] : files) {
    const std::string path = folder + "/" + name;
    unlink(path.c_str());
    if (bytes) hive_test::WriteFileBytes(path, *bytes);
  }
}

// Sets UvcFlags (and, where `grow`, a value too large for the hive's free
// space) in Drv, in a session of its own; true when it was saved.
bool SetFlag(const std::string& folder, const char* value = "UvcFlags", bool grow = false) {
  hive::HiveStore store(folder);
  KeyHandle key = 0;
  if (store.OpenKey("SYSTEM\\Drv", kWrite, &key) != 0) return false;
  store.SetValue(key, value, registry::RegDword, kSixteen, 4);
  if (grow) {
    const Bytes blob(12000, 0x5A);
    store.SetValue(key, "Blob", registry::RegBinary, blob.data(),
                   static_cast<std::uint32_t>(blob.size()));
  }
  return store.CloseKey(key) == 0;
}

// The phases of the recorded calls, in order, each run of one phase once;
// those of a backup's files (`backup`) and folder (`backup_folder`) apart.
std::string Order(const std::vector<FileCall>& calls, ino_t hive, ino_t folder,
                  const std::set<ino_t>& backup = {}, ino_t backup_folder = 0) {
  std::string order;
  std::string last;
  for (const FileCall& call : calls) {
    std::string phase;
    switch (call.kind) {
      case FileCall::Write:
        if (backup.contains(call.file)) {
          phase = "backup-write";
        } else if (call.file != hive) {
          phase = "log-write";
        } else if (call.at != 0) {
          phase = "pages";
        } else {
          phase = hive::Load32(&call.bytes[hive::kPrimarySequenceOffset]) ==
                          hive::Load32(&call.bytes[hive::kSecondarySequenceOffset])
                      ? "clean"
                      : "dirty";
        }
        break;
      case FileCall::Truncate:
        phase = backup.contains(call.file) ? "backup-write"
                : call.file == hive        ? "hive-truncate"
                                           : "log-write";
        break;
      case FileCall::Flush:
        phase = call.file == hive            ? "hive-flush"
                : call.file == folder        ? "folder-flush"
                : backup.contains(call.file) ? "backup-flush"
                : call.file == backup_folder ? "backup-folder-flush"
                                             : "log-flush";
        break;
      case FileCall::Rename:
        phase = "rename";
        break;
      case FileCall::Reserve:
        phase = "reserve";
        break;
      case FileCall::FinalCheck:
        phase = "check";
        break;
      case FileCall::Secure:
        phase = "secure";
        break;
      case FileCall::Read:
      case FileCall::Look:
      case FileCall::Create:
      case FileCall::MakeFolder:
      case FileCall::Unlink:
        continue;
    }
    if (phase != last) order += (order.empty() ? "" : " ") + phase;
    last = phase;
  }
  return order;
}

// One sector's write, or a truncation, that reached the page cache but
// maybe not the disk: a write of several sectors may reach it in part.
struct Pending {
  std::string name;
  std::size_t call;  // the number of the call it is part of
  FileCall::Kind kind;
  std::uint64_t at;
  Bytes bytes;         // a write's
  std::uint64_t size;  // a truncation's
};

void Apply(Bytes& file, const Pending& p) {
  if (p.kind == FileCall::Truncate) {
    file.resize(p.size);
    return;
  }
  if (file.size() < p.at + p.bytes.size()) file.resize(p.at + p.bytes.size());
  std::copy(p.bytes.begin(), p.bytes.end(), file.begin() + static_cast<long>(p.at));
}

// `call` as the sectors it writes (or the truncation it is).
std::vector<Pending> Sectors(const std::string& name, std::size_t number, const FileCall& call) {
  if (call.kind == FileCall::Truncate) return {{name, number, call.kind, 0, {}, call.size}};
  std::vector<Pending> sectors;
  for (std::uint64_t at = call.at; at < call.at + call.bytes.size();) {
    const std::uint64_t end = std::min<std::uint64_t>(
        (at / hive::kSectorSize + 1) * hive::kSectorSize, call.at + call.bytes.size());
    const auto from = call.bytes.begin() + static_cast<long>(at - call.at);
    sectors.push_back(
        {name, number, call.kind, at, Bytes(from, from + static_cast<long>(end - at)), 0});
    at = end;
  }
  return sectors;
}

// The disk as a power cut after the first `count` calls leaves it: what
// was flushed, and of what was not, the writes `kept` says (one bit each,
// in order; one more for the name of a log made by the commit while its
// folder was not flushed).
class PowerCut {
 public:
  PowerCut(const Files& before, const std::vector<FileCall>& calls, std::size_t count,
           const std::map<ino_t, std::string>& names, ino_t folder)
      : disk_(before) {
    for (const auto& [name, bytes] : before) {
      if (!bytes) made_.insert(name);
    }
    for (std::size_t i = 0; i < count; ++i) {
      const FileCall& call = calls[i];
      if (call.kind != FileCall::Write && call.kind != FileCall::Truncate &&
          call.kind != FileCall::Flush) {
        continue;
      }
      if (call.file == folder) {
        named_ = true;
        continue;
      }
      const std::string& name = names.at(call.file);
      if (call.kind != FileCall::Flush) {
        for (Pending& sector : Sectors(name, i, call)) pending_.push_back(std::move(sector));
        continue;
      }
      Bytes& file = disk_[name] ? *disk_[name] : disk_[name].emplace();
      std::vector<Pending> rest;
      for (const Pending& p : pending_) {
        if (p.name == name) {
          Apply(file, p);
        } else {
          rest.push_back(p);
        }
      }
      pending_ = rest;
    }
  }

  // What may survive: one choice per pending sector or truncation, and
  // one more for the name of a log the commit made, while its folder was
  // not flushed.
  std::size_t Choices() const { return pending_.size() + 1; }

  // The choices that keep or lose the calls in `calls` (a bit per call
  // still pending, in order) whole.
  std::vector<bool> WholeCalls(std::uint64_t calls) const {
    std::vector<bool> kept(Choices(), (calls >> PendingCalls() & 1) != 0);
    std::size_t group = 0;
    for (std::size_t i = 0; i < pending_.size(); ++i) {
      if (i > 0 && pending_[i].call != pending_[i - 1].call) ++group;
      kept[i] = (calls >> group & 1) != 0;
    }
    return kept;
  }
  std::size_t PendingCalls() const {
    std::set<std::size_t> calls;
    for (const Pending& p : pending_) calls.insert(p.call);
    return calls.size();
  }

  Files After(const std::vector<bool>& kept) const {
    Files files = disk_;
    for (std::size_t i = 0; i < pending_.size(); ++i) {
      if (!kept[i]) continue;
      auto& file = files[pending_[i].name];
      Apply(file ? *file : file.emplace(), pending_[i]);
    }
    if (!named_ && !kept.back()) {
      for (const std::string& name : made_) files[name].reset();
    }
    return files;
  }

 private:
  Files disk_;
  std::set<std::string> made_;  // files the commit made
  bool named_ = false;          // the folder was flushed since
  std::vector<Pending> pending_;
};

// The hive bins data as the engine reads the folder (recovering it in
// memory when dirty); nullopt when it refuses.
std::optional<Bytes> EngineReading(const std::string& folder) {
  hive::HiveError error;
  const hive::Fd folder_fd(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const auto file = hive::HiveFile::Open(folder_fd.get(), "SYSTEM", /*read_only=*/true, &error);
  if (!file) return std::nullopt;
  const auto bytes = file->hive().Bytes();
  return Bytes(bytes.begin() + hive::kBaseBlockSize,
               bytes.begin() + hive::kBaseBlockSize + file->hive().BinsSize());
}

// The files' own bytes recovered from the logs beside them, and their
// bins data.
std::optional<Bytes> RecoveredFile(const Files& files) {
  Bytes bytes = *files.at("SYSTEM");
  const hive::Logs logs{files.at("SYSTEM.LOG"), files.at("SYSTEM.LOG1"), files.at("SYSTEM.LOG2")};
  if (hive::Recover(bytes, logs).state == hive::HiveState::Unrecoverable) return std::nullopt;
  return bytes;
}

Bytes BinsOf(const Bytes& file) {
  return Bytes(file.begin() + hive::kBaseBlockSize,
               file.begin() + hive::kBaseBlockSize + hive::Load32(&file[hive::kBinsSizeOffset]));
}

struct OrderCase {
  const char* name;
  // Leaves the folder as the commit finds it.
  void (*prepare)(const std::string& folder);
  // The change committed.
  bool (*change)(const std::string& folder);
  const char* order;
};

void NewHive(const std::string& folder) {
  hive_test::HiveBuilder hive(folder + "/SYSTEM");
  hive.PutString("Drv", "DriverDesc", "Camera");
  for (int i = 0; i < 3; ++i) hive.PutString("Other" + std::to_string(i), "Filler", "x");
  hive.Save();
}

const OrderCase kOrderCases[] = {
    {"clean hive, no log yet", NewHive, [](const std::string& f) { return SetFlag(f); },
     "folder-flush log-write log-flush check dirty hive-flush pages hive-flush clean hive-flush"},
    {"clean hive, its log there",
     [](const std::string& f) {
       NewHive(f);
       ASSERT_TRUE(SetFlag(f, "Earlier"));
     },
     [](const std::string& f) { return SetFlag(f); },
     "log-write log-flush check dirty hive-flush pages hive-flush clean hive-flush"},
    {"hive that grows by a bin", NewHive,
     [](const std::string& f) { return SetFlag(f, "UvcFlags", true); },
     "reserve folder-flush log-write log-flush check dirty hive-flush pages hive-flush clean "
     "hive-flush"},
    {"dirty hive, settled first",
     [](const std::string& f) {
       NewHive(f);
       hive_test::StopCommit stop(hive::CommitStep::MarkClean);
       ASSERT_FALSE(SetFlag(f, "Earlier"));
       stop.End();
     },
     [](const std::string& f) { return SetFlag(f); },
     "check pages hive-flush clean hive-flush log-write log-flush dirty hive-flush pages "
     "hive-flush clean hive-flush"},
};

TEST(CommitOrder, WritesAndFlushesReachTheFilesInTheOrderCrashSafetyNeeds) {
  for (const OrderCase& c : kOrderCases) {
    SCOPED_TRACE(c.name);
    hive_test::TempFolder folder;
    c.prepare(folder.path());
    hive_test::RecordingCalls calls;
    ASSERT_TRUE(c.change(folder.path()));
    struct stat hive {
    }, dir{};
    stat((folder.path() + "/SYSTEM").c_str(), &hive);
    stat(folder.path().c_str(), &dir);
    EXPECT_EQ(Order(calls.calls, hive.st_ino, dir.st_ino), c.order);
    // From the final check to the first write of the hive, the run only
    // looks: no write elsewhere, no flush, nothing that waits.
    auto call = std::find_if(calls.calls.begin(), calls.calls.end(),
                             [](const FileCall& f) { return f.kind == FileCall::FinalCheck; });
    ASSERT_NE(call, calls.calls.end());
    for (++call; call != calls.calls.end() && call->kind != FileCall::Write; ++call) {
      EXPECT_TRUE(call->kind == FileCall::Look || call->kind == FileCall::Read) << call->kind;
    }
    ASSERT_NE(call, calls.calls.end());
    EXPECT_EQ(call->file, hive.st_ino);
  }
}

// A backup asked for is whole on the disk before the commit first writes a
// log or the hive: each copy and the manifest flushed, then the backup
// folder, renamed to its final name, then the folder above that holds that
// name.
TEST(CommitOrder, BackupIsFlushedBeforeTheFirstWriteToALogOrTheHive) {
  hive_test::TempFolder folder;
  NewHive(folder.path());
  ASSERT_TRUE(SetFlag(folder.path(), "Earlier"));
  std::string backup;
  hive_test::RecordingCalls calls;
  {
    hive::HiveStore store(folder.path(), {.before_first_write = [&](const hive::BeforeWrite& at) {
                            return MakeBackup(at, &backup);
                          }});
    KeyHandle key = 0;
    ASSERT_EQ(store.OpenKey("SYSTEM\\Drv", kWrite, &key), 0);
    store.SetValue(key, "UvcFlags", registry::RegDword, kSixteen, 4);
    ASSERT_EQ(store.CloseKey(key), 0) << hive::Describe(store.WriteFailure());
  }
  ASSERT_FALSE(backup.empty());
  struct stat hive {
  }, dir{}, kept{};
  stat((folder.path() + "/SYSTEM").c_str(), &hive);
  stat(folder.path().c_str(), &dir);
  const std::string kept_path = folder.path() + "/" + backup;
  stat(kept_path.c_str(), &kept);
  std::set<ino_t> copies;
  for (const char* name : {"SYSTEM", "SYSTEM.LOG1", kManifestName}) {
    struct stat copy {};
    if (stat((kept_path + "/" + name).c_str(), &copy) == 0) copies.insert(copy.st_ino);
  }
  ASSERT_EQ(copies.size(), 3u);
  EXPECT_EQ(Order(calls.calls, hive.st_ino, dir.st_ino, copies, kept.st_ino),
            "backup-write backup-flush backup-write backup-flush backup-write backup-flush "
            "backup-folder-flush rename folder-flush log-write log-flush check dirty hive-flush "
            "pages hive-flush clean hive-flush");
}

TEST(CommitOrder, PowerCutAfterAnyCallLeavesTheOldHiveOrTheNew) {
  std::mt19937_64 random(1234);
  for (const OrderCase& c : kOrderCases) {
    SCOPED_TRACE(c.name);
    hive_test::TempFolder folder;
    c.prepare(folder.path());
    const Files before = hive_test::ReadHiveFiles(folder.path());
    const std::optional<Bytes> old_bins = EngineReading(folder.path());
    ASSERT_TRUE(old_bins);
    std::vector<FileCall> recorded;
    {
      hive_test::RecordingCalls calls;
      ASSERT_TRUE(c.change(folder.path()));
      recorded = calls.calls;
    }
    const Files after = hive_test::ReadHiveFiles(folder.path());
    const Bytes new_bins = BinsOf(*after.at("SYSTEM"));
    ASSERT_NE(*old_bins, new_bins);
    hive_test::TempFolder scratch;
    const std::string dumped = scratch.path() + "/dumped";
    hive_test::WriteFileBytes(dumped, *after.at("SYSTEM"));
    const hive_test::HiveDump new_dump = hive_test::DumpHive(dumped);
    WriteFolder(scratch.path(), before);
    const std::optional<Bytes> old_file = RecoveredFile(before);
    ASSERT_TRUE(old_file);
    hive_test::WriteFileBytes(dumped, *old_file);
    const hive_test::HiveDump old_dump = hive_test::DumpHive(dumped);

    std::map<ino_t, std::string> names;
    for (const char* name : hive_test::kHiveFileNames) {
      struct stat st {};
      if (stat((folder.path() + "/" + name).c_str(), &st) == 0) names[st.st_ino] = name;
    }
    struct stat dir {};
    stat(folder.path().c_str(), &dir);

    std::set<std::size_t> seen;
    int old_states = 0;
    int new_states = 0;
    for (std::size_t count = 0; count <= recorded.size(); ++count) {
      if (count > 0 && (recorded[count - 1].kind == FileCall::Read ||
                        recorded[count - 1].kind == FileCall::Look)) {
        continue;
      }
      const PowerCut cut(before, recorded, count, names, dir.st_ino);
      // Every choice of whole calls lost or kept (and the new log's name),
      // then calls torn at random, sector by sector.
      std::vector<std::vector<bool>> choices;
      const std::size_t calls_pending = std::min<std::size_t>(cut.PendingCalls() + 1, 8);
      for (std::uint64_t kept = 0; kept < (std::uint64_t{1} << calls_pending); ++kept) {
        choices.push_back(cut.WholeCalls(kept));
      }
      for (int i = 0; i < 24 && cut.Choices() > calls_pending; ++i) {
        std::vector<bool> torn(cut.Choices());
        for (std::size_t bit = 0; bit < torn.size(); ++bit) torn[bit] = (random() & 1) != 0;
        choices.push_back(torn);
      }
      for (const std::vector<bool>& kept : choices) {
        const Files files = cut.After(kept);
        std::string key;
        for (const auto& [name, bytes] : files) {
          key += name + (bytes ? std::string(bytes->begin(), bytes->end()) : "-") + "|";
        }
        if (!seen.insert(std::hash<std::string>{}(key)).second) continue;
        std::string survivors;
        for (const bool bit : kept) survivors += bit ? '1' : '0';
        SCOPED_TRACE("cut after call " + std::to_string(count) + ", unflushed kept " + survivors);
        WriteFolder(scratch.path(), files);
        const std::optional<Bytes> engine = EngineReading(scratch.path());
        ASSERT_TRUE(engine) << "the engine refuses the files";
        EXPECT_TRUE(*engine == *old_bins || *engine == new_bins);
        (*engine == *old_bins ? old_states : new_states) += 1;
        const std::optional<Bytes> recovered = RecoveredFile(files);
        ASSERT_TRUE(recovered);
        EXPECT_TRUE(BinsOf(*recovered) == *old_bins || BinsOf(*recovered) == new_bins);
        hive_test::WriteFileBytes(dumped, *recovered);
        const hive_test::HiveDump dump = hive_test::DumpHive(dumped);
        EXPECT_TRUE(dump == old_dump || dump == new_dump) << hive_test::ToText(dump);
      }
    }
    // Cuts early and late: both ends were reached.
    EXPECT_GT(old_states, 0);
    EXPECT_GT(new_states, 0);
  }
}

}  // namespace
