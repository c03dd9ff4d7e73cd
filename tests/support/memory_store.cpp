/*
 * Keeps registry keys in memory as a tree of Nodes and answers handle-based calls against it,
 * recording every call with its arguments and result. Keys match without regard to case through a
 * CP-1252 upper-case table and are kept sorted by their upper-cased names, which fixes the order
 * EnumKeyName returns them in. Values keep the order they were first put. Tests build the tree
 * with AddKey, the Put methods and the Deny and Fail methods, which all create missing keys, then
 * read it with HasKey, GetValue, Dump and KeyCount. OpenKey maps numbered handles to nodes, and
 * later calls fail with ErrorInvalidHandle on any handle it did not give or that was closed.
 */
#include "tests/support/memory_store.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "platform/registry/key_path.h"
#include "platform/text/upper_case.h"

namespace registry {

struct MemoryStore::Node {
  std::string name;
  std::string upper;  // what the system compares and sorts by
  std::vector<std::unique_ptr<Node>> children;
  std::vector<std::pair<std::string, StoredValue>> values;
  // OpenKey refuses a request that asks for any right in this set.
  std::uint32_t denied_rights = 0;
  // Makes QuerySubkeyCount fail with ErrorAccessDenied.
  bool fail_subkey_count = false;
  // EnumKeyName indexes that fail with ErrorAccessDenied.
  std::set<std::uint32_t> fail_enum_indexes;
  // Makes SetValue fail with ErrorWriteFault.
  bool fail_set_value = false;
};

namespace {

using Node = MemoryStore::Node;

// The system's upper case of every byte, looked up rather than worked out:
// the fuzz targets look names up on every call of every run.
const std::array<char, 256> kUpper = [] {
  // The table is built once, during static initialisation.
  std::array<char, 256> upper{};
  for (std::size_t c = 0; c < upper.size(); ++c) {
    upper[c] = text::UpperCaseCp1252(static_cast<char>(c));
  }
  return upper;
}();

char Upper(char c) {
  return kUpper[static_cast<unsigned char>(c)];
}

// Whether `name` upper-cases to `upper`. Upper-casing keeps the length, so
// most names differ at their size or first bytes, and nothing is made for a
// lookup.
bool UpperCasesTo(std::string_view name, std::string_view upper) {
  if (name.size() != upper.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (Upper(name[i]) != upper[i]) return false;
  }
  return true;
}

// Both sides are upper-cased here because value names keep no stored upper form, unlike key names.
bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Upper(a[i]) != Upper(b[i])) return false;
  }
  return true;
}

// A linear scan that returns the first child whose upper-cased name matches.
Node* Child(const Node& parent, std::string_view name) {
  for (const auto& child : parent.children) {
    if (UpperCasesTo(name, child->upper)) return child.get();
  }
  return nullptr;
}

StoredValue* FindValue(Node& node, std::string_view name) {
  for (auto& [stored_name, value] : node.values) {
    if (SameName(stored_name, name)) return &value;
  }
  return nullptr;
}

// Used by the setup methods, so a malformed path in a test throws. Find returns null instead.
std::vector<std::string_view> SplitOrThrow(std::string_view path) {
  std::vector<std::string_view> names;
  if (SplitKeyPath(path, &names) != ErrorSuccess) {
    throw std::invalid_argument("bad key path: " + std::string(path));
  }
  return names;
}

void DumpNode(const Node& node, const std::string& path, std::string* out) {
  // Each key prints as [path], then one line per value such as "  \"N\" type 4 data 01 00 00 00",
  // then its subkeys depth first.
  out->append("[").append(path).append("]\n");
  for (const auto& [name, value] : node.values) {
    char type[16];
    std::snprintf(type, sizeof type, "%u", value.type);
    out->append("  \"").append(name).append("\" type ").append(type).append(" data");
    for (const std::uint8_t byte : value.data) {
      char hex[4];
      std::snprintf(hex, sizeof hex, " %02x", byte);
      out->append(hex);
    }
    out->append("\n");
  }
  for (const auto& child : node.children) {
    // The root's path is empty, so top-level keys print without a leading backslash.
    DumpNode(*child, path.empty() ? child->name : path + "\\" + child->name, out);
  }
}

// What Windows leaves undefined after a failed read, made visible.
void FillFailedRead(void* buffer, std::uint32_t size) {
  if (buffer == nullptr) return;
  // The whole buffer gets kFailedReadFill, then its start gets kFailedReadText without its
  // terminator, cut to `size`.
  std::memset(buffer, kFailedReadFill, size);
  std::memcpy(buffer, kFailedReadText, std::min<std::size_t>(size, sizeof kFailedReadText - 1));
}

std::size_t CountNodes(const Node& node) {
  // The root counts too, so an empty store holds one key.
  std::size_t count = 1;
  for (const auto& child : node.children) count += CountNodes(*child);
  return count;
}

}  // namespace

