#pragma once

// The registry of a Windows installation that is not running, read from and
// written to its hive files: the folder that holds the hives of
// HKEY_LOCAL_MACHINE (Windows\System32\config) stands for that key, and the
// first name of a key path names the hive file ("SYSTEM").
//
// It behaves as the Windows registry does for the ANSI calls: key and value
// names matched without regard to case, names and string data handed over
// in Windows-1252, subkeys enumerated in the hive's order, rights checked
// per handle, no key ever created by an open.
//
// Writes change the hive in memory; nothing reaches the file until the last
// open key of its hive is closed, and then only the pages that changed, in
// place, through a transaction log (hive_file.h). A run that wants each
// step in its own hands opens the hive with OpenHive, walks it, and saves
// it with CommitHive: closing keys then saves nothing. A hive that is damaged,
// or dirty without logs that recover it, is refused whole: no key of it
// opens.
//
// Running out of memory, in any operation, throws std::bad_alloc out of it:
// the run is to end there. Nothing changed in memory has reached a file
// then, except through a commit, which leaves the old hive or one its log
// completes.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hive/hive.h"
#include "hive/hive_error.h"
#include "hive/hive_file.h"
#include "platform/registry/store.h"

namespace hive {

class HiveStore final : public registry::Store {
 public:
  using KeyHandle = registry::KeyHandle;
  using Status = registry::Status;

  struct Options {
    // Never opens a file for writing, never creates or probes a log, never
    // commits: opens asking for write rights are refused
    // (ErrorAccessDenied). A dirty hive's logs are still read to recover
    // it in memory.
    bool read_only = false;
    // Read only: a hibernated installation's hives are read all the same
    // (Hibernation() then says so) instead of refused.
    bool read_hibernated = false;
    // A dirty hive its logs cannot recover is taken as the file holds it
    // (AcceptedDirty() says why the logs could not serve).
    bool accept_dirty = false;
    // Called before a commit's first write (hive_file.h).
    std::function<HiveError(const BeforeWrite&)> before_first_write = {};
  };

  // The folder open as `folder_fd`, duplicated (the caller keeps its own):
  // every file is found and opened relative to it, and no path is ever
  // opened again. -1: no hives, every open fails.
  HiveStore(int folder_fd, Options options);
  // The folder at `path`, opened here once and then used as above.
  // `path` empty or no folder: no hives, every open fails.
  explicit HiveStore(const std::string& path) : HiveStore(path, Options{}) {}
  HiveStore(const std::string& path, Options options);
  ~HiveStore() override;
  HiveStore(const HiveStore&) = delete;
  HiveStore& operator=(const HiveStore&) = delete;

  Status OpenKey(const char* path, std::uint32_t access, KeyHandle* key) override;
  Status QuerySubkeyCount(KeyHandle key, std::uint32_t* count) override;
  Status EnumKeyName(KeyHandle key, std::uint32_t index, char* name, std::uint32_t size) override;
  Status QueryValue(KeyHandle key, const char* name, std::uint8_t* data, std::uint32_t* size,
                    std::uint32_t* type) override;
  Status SetValue(KeyHandle key, const char* name, std::uint32_t type, const std::uint8_t* data,
                  std::uint32_t size) override;
  // Closing the last key of a hive that was written commits it; a failed
  // commit fails the close with ErrorWriteFault.
  Status CloseKey(KeyHandle key) override;

  // The start of a value, for a report that shows it: its type, its size
  // and the first `most` bytes of its data, all as QueryValue hands them
  // over, and its size in bytes as the hive stores it (string data in
  // UTF-16, twice what is handed over); no more of it is read or copied,
  // however large it is.
  struct ValueStart {
    std::uint32_t type = 0;
    std::size_t size = 0;
    std::size_t stored = 0;
    std::vector<std::uint8_t> data;
  };
  Status QueryValueStart(KeyHandle key, const char* name, std::size_t most, ValueStart* start);

  std::size_t OpenHandles() const { return handles_.size(); }

  // What opening a hive found.
  struct Opened {
    // Why it was refused; fault None when it opened.
    HiveError refusal;
    // With read_hibernated: why the installation may be hibernated
    // (Hibernated, or HibernationFileOdd with what the file is).
    HiveError hibernation;
    // With accept_dirty: the hive was dirty and taken as its file holds
    // it; why its logs could not serve.
    HiveError accepted_dirty;
  };
  // Opens the hive `name` now: the folder's lock, the hive's lock and
  // lease, its load, its recovery from its logs. It stays open, whichever
  // of its keys are opened and closed, until CommitHive: closing its last
  // key then saves nothing. Opening it again answers as the first time.
  Opened OpenHive(std::string_view name);
  // Saves what was written to the hive OpenHive holds, and lets it go with
  // its locks: fault None when it is saved, or nothing needed saving.
  // Keys of it still open are closed first, unsaved. A hive not held
  // open saves nothing (NoHive).
  HiveError CommitHive(std::string_view name);

  // Why the first hive that could not be opened was refused (fault None
  // when none was).
  const HiveError& Refusal() const { return refusal_; }
  // Why the first commit that failed did not save its changes (fault None
  // when every commit succeeded or none was needed).
  const HiveError& WriteFailure() const { return write_failure_; }
  // Why a hive read with read_hibernated belongs to an installation that
  // may be hibernated (Hibernated, or HibernationFileOdd with what the
  // file is); None when it does not.
  const HiveError& Hibernation() const { return hibernation_; }
  // The first hive taken dirty as its file held it (accept_dirty): why its
  // logs could not serve; fault None when none was.
  const HiveError& AcceptedDirty() const { return accepted_dirty_; }

 private:
  class ChildIndex;
  struct Session;
  struct OpenKeyEntry;

  Status Open(const char* path, std::uint32_t access, KeyHandle* key);
  Status EnumName(KeyHandle key, std::uint32_t index, char* name, std::uint32_t size);
  Status Query(KeyHandle key, const char* name, std::uint8_t* data, std::uint32_t* size,
               std::uint32_t* type);
  // The value `name` of `key` for a query whose answer goes where
  // `answer_given` says it may: kNoCell, with *status saying why, when the
  // key is not open for it or has no such value.
  Cell QueriedValue(KeyHandle key, const char* name, bool answer_given, const Hive** hive,
                    Status* status);
  Status Set(KeyHandle key, const char* name, std::uint32_t type, const std::uint8_t* data,
             std::uint32_t size);
  Status Close(KeyHandle key);

  // The hive's session, opened now when it is not open; null, with
  // *status and *refused saying why, when it cannot be.
  Session* SessionFor(std::string_view hive_name, Status* status, HiveError* refused = nullptr);
  OpenKeyEntry* Lookup(KeyHandle key);
  const std::vector<Cell>& Children(OpenKeyEntry& open);

  HiveError no_folder_;  // why there is no folder, when folder_fd_ is -1 (set first)
  int folder_fd_;
  Options options_;
  HiveError refusal_;
  HiveError write_failure_;
  HiveError hibernation_;
  HiveError accepted_dirty_;
  std::map<std::string, std::unique_ptr<Session>> sessions_;  // by upper-cased hive name
  std::map<KeyHandle, std::unique_ptr<OpenKeyEntry>> handles_;
  KeyHandle next_handle_ = 0x100;
};

}  // namespace hive
