#include "hive/hive_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <new>
#include <unordered_map>

#include "hive/cp1252_unicode.h"
#include "hive/hive_file.h"
#include "hive/hive_folder.h"
#include "platform/registry/key_path.h"
#include "platform/text/upper_case.h"

namespace hive {

namespace {

using registry::KeyHandle;
using registry::Status;

// The parts of an access mask that the operations need, and every right
// that asks to change something.
constexpr std::uint32_t KeyCreateLink = 0x0020;
constexpr std::uint32_t Delete = 0x00010000;
constexpr std::uint32_t WriteDac = 0x00040000;
constexpr std::uint32_t WriteOwner = 0x00080000;
constexpr std::uint32_t WriteRights = registry::KeySetValue | registry::KeyCreateSubKey |
                                      KeyCreateLink | Delete | WriteDac | WriteOwner;

bool IsStringType(std::uint32_t type) {
  return type == registry::RegSz || type == registry::RegExpandSz || type == registry::RegMultiSz;
}

// The upper-cased Windows-1252 character of code unit `unit`, or nullopt
// when Windows-1252 has none: a name with such a character can never equal
// a Windows-1252 name.
std::optional<char> UpperCp1252(char16_t unit) {
  const std::optional<char> byte = Cp1252Of(unit);
  if (!byte) return std::nullopt;
  return text::UpperCaseCp1252(*byte);
}

// Whether a name stored in the hive is the Windows-1252 name whose
// upper-case form is `upper`.
bool SameName(StoredName stored, std::string_view upper) {
  if (stored.size() != upper.size()) return false;  // one byte per code unit
  for (std::size_t i = 0; i < upper.size(); ++i) {
    if (UpperCp1252(stored[i]) != upper[i]) return false;
  }
  return true;
}

// The value of `key` named `upper`, or kNoCell.
Cell FindValue(const Hive& hive, Cell key, const std::string& upper) {
  const std::uint32_t count = hive.ValueCount(key);
  for (std::uint32_t i = 0; i < count; ++i) {
    const Cell value = hive.ValueAt(key, i);
    if (SameName(hive.ValueNameStored(value), upper)) return value;
  }
  return kNoCell;
}

// FNV-1a over an upper-cased Windows-1252 name, character by character.
class NameHash {
 public:
  void Add(char c) { hash_ = (hash_ ^ static_cast<std::uint8_t>(c)) * 16777619u; }
  std::uint32_t value() const { return hash_; }

 private:
  std::uint32_t hash_ = 2166136261u;
};

}  // namespace

// A key's subkeys by name, for opens that go through it: one slot per
// subkey, filled from the hive in the hive's order as far as lookups have
// needed (a scan that opens each subkey it enumerated reads each name once
// more, just after enumerating it, instead of all names at the first open).
// Slots are probed in the order they were filled, and a lookup that misses
// indexes on until its name turns up: where two names match alike, the
// first in the hive wins, as in a scan of the list.
class HiveStore::ChildIndex {
 public:
  explicit ChildIndex(std::vector<Cell> children) : children_(std::move(children)) {
    std::size_t slots = 16;
    while (slots < 2 * children_.size()) slots *= 2;
    slots_.assign(slots, Slot{});
  }

  // The first subkey named `upper` (upper-cased Windows-1252), or kNoCell.
  Cell Find(const Hive& hive, std::string_view upper) {
    NameHash wanted;
    for (const char c : upper) wanted.Add(c);
    for (std::size_t at = Start(wanted.value()); slots_[at].cell != kNoCell; at = Next(at)) {
      const Slot& slot = slots_[at];
      if (slot.hash == wanted.value() && SameName(hive.KeyNameStored(slot.cell), upper)) {
        return slot.cell;
      }
    }
    while (indexed_ < children_.size()) {
      const Cell child = children_[indexed_++];
      const StoredName name = hive.KeyNameStored(child);
      const std::optional<std::uint32_t> hash = Hash(name);
      if (!hash) continue;
      slots_[Free(*hash)] = Slot{*hash, child};
      if (*hash == wanted.value() && SameName(name, upper)) return child;
    }
    return kNoCell;
  }