MemoryStore::MemoryStore() : root_(std::make_unique<Node>()) {}
MemoryStore::~MemoryStore() = default;

Node* MemoryStore::Find(std::string_view path) const {
  std::vector<std::string_view> names;
  if (SplitKeyPath(path, &names) != ErrorSuccess) return nullptr;
  Node* node = root_.get();
  for (const std::string_view name : names) {
    node = Child(*node, name);
    if (node == nullptr) return nullptr;
  }
  return node;
}

Node& MemoryStore::Make(std::string_view path) {
  Node* node = root_.get();
  for (const std::string_view name : SplitOrThrow(path)) {
    Node* child = Child(*node, name);
    if (child == nullptr) {
      auto made = std::make_unique<Node>();
      made->name = std::string(name);
      made->upper = UpperCaseName(name);
      // Inserting at lower_bound by upper-cased name keeps the children sorted, so an enumeration
      // index always follows that order.
      auto at = std::lower_bound(node->children.begin(), node->children.end(), made->upper,
                                 [](const std::unique_ptr<Node>& n, const std::string& upper) {
                                   return n->upper < upper;
                                 });
      child = node->children.insert(at, std::move(made))->get();
    }
    node = child;
  }
  return *node;
}

void MemoryStore::AddKey(std::string_view path) {
  Make(path);
}

void MemoryStore::PutValue(std::string_view path, std::string_view name, std::uint32_t type,
                           Bytes data) {
  Node& node = Make(path);
  StoredValue value{type, std::move(data)};
  // Replacing an existing value keeps its position and its first spelling of the name.
  if (StoredValue* existing = FindValue(node, name)) {
    *existing = std::move(value);
  } else {
    node.values.emplace_back(std::string(name), std::move(value));
  }
}

void MemoryStore::PutString(std::string_view path, std::string_view name, std::string_view text) {
  Bytes data(text.begin(), text.end());
  // Stored with its terminating zero: "ab" becomes 61 62 00.
  data.push_back(0);
  PutValue(path, name, RegSz, std::move(data));
}

void MemoryStore::PutDword(std::string_view path, std::string_view name, std::uint32_t number) {
  // Little-endian bytes: 0x01020304 is stored as 04 03 02 01.
  PutValue(path, name, RegDword,
           Bytes{static_cast<std::uint8_t>(number), static_cast<std::uint8_t>(number >> 8),
                 static_cast<std::uint8_t>(number >> 16), static_cast<std::uint8_t>(number >> 24)});
}

void MemoryStore::DenyRights(std::string_view path, std::uint32_t rights) {
  // Rights accumulate over calls; none are ever removed.
  Make(path).denied_rights |= rights;
}
void MemoryStore::FailSubkeyCount(std::string_view path) {
  Make(path).fail_subkey_count = true;
}
void MemoryStore::FailEnumIndex(std::string_view path, std::uint32_t index) {
  Make(path).fail_enum_indexes.insert(index);
}
void MemoryStore::FailSetValue(std::string_view path) {
  Make(path).fail_set_value = true;
}

bool MemoryStore::HasKey(std::string_view path) const {
  return Find(path) != nullptr;
}

std::optional<StoredValue> MemoryStore::GetValue(std::string_view path,
                                                 std::string_view name) const {
  Node* node = Find(path);
  if (node == nullptr) return std::nullopt;
  const StoredValue* value = FindValue(*node, name);
  if (value == nullptr) return std::nullopt;
  return *value;
}

std::string MemoryStore::Dump() const {
  std::string out;
  DumpNode(*root_, "", &out);
  return out;
}

std::size_t MemoryStore::KeyCount() const {
  return CountNodes(*root_);
}

const MemoryStore::OpenKeyEntry* MemoryStore::Lookup(KeyHandle key) const {
  const auto found = handles_.find(key);
  return found == handles_.end() ? nullptr : &found->second;
}

Status MemoryStore::Record(RecordedCall call) {
  const Status result = call.result;
  calls_.push_back(std::move(call));
  return result;
}

Status MemoryStore::OpenKey(const char* path, std::uint32_t access, KeyHandle* key) {
  // A null path is recorded as the empty string.
  RecordedCall call{.operation = Operation::Open, .path = path ? path : "", .access = access};
  Node* node = path ? Find(path) : nullptr;
  std::vector<std::string_view> names;
  if (path == nullptr) {
    call.result = ErrorInvalidParameter;
  } else if (Status split = SplitKeyPath(path, &names); split != ErrorSuccess) {
    call.result = split;
  } else if (node == nullptr) {
    call.result = ErrorFileNotFound;
  } else if ((node->denied_rights & access) != 0) {
    call.result = ErrorAccessDenied;
  } else {
    *key = next_handle_++;
    handles_.emplace(*key, OpenKeyEntry{node, call.path, access});
    most_open_ = std::max(most_open_, handles_.size());
  }
  return Record(std::move(call));
}

