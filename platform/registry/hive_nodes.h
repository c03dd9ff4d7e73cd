#pragma once

// Reading and rewriting keys and values through libhivex, with every
// failure of the library a visible "nothing" rather than a half result: in
// a damaged hive any call may fail, and none of them may bring the process
// down.

#include <hivex.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace registry {

// A value as the hive holds it: the name in UTF-8 (libhivex's form), the
// type number as stored, the data bytes unconverted.
struct HiveValue {
  std::string name;
  std::uint32_t type = 0;
  std::vector<std::uint8_t> data;
  friend bool operator==(const HiveValue&, const HiveValue&) = default;
};

// The key's name in UTF-8, whole even when it holds a NUL.
std::optional<std::string> NodeName(hive_h* hive, hive_node_h node);
// The key's subkeys in the hive's own order.
std::optional<std::vector<hive_node_h>> NodeChildren(hive_h* hive, hive_node_h node);
std::optional<std::vector<hive_value_h>> NodeValues(hive_h* hive, hive_node_h node);
std::optional<std::string> ValueName(hive_h* hive, hive_value_h value);
std::optional<HiveValue> ReadValue(hive_h* hive, hive_value_h value);
// Every value of the key, in the hive's order.
std::optional<std::vector<HiveValue>> ReadValues(hive_h* hive, hive_node_h node);

// Whether libhivex can write `values` back exactly as they are: it stores
// data in one cell, where Windows expects data over 16344 bytes split into
// a big-data record, and it takes names as C strings.
bool CanRewrite(const std::vector<HiveValue>& values);
// Makes `values` the key's values (in memory, until a commit) and reads
// them back; false when the library fails or the hive does not then hold
// exactly `values`.
bool ReplaceValues(hive_h* hive, hive_node_h node, const std::vector<HiveValue>& values);

// Walks every key below `root` and reads every name and value: true when
// all of them can be read and no key is reached twice.
bool WholeHiveReadable(hive_h* hive, hive_node_h root);

}  // namespace registry
