// Fuzz target: the offline tool's store over arbitrary bytes as the SYSTEM
// hive. Every input must end in a clean refusal or a correct run: exit
// status -1 or 0, every key closed, never more than four open, no file left
// beside the hive but its log, and the hive file either exactly as it was
// (refused, or nothing written) or the same hive with only "UvcFlags" set
// to the REG_DWORD 16 in the driver keys the run wrote, as libhivex reads
// it. The base block's checksum is made right before the run (most
// mutations would otherwise end at it), so the inputs reach the check of
// the hive's structure.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "hive/file_calls.h"
#include "hive/hive_store.h"
#include "platform/registry/store.h"
#include "setting/usb_scan.h"
#include "tests/offline/support/empty_hive.h"
#include "tests/offline/support/hive_builder.h"
#include "tests/offline/support/temp_folder.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

const Bytes kSixteen = {0x10, 0x00, 0x00, 0x00};
constexpr std::string_view kHivePrefix = "SYSTEM\\";
constexpr std::string_view kClassKey = "ControlSet001\\Control\\Class\\";

std::vector<std::string> failures;

void Fail(std::string message) {
  failures.push_back(std::move(message));
}

// Passes every call to the hive store and keeps what the run did with it.
class Recorder final : public registry::Store {
 public:
  explicit Recorder(registry::Store& inner) : inner_(inner) {}

  registry::Status OpenKey(const char* path, std::uint32_t access,
                           registry::KeyHandle* key) override {
    if (access != registry::KeyRead &&
        access != (registry::KeySetValue | registry::KeyCreateSubKey)) {
      Fail("opened " + std::string(path) + " with access " + std::to_string(access));
    }
    const registry::Status status = inner_.OpenKey(path, access, key);
    if (status == 0) {
      open_[*key] = path;
      most_open_ = std::max(most_open_, open_.size());
    }
    return status;
  }
  registry::Status QuerySubkeyCount(registry::KeyHandle key, std::uint32_t* count) override {
    Known(key);
    return inner_.QuerySubkeyCount(key, count);
  }
  registry::Status EnumKeyName(registry::KeyHandle key, std::uint32_t index, char* name,
                               std::uint32_t size) override {
    Known(key);
    return inner_.EnumKeyName(key, index, name, size);
  }
  registry::Status QueryValue(registry::KeyHandle key, const char* name, std::uint8_t* data,
                              std::uint32_t* size, std::uint32_t* type) override {
    Known(key);
    return inner_.QueryValue(key, name, data, size, type);
  }
  registry::Status SetValue(registry::KeyHandle key, const char* name, std::uint32_t type,
                            const std::uint8_t* data, std::uint32_t size) override {
    Known(key);
    const registry::Status status = inner_.SetValue(key, name, type, data, size);
    if (status == 0) written_.push_back(open_[key]);
    return status;
  }
  registry::Status CloseKey(registry::KeyHandle key) override {
    Known(key);
    const registry::Status status = inner_.CloseKey(key);
    if (status != 0) close_failed_ = true;  // a commit that failed: nothing may have landed
    open_.erase(key);
    return status;
  }

  std::size_t OpenKeys() const { return open_.size(); }
  std::size_t MostOpen() const { return most_open_; }
  bool CloseFailed() const { return close_failed_; }
  // Paths of the keys written successfully, as opened.
  const std::vector<std::string>& Written() const { return written_; }

 private:
  void Known(registry::KeyHandle key) {
    if (open_.count(key) == 0) Fail("a call on a handle that is not open");
  }

  registry::Store& inner_;
  std::map<registry::KeyHandle, std::string> open_;
  std::size_t most_open_ = 0;
  bool close_failed_ = false;
  std::vector<std::string> written_;
};

// The system's calls but for the flushes: the hives live in a tmpfs, or
// somewhere no power cut is replayed, and a flush proves nothing here that
// the commit tests do not; it only costs each run that writes. Nothing
// else holds a lock or lease on these files, so no wait is ever needed.
class NoFlushCalls final : public hive::FileCalls {
 public:
  int Fdatasync(int) override { return 0; }
  int Fsync(int) override { return 0; }
  void Pause(int) override {}
};

bool SameAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The values of a key after the run set UvcFlags in it: a value of that
// name keeps its name and place, else it is added last.
std::vector<hive_test::DumpedValue> WithFlags(std::vector<hive_test::DumpedValue> values) {
  for (hive_test::DumpedValue& value : values) {
    if (SameAscii(value.name, "UvcFlags")) {
      value.type = 4;
      value.data = kSixteen;
      return values;
    }
  }
  values.push_back({"UvcFlags", 4, kSixteen});
  return values;
}

