#pragma once

// A synthetic SYSTEM registry shaped like a machine that has seen many USB
// devices: device keys under ControlSet001\Enum\USB with instance keys and
// the values Windows keeps there, driver keys under Control\Class\{guid},
// and a few per cent of the devices from vendor 04F2, mostly imaging
// interfaces. Made from a seed, so the same seed gives the same registry
// on every machine.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace bench {

struct Value {
  std::string name;  // empty: the key's default value
  std::uint32_t type;
  std::vector<std::uint8_t> data;
};

struct Key {
  std::string name;
  std::vector<Value> values;
  std::vector<std::unique_ptr<Key>> children;

  // Appends a child without looking for an existing one: callers make
  // names unique themselves, which keeps building linear.
  Key& Add(std::string child_name);
  // The child of that name, made when missing (for the few fixed keys).
  Key& Child(const std::string& child_name);
};

// What the run must leave in one driver key: its "UvcFlags" value.
struct ExpectedFlags {
  std::string driver_key;  // below ControlSet001\Control\Class, as stored
  Value flags;
  bool target = false;                 // the run sets it
  std::vector<std::uint8_t> before{};  // its REG_DWORD data before the run, if any
};

struct SyntheticSystem {
  Key root;
  // Every driver key that holds UvcFlags once the run is done, in key order.
  std::vector<ExpectedFlags> flags;
  std::size_t device_keys = 0;
  std::size_t instance_keys = 0;
};

// `device_keys` keys under Enum\USB.
SyntheticSystem MakeSyntheticSystem(std::size_t device_keys, std::uint64_t seed);

// Registry value data helpers (strings are stored as UTF-16LE with a NUL).
std::vector<std::uint8_t> Utf16(const std::string& text);
std::vector<std::uint8_t> MultiUtf16(const std::vector<std::string>& texts);
std::vector<std::uint8_t> Dword(std::uint32_t number);

// Registry order: by upper-cased name, byte by byte.
bool NameLess(const std::string& a, const std::string& b);
void SortTree(Key& key);

}  // namespace bench