 private:
  struct Slot {
    std::uint32_t hash = 0;
    Cell cell = kNoCell;
  };

  static std::optional<std::uint32_t> Hash(StoredName name) {
    NameHash hash;
    for (std::size_t i = 0; i < name.size(); ++i) {
      const std::optional<char> c = UpperCp1252(name[i]);
      if (!c) return std::nullopt;
      hash.Add(*c);
    }
    return hash.value();
  }
  std::size_t Start(std::uint32_t hash) const { return hash & (slots_.size() - 1); }
  std::size_t Next(std::size_t at) const { return (at + 1) & (slots_.size() - 1); }
  std::size_t Free(std::uint32_t hash) const {
    std::size_t at = Start(hash);
    while (slots_[at].cell != kNoCell) at = Next(at);
    return at;
  }

  std::vector<Cell> children_;
  std::size_t indexed_ = 0;  // children_ before this are in slots_
  std::vector<Slot> slots_;  // at most half full: every probe meets a free slot
};

namespace {

// The registry code a refused hive's open fails with, as Windows' own would.
struct RefusalStatus {
  HiveFault fault;
  Status status;
};
constexpr RefusalStatus kRefusalStatus[] = {
    {HiveFault::NoFolder, registry::ErrorFileNotFound},
    {HiveFault::NoHive, registry::ErrorFileNotFound},
    {HiveFault::Ambiguous, registry::ErrorFileNotFound},
    {HiveFault::Denied, registry::ErrorAccessDenied},
    {HiveFault::HiveLinked, registry::ErrorAccessDenied},
    {HiveFault::Locked, registry::ErrorAccessDenied},
    {HiveFault::Hibernated, registry::ErrorAccessDenied},
    {HiveFault::HibernationFileOdd, registry::ErrorAccessDenied},
    {HiveFault::Moved, registry::ErrorAccessDenied},
};

Status StatusOf(const HiveError& error) {
  for (const RefusalStatus& entry : kRefusalStatus) {
    if (entry.fault == error.fault) return entry.status;
  }
  return registry::ErrorBadDatabase;
}

}  // namespace

// One hive file in use: open from the first open of one of its keys to the
// close of the last.
struct HiveStore::Session {
  std::unique_ptr<HiveFile> file;
  std::size_t open_keys = 0;
  // Held open by OpenHive: saved by CommitHive, never by a close.
  bool held = false;
  // Subkey names of the keys that paths went through, read once per session:
  // the tree does not change while the session lasts (only values are
  // written).
  std::unordered_map<Cell, ChildIndex> child_names;

  Hive& hive() { return file->hive(); }

