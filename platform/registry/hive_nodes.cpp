#include "platform/registry/hive_nodes.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <unordered_set>

namespace registry {
namespace {

// What libhivex allocates, the caller frees.
struct Free {
  void operator()(void* p) const { std::free(p); }
};
template <typename T>
using Owned = std::unique_ptr<T, Free>;

// Values of the largest size a plain data cell may hold; Windows reads
// longer ones from big-data records, which libhivex does not write.
constexpr std::size_t kLargestPlainData = 16344;

// libhivex passes type numbers in its enum, which names only the common
// ones; hives hold others (device properties use 0xFFFF00xx). The number is
// carried through unchanged, never interpreted as an enumerator.
static_assert(sizeof(hive_type) == sizeof(std::uint32_t));
std::uint32_t TypeNumber(const hive_type& type) {
  std::uint32_t number;
  std::memcpy(&number, &type, sizeof number);
  return number;
}
void SetTypeNumber(hive_type* type, std::uint32_t number) {
  std::memcpy(type, &number, sizeof number);
}

// Copies a 0-terminated array of handles; nullopt when the library failed.
template <typename Handle>
std::optional<std::vector<Handle>> HandleList(Handle* array) {
  const Owned<Handle> owned(array);
  if (array == nullptr) return std::nullopt;
  std::vector<Handle> handles;
  for (Handle* h = array; *h != 0; ++h) handles.push_back(*h);
  return handles;
}

// A name and its length as libhivex reports them; the length says where a
// name with a NUL in it ends.
std::optional<std::string> Name(char* text, std::size_t length, int error) {
  const Owned<char> owned(text);
  if (text == nullptr || (length == 0 && error != 0)) return std::nullopt;
  // Both come from the same conversion of the same stored name.
  return std::string(text, length);
}

// Whether libhivex can convert a name, judged from the length call alone:
// it runs the same conversion as the call that hands the name over, so the
// name need not be converted a second time and copied only to be dropped.
bool LengthReadable(std::size_t length) {
  return length != 0 || errno == 0;
}

// Whether libhivex reads the value's data (type, size and bytes).
bool DataReadable(hive_h* hive, hive_value_h value) {
  hive_type type{};
  std::size_t length = 0;
  errno = 0;
  const Owned<char> data(hivex_value_value(hive, value, &type, &length));
  return data != nullptr || (length == 0 && errno == 0);
}

bool ReadsWhole(hive_h* hive, hive_node_h node) {
  errno = 0;
  if (!LengthReadable(hivex_node_name_len(hive, node))) return false;
  const auto values = NodeValues(hive, node);
  if (!values) return false;
  for (const hive_value_h value : *values) {
    errno = 0;
    if (!LengthReadable(hivex_value_key_len(hive, value)) || !DataReadable(hive, value))
      return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> NodeName(hive_h* hive, hive_node_h node) {
  errno = 0;
  const std::size_t length = hivex_node_name_len(hive, node);
  const int error = errno;
  return Name(hivex_node_name(hive, node), length, error);
}

std::optional<std::vector<hive_node_h>> NodeChildren(hive_h* hive, hive_node_h node) {
  return HandleList(hivex_node_children(hive, node));
}

std::optional<std::vector<hive_value_h>> NodeValues(hive_h* hive, hive_node_h node) {
  return HandleList(hivex_node_values(hive, node));
}

std::optional<std::string> ValueName(hive_h* hive, hive_value_h value) {
  errno = 0;
  const std::size_t length = hivex_value_key_len(hive, value);
  const int error = errno;
  return Name(hivex_value_key(hive, value), length, error);
}

std::optional<HiveValue> ReadValue(hive_h* hive, hive_value_h value) {
  std::optional<std::string> name = ValueName(hive, value);
  if (!name) return std::nullopt;
  hive_type type{};
  std::size_t length = 0;
  errno = 0;
  const Owned<char> data(hivex_value_value(hive, value, &type, &length));
  if (data == nullptr && (length != 0 || errno != 0)) return std::nullopt;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(data.get());
  return HiveValue{std::move(*name), TypeNumber(type),
                   std::vector<std::uint8_t>(bytes, bytes + (bytes ? length : 0))};
}

std::optional<std::vector<HiveValue>> ReadValues(hive_h* hive, hive_node_h node) {
  const auto handles = NodeValues(hive, node);
  if (!handles) return std::nullopt;
  std::vector<HiveValue> values;
  for (const hive_value_h handle : *handles) {
    std::optional<HiveValue> value = ReadValue(hive, handle);
    if (!value) return std::nullopt;
    values.push_back(std::move(*value));
  }
  return values;
}

bool CanRewrite(const std::vector<HiveValue>& values) {
  for (const HiveValue& value : values) {
    if (value.data.size() > kLargestPlainData) return false;
    if (value.name.find('\0') != std::string::npos) return false;
  }
  return true;
}

bool ReplaceValues(hive_h* hive, hive_node_h node, const std::vector<HiveValue>& values) {
  if (!CanRewrite(values)) return false;
  // libhivex takes non-const pointers but only reads through them.
  std::vector<HiveValue> copies = values;
  std::vector<hive_set_value> settings(copies.size());
  for (std::size_t i = 0; i < copies.size(); ++i) {
    settings[i].key = copies[i].name.data();
    SetTypeNumber(&settings[i].t, copies[i].type);
    settings[i].len = copies[i].data.size();
    settings[i].value = reinterpret_cast<char*>(copies[i].data.data());
  }
  if (hivex_node_set_values(hive, node, settings.size(), settings.data(), 0) != 0) return false;
  return ReadValues(hive, node) == values;
}

bool WholeHiveReadable(hive_h* hive, hive_node_h root) {
  std::vector<hive_node_h> pending = {root};
  std::unordered_set<hive_node_h> seen;
  while (!pending.empty()) {
    const hive_node_h node = pending.back();
    pending.pop_back();
    // A key reached twice means a subkey list points back up the tree.
    if (!seen.insert(node).second || !ReadsWhole(hive, node)) return false;
    const auto children = NodeChildren(hive, node);
    if (!children) return false;
    pending.insert(pending.end(), children->begin(), children->end());
  }
  return true;
}

}  // namespace registry
