/*
 * Reads a hive file back through libhivex and walks it alongside the in-memory Key tree, depth
 * first, comparing each key's values before its subkeys and stopping at the first mismatch. Every
 * comparison is by position, so order counts as much as content. The returned message starts with
 * the backslash path of the key where the walk stopped. HiveCloser and Freer hand libhivex's
 * handle and allocated results to unique_ptr, so each early return releases them.
 */
#include "bench/hive_check.h"

#include <hivex.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace bench {
namespace {

// Closes the hive on every return path of CompareHive, including a failed comparison.
struct HiveCloser {
  void operator()(hive_h* hive) const { hivex_close(hive); }
};
using Hive = std::unique_ptr<hive_h, HiveCloser>;

// libhivex hands back names, value data and handle arrays in memory that the caller releases with
// free; Owned ties each one to its scope.
struct Freer {
  void operator()(void* p) const { std::free(p); }
};
template <typename T>
using Owned = std::unique_ptr<T, Freer>;

// Compares name, then type, size and bytes of the value at one index with key.values at that
// index, so values stored in another order read as differing. memcmp is skipped for empty data.
std::string CompareValue(hive_h* hive, hive_value_h handle, const Value& value,
                         const std::string& where) {
  const Owned<char> name(hivex_value_key(hive, handle));
  if (!name || value.name != name.get()) return where + ": value name " + value.name;
  hive_type type = hive_t_none;
  std::size_t size = 0;
  const Owned<char> data(hivex_value_value(hive, handle, &type, &size));
  if (!data) return where + ": value " + value.name + " unreadable";
  if (static_cast<std::uint32_t>(type) != value.type || size != value.data.size() ||
      (size != 0 && std::memcmp(data.get(), value.data.data(), size) != 0)) {
    return where + ": value " + value.name + " differs";
  }
  return {};
}

// Handle arrays from libhivex end in a 0 entry, so their lengths are found by scanning; a count
// mismatch is reported before any element is looked at.
std::string CompareKey(hive_h* hive, hive_node_h node, const Key& key, const std::string& where) {
  const Owned<hive_value_h> values(hivex_node_values(hive, node));
  if (!values) return where + ": values unreadable";
  std::size_t value_count = 0;
  while (values.get()[value_count] != 0) ++value_count;
  if (value_count != key.values.size()) return where + ": value count";
  for (std::size_t i = 0; i < value_count; ++i) {
    std::string error = CompareValue(hive, values.get()[i], key.values[i], where);
    if (!error.empty()) return error;
  }

  const Owned<hive_node_h> children(hivex_node_children(hive, node));
  if (!children) return where + ": subkeys unreadable";
  std::size_t child_count = 0;
  while (children.get()[child_count] != 0) ++child_count;
  if (child_count != key.children.size()) return where + ": subkey count";
  for (std::size_t i = 0; i < child_count; ++i) {
    const Key& child = *key.children[i];
    const Owned<char> name(hivex_node_name(hive, children.get()[i]));
    // The path is built from the expected name, so a mismatch names the key that should have been
    // there.
    const std::string path = where + "\\" + child.name;
    // The comparison is exact and case-sensitive, so both a misspelled child and one stored out of
    // order give "name or order".
    if (!name || child.name != name.get()) return path + ": name or order";
    std::string error = CompareKey(hive, children.get()[i], child, path);
    if (!error.empty()) return error;
  }
  return {};
}

}  // namespace

std::string CompareHive(const std::string& path, const Key& root) {
  const Hive hive(hivex_open(path.c_str(), 0));
  if (!hive) return "libhivex cannot open " + path;
  // The walk starts with an empty path, so a root mismatch reads ": value count" and a child's
  // reads "\Name: ...".
  return CompareKey(hive.get(), hivex_root(hive.get()), root, "");
}

}  // namespace bench