  // The subkey of `key` named `name` (Windows-1252).
  Status FindChild(Cell key, std::string_view name, Cell* child) {
    auto found = child_names.find(key);
    if (found == child_names.end()) {
      found = child_names.try_emplace(key, hive().Subkeys(key)).first;
    }
    *child = found->second.Find(hive(), registry::UpperCaseName(name));
    return *child == kNoCell ? registry::ErrorFileNotFound : registry::ErrorSuccess;
  }
};

struct HiveStore::OpenKeyEntry {
  Session* session;
  std::string hive_name;  // upper-cased, the key of `session` in sessions_
  Cell node;
  std::uint32_t access;
  std::optional<std::vector<Cell>> children{};  // read once, on first use
};

HiveStore::HiveStore(int folder_fd, Options options)
    : folder_fd_(folder_fd < 0 ? -1 : fcntl(folder_fd, F_DUPFD_CLOEXEC, 0)), options_(options) {
  if (folder_fd_ < 0) no_folder_ = {HiveFault::NoFolder, folder_fd < 0 ? 0 : errno, 0, {}};
}

HiveStore::HiveStore(const std::string& path, Options options)
    : folder_fd_(OpenFolder(path, &no_folder_)), options_(options) {}

// Keys still open lose their unsaved writes, as a process ended without
// closing them would.
HiveStore::~HiveStore() {
  handles_.clear();
  sessions_.clear();
  if (folder_fd_ >= 0) close(folder_fd_);
}

HiveStore::Session* HiveStore::SessionFor(std::string_view hive_name, Status* status,
                                          HiveError* refused) {
  const std::string upper = registry::UpperCaseName(hive_name);
  if (const auto found = sessions_.find(upper); found != sessions_.end()) {
    return found->second.get();
  }
  HiveError error = no_folder_;
  HiveFileOptions file_options;
  file_options.read_only = options_.read_only;
  file_options.read_hibernated = options_.read_hibernated;
  file_options.accept_dirty = options_.accept_dirty;
  file_options.before_first_write = options_.before_first_write;
  // Hives of one folder open at once share its lock.
  const HiveFile* sibling = sessions_.empty() ? nullptr : sessions_.begin()->second->file.get();
  auto file = folder_fd_ < 0 ? nullptr
                             : HiveFile::Open(folder_fd_, hive_name, file_options, &error, sibling);
  if (!file) {
    if (!refusal_) refusal_ = error;
    if (refused != nullptr) *refused = error;
    if (error.fault == HiveFault::OutOfMemory) throw std::bad_alloc();
    *status = StatusOf(error);
    return nullptr;
  }
  if (!hibernation_) hibernation_ = file->Hibernation();
  if (!accepted_dirty_) accepted_dirty_ = file->AcceptedDirty();
  auto session = std::make_unique<Session>();
  session->file = std::move(file);
  return sessions_.emplace(upper, std::move(session)).first->second.get();
}

HiveStore::OpenKeyEntry* HiveStore::Lookup(KeyHandle key) {
  const auto found = handles_.find(key);
  return found == handles_.end() ? nullptr : found->second.get();
}

const std::vector<Cell>& HiveStore::Children(OpenKeyEntry& open) {
  if (!open.children) open.children = open.session->hive().Subkeys(open.node);
  return *open.children;
}

Status HiveStore::OpenKey(const char* path, std::uint32_t access, KeyHandle* key) {
  const Status status = Open(path, access, key);
  // A hive none of whose keys is open is not kept, nor its lock.
  if (status != registry::ErrorSuccess) {
    std::erase_if(sessions_, [](const auto& entry) {
      return entry.second->open_keys == 0 && !entry.second->held;
    });
  }
  return status;
}

Status HiveStore::Open(const char* path, std::uint32_t access, KeyHandle* key) {
  if (path == nullptr || key == nullptr) return registry::ErrorInvalidParameter;
  std::vector<std::string_view> names;
  if (const Status split = registry::SplitKeyPath(path, &names); split != registry::ErrorSuccess) {
    return split;
  }
  // HKEY_LOCAL_MACHINE itself is the folder, not a key of any hive.
  if (names.empty()) return registry::ErrorFileNotFound;

  Status status = registry::ErrorSuccess;
  Session* session = SessionFor(names.front(), &status);
  if (session == nullptr) return status;
  Cell node = session->hive().Root();
  for (std::size_t i = 1; i < names.size() && status == registry::ErrorSuccess; ++i) {
    status = session->FindChild(node, names[i], &node);
  }
  if (status == registry::ErrorSuccess && (access & WriteRights) != 0 &&
      (options_.read_only || !session->file->Writable())) {
    status = registry::ErrorAccessDenied;
  }
  if (status != registry::ErrorSuccess) return status;
  auto entry = std::make_unique<OpenKeyEntry>(
      OpenKeyEntry{session, registry::UpperCaseName(names.front()), node, access});
  handles_.emplace(next_handle_, std::move(entry));
  ++session->open_keys;
  *key = next_handle_++;
  return registry::ErrorSuccess;
}

Status HiveStore::QuerySubkeyCount(KeyHandle key, std::uint32_t* count) {
  OpenKeyEntry* open = Lookup(key);
  if (open == nullptr) return registry::ErrorInvalidHandle;
  if ((open->access & registry::KeyQueryValue) == 0) return registry::ErrorAccessDenied;
  if (count == nullptr) return registry::ErrorInvalidParameter;
  *count = static_cast<std::uint32_t>(Children(*open).size());
  return registry::ErrorSuccess;
}

Status HiveStore::EnumKeyName(KeyHandle key, std::uint32_t index, char* name, std::uint32_t size) {
  return EnumName(key, index, name, size);
}

Status HiveStore::EnumName(KeyHandle key, std::uint32_t index, char* name, std::uint32_t size) {
  OpenKeyEntry* open = Lookup(key);
  if (open == nullptr) return registry::ErrorInvalidHandle;
  if ((open->access & registry::KeyEnumerateSubKeys) == 0) return registry::ErrorAccessDenied;
  if (name == nullptr) return registry::ErrorInvalidParameter;
  const std::vector<Cell>& children = Children(*open);
  if (index >= children.size()) return registry::ErrorNoMoreItems;
  const Hive& hive = open->session->hive();
  // Each code unit becomes one byte, '?' where Windows-1252 has none.
  const StoredName stored = hive.KeyNameStored(children[index]);
  if (stored.size() + 1 > size) return registry::ErrorMoreData;
  for (std::size_t i = 0; i < stored.size(); ++i) name[i] = Cp1252Of(stored[i]).value_or('?');
  name[stored.size()] = '\0';
  return registry::ErrorSuccess;
}

Status HiveStore::QueryValue(KeyHandle key, const char* name, std::uint8_t* data,
                             std::uint32_t* size, std::uint32_t* type) {
  return Query(key, name, data, size, type);
}

namespace {

// A value as RegQueryValueExA hands it over: string data in Windows-1252,
// one byte for each UTF-16 code unit (an odd last byte dropped).
struct HandedOver {
  std::uint32_t type;
  std::size_t size;  // of the whole, as handed over
  bool text;
};

HandedOver HandedOverOf(const Hive& hive, Cell value) {
  const std::uint32_t type = hive.ValueType(value);
  const bool text = IsStringType(type);
  const std::size_t stored = hive.ValueSize(value);
  return {type, text ? stored / 2 : stored, text};
}

// The first `most` bytes of a value as handed over, no more of it read.
std::vector<std::uint8_t> HandedOverStart(const Hive& hive, Cell value, const HandedOver& whole,
                                          std::size_t most) {
  const std::size_t taken = std::min(most, whole.size);
  if (!whole.text) return hive.ValueData(value, taken);
  return Utf16leToCp1252(hive.ValueData(value, 2 * taken));
}

}  // namespace

Cell HiveStore::QueriedValue(KeyHandle key, const char* name, bool answer_given, const Hive** hive,
                             Status* status) {
  OpenKeyEntry* open = Lookup(key);
  *status = open == nullptr                                 ? registry::ErrorInvalidHandle
            : (open->access & registry::KeyQueryValue) == 0 ? registry::ErrorAccessDenied
            : !answer_given                                 ? registry::ErrorInvalidParameter
                                                            : registry::ErrorSuccess;
  if (*status != registry::ErrorSuccess) return kNoCell;
  *hive = &open->session->hive();
  const Cell value = FindValue(**hive, open->node, registry::UpperCaseName(name ? name : ""));
  if (value == kNoCell) *status = registry::ErrorFileNotFound;
  return value;
}

Status HiveStore::Query(KeyHandle key, const char* name, std::uint8_t* data, std::uint32_t* size,
                        std::uint32_t* type) {
  const Hive* hive = nullptr;
  Status status = registry::ErrorSuccess;
  const Cell value = QueriedValue(key, name, size != nullptr, &hive, &status);
  if (value == kNoCell) return status;
  // The data is copied only where it fits: asking the size of a large
  // value, or reading it into too small a buffer, costs nothing of its size.
  const HandedOver whole = HandedOverOf(*hive, value);
  if (data != nullptr && whole.size > *size) {
    *size = static_cast<std::uint32_t>(whole.size);
    return registry::ErrorMoreData;
  }
  if (data != nullptr && whole.size > 0) {
    const std::vector<std::uint8_t> bytes = HandedOverStart(*hive, value, whole, whole.size);
    std::memcpy(data, bytes.data(), bytes.size());
  }
  *size = static_cast<std::uint32_t>(whole.size);
  if (type != nullptr) *type = whole.type;
  return registry::ErrorSuccess;
}

Status HiveStore::QueryValueStart(KeyHandle key, const char* name, std::size_t most,
                                  ValueStart* start) {
  const Hive* hive = nullptr;
  Status status = registry::ErrorSuccess;
  const Cell value = QueriedValue(key, name, start != nullptr, &hive, &status);
  if (value == kNoCell) return status;
  const HandedOver whole = HandedOverOf(*hive, value);
  start->type = whole.type;
  start->size = whole.size;
  start->stored = hive->ValueSize(value);
  start->data = HandedOverStart(*hive, value, whole, most);
  return registry::ErrorSuccess;
}

Status HiveStore::SetValue(KeyHandle key, const char* name, std::uint32_t type,
                           const std::uint8_t* data, std::uint32_t size) {
  return Set(key, name, type, data, size);
}

Status HiveStore::Set(KeyHandle key, const char* name, std::uint32_t type, const std::uint8_t* data,
                      std::uint32_t size) {
  OpenKeyEntry* open = Lookup(key);
  if (open == nullptr) return registry::ErrorInvalidHandle;
  if ((open->access & registry::KeySetValue) == 0) return registry::ErrorAccessDenied;
  const std::string given = name ? name : "";
  std::vector<std::uint8_t> bytes(data, data + (data ? size : 0));
  // RegSetValueExA stores string data as UTF-16.
  if (IsStringType(type)) bytes = Cp1252ToUtf16le(bytes);
  Hive& hive = open->session->hive();
  const Cell existing = FindValue(hive, open->node, registry::UpperCaseName(given));
  return hive.SetValue(open->node, existing, Cp1252ToUtf16(given), type, bytes, FileTimeNow())
             ? registry::ErrorSuccess
             : registry::ErrorWriteFault;
}

HiveStore::Opened HiveStore::OpenHive(std::string_view name) {
  Status status = registry::ErrorSuccess;
  HiveError refused;
  Session* session = SessionFor(name, &status, &refused);
  Opened opened;
  if (session == nullptr) {
    opened.refusal = refused;
    return opened;
  }
  session->held = true;
  opened.hibernation = session->file->Hibernation();
  opened.accepted_dirty = session->file->AcceptedDirty();
  return opened;
}

HiveError HiveStore::CommitHive(std::string_view name) {
  const auto found = sessions_.find(registry::UpperCaseName(name));
  if (found == sessions_.end() || !found->second->held) return {HiveFault::NoHive, 0, 0, {}};
  const std::unique_ptr<Session> ending = std::move(found->second);
  sessions_.erase(found);
  std::erase_if(handles_, [&](const auto& entry) { return entry.second->session == ending.get(); });
  const HiveError failed = ending->file->Commit();
  if (failed && !write_failure_) write_failure_ = failed;
  return failed;
}

Status HiveStore::CloseKey(KeyHandle key) {
  return Close(key);
}

Status HiveStore::Close(KeyHandle key) {
  OpenKeyEntry* open = Lookup(key);
  if (open == nullptr) return registry::ErrorInvalidHandle;
  Session* session = open->session;
  const std::string hive_name = open->hive_name;
  handles_.erase(key);
  if (--session->open_keys > 0 || session->held) return registry::ErrorSuccess;

  // The last key of the hive: its writes go to the file now, or never. The
  // session ends either way, releasing the file and its lock.
  const auto found = sessions_.find(hive_name);
  const std::unique_ptr<Session> ending = std::move(found->second);
  sessions_.erase(found);
  const HiveError failed = ending->file->Commit();
  if (!failed) return registry::ErrorSuccess;
  if (!write_failure_) write_failure_ = failed;
  return registry::ErrorWriteFault;
}

}  // namespace hive