bool Ascii(std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// The hive after a run that wrote: the same keys in the same order, each
// with its values unchanged or with only UvcFlags set, the changed ones all
// below the class key and no more of them than keys written; and every key
// written (where its name is plain ASCII, so the dump's UTF-8 names it
// alike) holds the flag.
void CheckWrittenHive(const std::string& before_path, const std::string& after_path,
                      const std::vector<std::string>& written) {
  hive_test::HiveDump before;
  try {
    before = hive_test::DumpHive(before_path);
  } catch (const std::exception&) {
    // libhivex, the independent reader, cannot read every hive the engine
    // accepts (a UTF-16 name it cannot convert, say): nothing to compare
    // the written hive with.
    return;
  }
  const hive_test::HiveDump after = hive_test::DumpHive(after_path);
  if (after.size() != before.size()) return Fail("the written hive has other keys");
  std::size_t changed = 0;
  for (std::size_t i = 0; i < before.size(); ++i) {
    if (after[i].path != before[i].path) return Fail("key " + after[i].path + " moved");
    if (after[i].values == before[i].values) continue;
    ++changed;
    if (after[i].values != WithFlags(before[i].values)) Fail("values of " + after[i].path);
    if (!SameAscii(after[i].path.substr(0, kClassKey.size()), kClassKey)) {
      Fail("wrote outside the class key: " + after[i].path);
    }
  }
  std::set<std::string> distinct;
  for (std::string path : written) {
    for (char& c : path) c = c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c;
    distinct.insert(path);
  }
  if (changed > distinct.size()) Fail("more keys changed than written");
  for (std::string path : written) {
    if (!Ascii(path) || !SameAscii(path.substr(0, kHivePrefix.size()), kHivePrefix)) continue;
    path.erase(0, kHivePrefix.size());
    if (!path.empty() && path.back() == '\\') path.pop_back();
    const auto flags = hive_test::HiveValue(after_path, path, "UvcFlags");
    if (!flags || flags->type != 4 || flags->data != kSixteen) Fail("no flag in " + path);
  }
}

void RunOnce(const std::string& folder, const std::string& copy_path, Bytes input) {
  const std::string hive_path = folder + "/SYSTEM";
  if (input.size() >= hive_test::kBaseBlockSize) hive_test::SealBaseBlock(&input);
  hive_test::WriteFileBytes(hive_path, input);
  std::remove((folder + "/SYSTEM.LOG1").c_str());
  hive::HiveStore store(folder);
  Recorder run(store);
  int status = 0;
  { status = ScanUsbDevices(run); }
  if (store.OpenHandles() != 0) Fail("the store holds open keys");
  if (run.OpenKeys() != 0) Fail(std::to_string(run.OpenKeys()) + " keys left open");
  if (run.MostOpen() > 4) Fail(std::to_string(run.MostOpen()) + " keys open at once");
  if (status != 0 && status != -1) Fail("exit status " + std::to_string(status));
  if (status == -1 && !run.Written().empty()) Fail("wrote, then failed the run");

  const Bytes after = hive_test::ReadFileBytes(hive_path);
  if (run.Written().empty() || run.CloseFailed()) {
    if (after != input) Fail("the hive changed although nothing was written");
  } else if (after != input) {
    hive_test::WriteFileBytes(copy_path, input);
    CheckWrittenHive(copy_path, hive_path, run.Written());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // One folder for the hive and one for a copy, kept for the whole process.
  static hive_test::TempFolder hives;
  static hive_test::TempFolder copies;
  static NoFlushCalls calls;
  static hive::FileCalls* const system_calls = hive::SetFileCallsForTesting(&calls);
  (void)system_calls;
  failures.clear();
  try {
    RunOnce(hives.path(), copies.path() + "/SYSTEM", Bytes(data, data + size));
  } catch (const std::exception& error) {
    Fail(std::string("exception: ") + error.what());
  }
  const std::vector<std::string> left = hives.Entries();
  if (left != std::vector<std::string>{"SYSTEM"} &&
      left != std::vector<std::string>{"SYSTEM", "SYSTEM.LOG1"}) {
    Fail("files left beside the hive");
  }
  if (failures.empty()) return 0;
  for (const std::string& failure : failures) std::fprintf(stderr, "%s\n", failure.c_str());
  std::abort();
}