Status MemoryStore::QuerySubkeyCount(KeyHandle key, std::uint32_t* count) {
  const OpenKeyEntry* open = Lookup(key);
  RecordedCall call{.operation = Operation::QuerySubkeyCount, .path = open ? open->path : ""};
  if (open == nullptr) {
    call.result = ErrorInvalidHandle;
  } else if ((open->access & KeyQueryValue) == 0 || open->node->fail_subkey_count) {
    call.result = ErrorAccessDenied;
  } else {
    *count = static_cast<std::uint32_t>(open->node->children.size());
  }
  return Record(std::move(call));
}

Status MemoryStore::EnumKeyName(KeyHandle key, std::uint32_t index, char* name,
                                std::uint32_t size) {
  const OpenKeyEntry* open = Lookup(key);
  RecordedCall call{.operation = Operation::EnumKeyName,
                    .path = open ? open->path : "",
                    .index = index,
                    .size = size};
  if (open == nullptr) {
    call.result = ErrorInvalidHandle;
  } else if ((open->access & KeyEnumerateSubKeys) == 0 ||
             open->node->fail_enum_indexes.count(index) != 0) {
    call.result = ErrorAccessDenied;  // no KEY_ENUMERATE_SUB_KEYS, or told to fail
  } else if (index >= open->node->children.size()) {
    call.result = ErrorNoMoreItems;
  } else if (const std::string& child = open->node->children[index]->name;
             child.size() + 1 > size) {
    call.result = ErrorMoreData;
  } else {
    std::memcpy(name, child.c_str(), child.size() + 1);
  }
  // Every failure overwrites the whole buffer the caller passed.
  if (call.result != ErrorSuccess) FillFailedRead(name, size);
  return Record(std::move(call));
}

Status MemoryStore::QueryValue(KeyHandle key, const char* name, std::uint8_t* data,
                               std::uint32_t* size, std::uint32_t* type) {
  const OpenKeyEntry* open = Lookup(key);
  RecordedCall call{.operation = Operation::QueryValue,
                    .path = open ? open->path : "",
                    .value_name = name ? name : "",
                    .size = size ? *size : 0,
                    .type_asked = type != nullptr};
  // A null name is looked up as the empty string.
  const StoredValue* value = open ? FindValue(*open->node, call.value_name) : nullptr;
  if (open == nullptr) {
    call.result = ErrorInvalidHandle;
  } else if ((open->access & KeyQueryValue) == 0) {
    call.result = ErrorAccessDenied;
  } else if (value == nullptr) {
    call.result = ErrorFileNotFound;
  } else if (data != nullptr && value->data.size() > *size) {
    *size = static_cast<std::uint32_t>(value->data.size());
    call.result = ErrorMoreData;
  } else {
    if (data != nullptr && !value->data.empty()) {
      std::memcpy(data, value->data.data(), value->data.size());
    }
    *size = static_cast<std::uint32_t>(value->data.size());
    if (type != nullptr) *type = value->type;
  }
  // The fill uses the size passed in, not the size written back on ErrorMoreData.
  if (call.result != ErrorSuccess) FillFailedRead(data, call.size);
  return Record(std::move(call));
}

Status MemoryStore::SetValue(KeyHandle key, const char* name, std::uint32_t type,
                             const std::uint8_t* data, std::uint32_t size) {
  const OpenKeyEntry* open = Lookup(key);
  RecordedCall call{.operation = Operation::SetValue,
                    .path = open ? open->path : "",
                    .value_name = name ? name : "",
                    .size = size,
                    .type = type,
                    .data = Bytes(data, data + (data ? size : 0))};
  if (open == nullptr) {
    call.result = ErrorInvalidHandle;
  } else if ((open->access & KeySetValue) == 0) {
    call.result = ErrorAccessDenied;
  } else if (open->node->fail_set_value) {
    // Checked before any lookup, so a failed call leaves the node unchanged.
    call.result = ErrorWriteFault;
  } else if (StoredValue* existing = FindValue(*open->node, call.value_name)) {
    *existing = StoredValue{type, call.data};
  } else {
    open->node->values.emplace_back(call.value_name, StoredValue{type, call.data});
  }
  return Record(std::move(call));
}

Status MemoryStore::CloseKey(KeyHandle key) {
  const OpenKeyEntry* open = Lookup(key);
  RecordedCall call{.operation = Operation::Close, .path = open ? open->path : ""};
  if (open == nullptr) {
    call.result = ErrorInvalidHandle;
  } else {
    // The path was already copied into the record, because `open` points into the map entry erased
    // here.
    handles_.erase(key);
  }
  return Record(std::move(call));
}

}  // namespace registry
