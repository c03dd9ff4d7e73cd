#pragma once

// Test hives made and read through libhivex itself, never through the store
// under test: what the tests build and what they look at afterwards do not
// depend on the code they check.

#include <hivex.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hive_test {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint32_t kRegSz = 1;
inline constexpr std::uint32_t kRegExpandSz = 2;
inline constexpr std::uint32_t kRegBinary = 3;
inline constexpr std::uint32_t kRegDword = 4;
inline constexpr std::uint32_t kRegMultiSz = 7;

// UTF-16LE of `text` (UTF-8), without a terminator.
Bytes Utf16(std::string_view text);
// UTF-16LE of `text` with its terminating NUL, as Windows stores REG_SZ.
Bytes Utf16z(std::string_view text);
// The Windows-1252 bytes of `text` as UTF-16LE code units, as RegSetValueExA
// stores string data. Written apart from the store's own conversion.
Bytes Cp1252AsUtf16(const Bytes& text);
Bytes Dword(std::uint32_t number);

// Starts from an empty hive (empty_hive.h) at `path` and fills it. Key paths
// are relative to the hive's root, separated by backslashes, in UTF-8; a
// missing parent is made. Nothing reaches the file before Save().
class HiveBuilder {
 public:
  explicit HiveBuilder(std::string path);
  ~HiveBuilder();
  HiveBuilder(const HiveBuilder&) = delete;
  HiveBuilder& operator=(const HiveBuilder&) = delete;

  HiveBuilder& AddKey(std::string_view key);
  // Creates or replaces (keeping its place) the value `name` of `key`.
  HiveBuilder& PutValue(std::string_view key, std::string_view name, std::uint32_t type,
                        Bytes data);
  HiveBuilder& PutString(std::string_view key, std::string_view name, std::string_view text);
  HiveBuilder& PutDword(std::string_view key, std::string_view name, std::uint32_t number);
  void Save();

 private:
  hive_node_h Make(std::string_view key);

  std::string path_;
  hive_h* hive_;
};

// A key and its values as they are in the file; names in UTF-8.
struct DumpedValue {
  std::string name;
  std::uint32_t type;
  Bytes data;
  friend bool operator==(const DumpedValue&, const DumpedValue&) = default;
};
struct DumpedKey {
  std::string path;  // from the root, "" for the root itself
  std::vector<DumpedValue> values;
  friend bool operator==(const DumpedKey&, const DumpedKey&) = default;
};
// Every key of the hive at `path`, depth first in the hive's order.
using HiveDump = std::vector<DumpedKey>;
HiveDump DumpHive(const std::string& path);
// One line per key and per value, for failure messages that show the change.
std::string ToText(const HiveDump& dump);
// Sets a value in a dump the way a registry write does: an existing value of
// that name (ASCII case ignored) keeps its name and place.
void PutDumpedValue(HiveDump* dump, std::string_view key, std::string_view name, std::uint32_t type,
                    Bytes data);

// The key `key` of the hive at `path`, names compared ignoring ASCII case.
bool HiveHasKey(const std::string& path, std::string_view key);
std::optional<DumpedValue> HiveValue(const std::string& path, std::string_view key,
                                     std::string_view name);

}  // namespace hive_test
