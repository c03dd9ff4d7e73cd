#include "platform/registry/hive_store.h"

#include <cstring>
#include <new>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "platform/registry/cp1252_unicode.h"
#include "platform/registry/hive_file.h"
#include "platform/registry/key_path.h"

namespace registry {

namespace {

constexpr Status ErrorOutOfMemory = 14;  // ERROR_OUTOFMEMORY

// The parts of an access mask that the operations need, and every right
// that asks to change something.
constexpr std::uint32_t KeyCreateLink = 0x0020;
constexpr std::uint32_t Delete = 0x00010000;
constexpr std::uint32_t WriteDac = 0x00040000;
constexpr std::uint32_t WriteOwner = 0x00080000;
constexpr std::uint32_t WriteRights =
    KeySetValue | KeyCreateSubKey | KeyCreateLink | Delete | WriteDac | WriteOwner;

// Whether a name stored in the hive (UTF-8) is the Windows-1252 name whose
// upper-case form is `upper`. A stored name with characters Windows-1252
// lacks equals no such name.
bool SameName(const std::string& stored, const std::string& upper) {
  const auto converted = Utf8ToCp1252Exactly(stored);
  return converted && UpperCaseName(*converted) == upper;
}

bool IsStringType(std::uint32_t type) {
  return type == RegSz || type == RegExpandSz || type == RegMultiSz;
}

// A key's subkeys by upper-cased Windows-1252 name. Where two names match
// alike, the first in the hive's order wins, as in a scan of the list.
using ChildIndex = std::unordered_map<std::string, hive_node_h>;

bool IndexChildren(hive_h* hive, hive_node_h node, ChildIndex* index) {
  const auto children = NodeChildren(hive, node);
  if (!children) return false;
  index->reserve(children->size());
  for (const hive_node_h child : *children) {
    const auto stored = NodeName(hive, child);
    if (!stored) return false;
    // A name with characters Windows-1252 lacks equals no name asked for.
    if (const auto converted = Utf8ToCp1252Exactly(*stored))
      index->emplace(UpperCaseName(*converted), child);
  }
  return true;
}

// Runs one operation so that running out of memory is a failed call, as it
// is for the system's own, rather than the end of the process.
template <typename Operation>
Status Guarded(Operation operation) {
  try {
    return operation();
  } catch (const std::bad_alloc&) {
    return ErrorOutOfMemory;
  }
}

// A value written during the session and not yet in the hive.
struct PendingValue {
  std::string upper;      // the name as given, upper-cased, for matching
  std::string name_utf8;  // the name to store when the key lacks one of that name
  std::uint32_t type;
  std::vector<std::uint8_t> data;  // as stored: string data in UTF-16LE
};

// The key's values with the pending writes applied: a value of the same
// name keeps its stored name and place; others are added at the end.
std::vector<HiveValue> Merged(std::vector<HiveValue> values,
                              const std::vector<PendingValue>& pending) {
  for (const PendingValue& write : pending) {
    HiveValue* target = nullptr;
    for (HiveValue& value : values) {
      if (SameName(value.name, write.upper)) {
        target = &value;
        break;
      }
    }
    if (target == nullptr) target = &values.emplace_back(HiveValue{write.name_utf8, 0, {}});
    target->type = write.type;
    target->data = write.data;
  }
  return values;
}

// The bytes RegQueryValueExA hands over for `value`.
std::vector<std::uint8_t> AnsiData(std::uint32_t type, const std::vector<std::uint8_t>& data) {
  return IsStringType(type) ? Utf16leToCp1252(data) : data;
}

}  // namespace

// One hive file in use: open from the first open of one of its keys to the
// close of the last.
struct HiveStore::Session {
  std::unique_ptr<HiveFile> file;
  std::size_t open_keys = 0;
  std::map<hive_node_h, std::vector<PendingValue>> pending;
  // Subkey names of the keys that paths went through, read once per session:
  // the tree does not change while the session lasts (only values are
  // written, and only at its end).
  std::unordered_map<hive_node_h, ChildIndex> child_names;

  // The subkey of `node` named `name` (Windows-1252).
  Status FindChild(hive_node_h node, std::string_view name, hive_node_h* child) {
    auto found = child_names.find(node);
    if (found == child_names.end()) {
      ChildIndex index;
      if (!IndexChildren(file->Hive(), node, &index)) return ErrorBadDatabase;
      found = child_names.emplace(node, std::move(index)).first;
    }
    const auto match = found->second.find(UpperCaseName(name));
    if (match == found->second.end()) return ErrorFileNotFound;
    *child = match->second;
    return ErrorSuccess;
  }

