#pragma once

// A registry held in memory, with the semantics of the Windows registry that
// the program depends on: names matched without regard to case, subkeys
// enumerated in the system's order (upper-cased names, byte order), typed
// values returned as stored, and no key ever created by an open. For tests
// it records every call and counts open handles, and it can be told to
// refuse chosen operations.
//
// It is meant to make buffer faults show. A read that fails (a name or a
// value) fills the whole buffer, as large as the caller said it was, where
// Windows leaves the contents undefined: kFailedReadText, then
// kFailedReadFill up to the end, with no NUL. A caller that uses such a
// buffer all the same selects that name as a device of the vendor and opens
// paths holding kFailedReadFill; one that passed a size larger than its
// buffer gets memory beyond it overwritten (which the sanitizer build
// reports). The size passed is recorded with each call.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry/store.h"

namespace registry {

using Bytes = std::vector<std::uint8_t>;

struct StoredValue {
  std::uint32_t type = RegNone;
  Bytes data;
  friend bool operator==(const StoredValue&, const StoredValue&) = default;
};

enum class Operation { Open, QuerySubkeyCount, EnumKeyName, QueryValue, SetValue, Close };

// A device key name the program selects; then the fill byte, which is no
// letter (upper-casing keeps it) and in no name a test stores.
inline constexpr char kFailedReadText[] = "VID_04F2&FAILED_READ";
inline constexpr char kFailedReadFill = '\xA5';

// One call as the store saw it. `path` is the path opened, or for calls on a
// handle the full path the handle was opened with.
struct RecordedCall {
  Operation operation;
  std::string path{};
  std::uint32_t access = 0;  // Open
  std::uint32_t index = 0;   // EnumKeyName
  std::string value_name{};  // QueryValue, SetValue
  std::uint32_t size = 0;    // EnumKeyName, QueryValue (on entry), SetValue: the size passed
  std::uint32_t type = 0;    // SetValue
  bool type_asked = false;   // QueryValue: whether the caller asked for the type
  Bytes data{};              // SetValue
  Status result = ErrorSuccess;
};

class MemoryStore final : public Store {
 public:
  MemoryStore();
  ~MemoryStore() override;

  // Building. Paths are below HKEY_LOCAL_MACHINE; missing parents are made.
  void AddKey(std::string_view path);
  void PutValue(std::string_view path, std::string_view name, std::uint32_t type, Bytes data);
  // A REG_SZ holding `text` and its terminating NUL.
  void PutString(std::string_view path, std::string_view name, std::string_view text);
  void PutDword(std::string_view path, std::string_view name, std::uint32_t number);

  // Faults. An open of `path` asking for any right in `rights` is refused
  // with ErrorAccessDenied.
  void DenyRights(std::string_view path, std::uint32_t rights);
  void FailSubkeyCount(std::string_view path);
  void FailEnumIndex(std::string_view path, std::uint32_t index);
  void FailSetValue(std::string_view path);

  // Looking.
  bool HasKey(std::string_view path) const;
  std::optional<StoredValue> GetValue(std::string_view path, std::string_view name) const;
  // Every key and value, one per line, in enumeration order: a snapshot to
  // compare before and after a run.
  std::string Dump() const;
  std::size_t KeyCount() const;
  const std::vector<RecordedCall>& Calls() const { return calls_; }
  // Forgets the calls recorded and the most keys open at once, as before a
  // new run on the same store.
  void ClearCalls() {
    calls_.clear();
    most_open_ = handles_.size();
  }
  std::size_t OpenHandles() const { return handles_.size(); }
  std::size_t MostOpenHandles() const { return most_open_; }

  // Store.
  Status OpenKey(const char* path, std::uint32_t access, KeyHandle* key) override;
  Status QuerySubkeyCount(KeyHandle key, std::uint32_t* count) override;
  Status EnumKeyName(KeyHandle key, std::uint32_t index, char* name, std::uint32_t size) override;
  Status QueryValue(KeyHandle key, const char* name, std::uint8_t* data, std::uint32_t* size,
                    std::uint32_t* type) override;
  Status SetValue(KeyHandle key, const char* name, std::uint32_t type, const std::uint8_t* data,
                  std::uint32_t size) override;
  Status CloseKey(KeyHandle key) override;

  struct Node;

 private:
  struct OpenKeyEntry {
    Node* node;
    std::string path{};
    std::uint32_t access;
  };

  Node* Find(std::string_view path) const;
  Node& Make(std::string_view path);
  const OpenKeyEntry* Lookup(KeyHandle key) const;
  Status Record(RecordedCall call);

  std::unique_ptr<Node> root_;
  std::map<KeyHandle, OpenKeyEntry> handles_;
  KeyHandle next_handle_ = 0x100;
  std::size_t most_open_ = 0;
  std::vector<RecordedCall> calls_;
};

}  // namespace registry