  // Applies the pending writes and commits them: true once they are in the
  // file, or when there were none.
  bool Save() {
    if (pending.empty()) return true;
    hive_h* hive = file->Hive();
    for (const auto& [node, writes] : pending) {
      auto values = ReadValues(hive, node);
      if (!values || !ReplaceValues(hive, node, Merged(std::move(*values), writes))) return false;
    }
    return file->Commit();
  }
};

struct HiveStore::OpenKeyEntry {
  Session* session;
  std::string hive_name;  // upper-cased, the key of `session` in sessions_
  hive_node_h node;
  std::uint32_t access;
  std::optional<std::vector<hive_node_h>> children{};  // read once, on first use
};

HiveStore::HiveStore(std::string folder) : folder_(std::move(folder)) {}

// Keys still open lose their unsaved writes, as a process ended without
// closing them would.
HiveStore::~HiveStore() = default;

HiveStore::Session* HiveStore::SessionFor(std::string_view hive_name, Status* status) {
  const std::string upper = UpperCaseName(hive_name);
  if (const auto found = sessions_.find(upper); found != sessions_.end()) {
    return found->second.get();
  }
  auto file = HiveFile::Open(folder_, hive_name, status);
  if (!file) return nullptr;
  auto session = std::make_unique<Session>();
  session->file = std::move(file);
  return sessions_.emplace(upper, std::move(session)).first->second.get();
}

HiveStore::OpenKeyEntry* HiveStore::Lookup(KeyHandle key) {
  const auto found = handles_.find(key);
  return found == handles_.end() ? nullptr : found->second.get();
}

Status HiveStore::Children(OpenKeyEntry& open, const std::vector<hive_node_h>** children) {
  if (!open.children) {
    open.children = NodeChildren(open.session->file->Hive(), open.node);
    if (!open.children) return ErrorBadDatabase;
  }
  *children = &*open.children;
  return ErrorSuccess;
}

Status HiveStore::OpenKey(const char* path, std::uint32_t access, KeyHandle* key) {
  const Status status = Guarded([&] { return Open(path, access, key); });
  // A hive none of whose keys is open is not kept, nor its lock.
  if (status != ErrorSuccess) {
    std::erase_if(sessions_, [](const auto& entry) { return entry.second->open_keys == 0; });
  }
  return status;
}

Status HiveStore::Open(const char* path, std::uint32_t access, KeyHandle* key) {
  if (path == nullptr || key == nullptr) return ErrorInvalidParameter;
  std::vector<std::string_view> names;
  if (const Status split = SplitKeyPath(path, &names); split != ErrorSuccess) return split;
  // HKEY_LOCAL_MACHINE itself is the folder, not a key of any hive.
  if (names.empty()) return ErrorFileNotFound;

  Status status = ErrorSuccess;
  Session* session = SessionFor(names.front(), &status);
  if (session == nullptr) return status;
  hive_node_h node = session->file->Root();
  for (std::size_t i = 1; i < names.size() && status == ErrorSuccess; ++i) {
    status = session->FindChild(node, names[i], &node);
  }
  if (status == ErrorSuccess && (access & WriteRights) != 0 && !session->file->Writable()) {
    status = ErrorAccessDenied;
  }
  if (status != ErrorSuccess) return status;
  auto entry = std::make_unique<OpenKeyEntry>(
      OpenKeyEntry{session, UpperCaseName(names.front()), node, access});
  handles_.emplace(next_handle_, std::move(entry));
  ++session->open_keys;
  *key = next_handle_++;
  return ErrorSuccess;
}

Status HiveStore::QuerySubkeyCount(KeyHandle key, std::uint32_t* count) {
  return Guarded([&] {
    OpenKeyEntry* open = Lookup(key);
    if (open == nullptr) return ErrorInvalidHandle;
    if ((open->access & KeyQueryValue) == 0) return ErrorAccessDenied;
    if (count == nullptr) return ErrorInvalidParameter;
    const std::vector<hive_node_h>* children = nullptr;
    if (const Status status = Children(*open, &children); status != ErrorSuccess) return status;
    *count = static_cast<std::uint32_t>(children->size());
    return ErrorSuccess;
  });
}

Status HiveStore::EnumKeyName(KeyHandle key, std::uint32_t index, char* name, std::uint32_t size) {
  return Guarded([&] { return EnumName(key, index, name, size); });
}

Status HiveStore::EnumName(KeyHandle key, std::uint32_t index, char* name, std::uint32_t size) {
  OpenKeyEntry* open = Lookup(key);
  if (open == nullptr) return ErrorInvalidHandle;
  if ((open->access & KeyEnumerateSubKeys) == 0) return ErrorAccessDenied;
  if (name == nullptr) return ErrorInvalidParameter;
  const std::vector<hive_node_h>* children = nullptr;
  if (const Status status = Children(*open, &children); status != ErrorSuccess) return status;
  if (index >= children->size()) return ErrorNoMoreItems;
  const auto stored = NodeName(open->session->file->Hive(), (*children)[index]);
  const auto converted = stored ? Utf8ToCp1252(*stored) : std::nullopt;
  if (!converted) return ErrorBadDatabase;
  if (converted->size() + 1 > size) return ErrorMoreData;
  std::memcpy(name, converted->c_str(), converted->size() + 1);
  return ErrorSuccess;
}

Status HiveStore::QueryValue(KeyHandle key, const char* name, std::uint8_t* data,
                             std::uint32_t* size) {
  return Guarded([&] { return Query(key, name, data, size); });
}

Status HiveStore::Query(KeyHandle key, const char* name, std::uint8_t* data, std::uint32_t* size) {
  OpenKeyEntry* open = Lookup(key);
  if (open == nullptr) return ErrorInvalidHandle;
  if ((open->access & KeyQueryValue) == 0) return ErrorAccessDenied;
  if (size == nullptr) return ErrorInvalidParameter;
  // What the hive holds, with this session's writes over it.
  const auto stored = ReadValues(open->session->file->Hive(), open->node);
  if (!stored) return ErrorBadDatabase;
  const auto pending = open->session->pending.find(open->node);
  const std::vector<HiveValue> values =
      pending == open->session->pending.end() ? *stored : Merged(*stored, pending->second);

  const std::string upper = UpperCaseName(name ? name : "");
  for (const HiveValue& value : values) {
    if (!SameName(value.name, upper)) continue;
    const std::vector<std::uint8_t> bytes = AnsiData(value.type, value.data);
    if (data != nullptr && bytes.size() > *size) {
      *size = static_cast<std::uint32_t>(bytes.size());
      return ErrorMoreData;
    }
    if (data != nullptr && !bytes.empty()) std::memcpy(data, bytes.data(), bytes.size());
    *size = static_cast<std::uint32_t>(bytes.size());
    return ErrorSuccess;
  }
  return ErrorFileNotFound;
}

Status HiveStore::SetValue(KeyHandle key, const char* name, std::uint32_t type,
                           const std::uint8_t* data, std::uint32_t size) {
  return Guarded([&] { return Set(key, name, type, data, size); });
}

Status HiveStore::Set(KeyHandle key, const char* name, std::uint32_t type, const std::uint8_t* data,
                      std::uint32_t size) {
  OpenKeyEntry* open = Lookup(key);
  if (open == nullptr) return ErrorInvalidHandle;
  if ((open->access & KeySetValue) == 0) return ErrorAccessDenied;
  const std::string given = name ? name : "";
  const std::vector<std::uint8_t> bytes(data, data + (data ? size : 0));
  PendingValue write{UpperCaseName(given), Cp1252ToUtf8(given), type,
                     IsStringType(type) ? Cp1252ToUtf16le(bytes) : bytes};

  // Refused now, not at the commit, when the key could not be rewritten.
  auto values = ReadValues(open->session->file->Hive(), open->node);
  if (!values) return ErrorBadDatabase;
  auto& pending = open->session->pending;
  std::vector<PendingValue> writes;
  if (const auto found = pending.find(open->node); found != pending.end()) writes = found->second;
  bool replaced = false;
  for (PendingValue& earlier : writes) {
    if (earlier.upper == write.upper) {
      earlier = write;
      replaced = true;
    }
  }
  if (!replaced) writes.push_back(std::move(write));
  if (!CanRewrite(Merged(std::move(*values), writes))) return ErrorWriteFault;
  pending[open->node] = std::move(writes);
  return ErrorSuccess;
}

Status HiveStore::CloseKey(KeyHandle key) {
  return Guarded([&] { return Close(key); });
}

Status HiveStore::Close(KeyHandle key) {
  OpenKeyEntry* open = Lookup(key);
  if (open == nullptr) return ErrorInvalidHandle;
  Session* session = open->session;
  const std::string hive_name = open->hive_name;
  handles_.erase(key);
  if (--session->open_keys > 0) return ErrorSuccess;

  // The last key of the hive: its writes go to the file now, or never. The
  // session ends either way, releasing the file and its lock.
  const auto found = sessions_.find(hive_name);
  const std::unique_ptr<Session> ending = std::move(found->second);
  sessions_.erase(found);
  return ending->Save() ? ErrorSuccess : ErrorWriteFault;
}

}  // namespace registry
