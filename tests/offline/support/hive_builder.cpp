/*
 * Builds test hives through libhivex and reads them back. HiveBuilder writes the empty hive image,
 * opens it for writing, creates keys and values through that handle, and commits on Save. The
 * readers open a hive read-only for each call, find keys by comparing names while ignoring ASCII
 * case, and flatten a hive depth first into a HiveDump. PutDumpedValue edits such a dump to give
 * the expected result of a write. Arrays and strings returned by libhivex are released with free
 * through Owned, also when Fail throws.
 */
#include "tests/offline/support/hive_builder.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "tests/offline/support/empty_hive.h"

namespace hive_test {
namespace {

struct Free {
  void operator()(void* p) const { std::free(p); }
};
template <typename T>
using Owned = std::unique_ptr<T, Free>;

[[noreturn]] void Fail(const std::string& what) {
  throw std::runtime_error("hive fixture: " + what);
}

// "A\\B" gives {"A","B"}; "" gives none, which means the root; "A\\" gives {"A"}; "A\\\\B" gives
// {"A","","B"}.
std::vector<std::string_view> Split(std::string_view key) {
  std::vector<std::string_view> names;
  while (!key.empty()) {
    const std::size_t cut = key.find('\\');
    names.push_back(key.substr(0, cut));
    if (cut == std::string_view::npos) break;
    key.remove_prefix(cut + 1);
  }
  return names;
}

// Only A–Z are folded, so names that differ in the case of a non-ASCII letter stay different.
bool SameAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Low byte first; only the unit's low 16 bits are written.
void AppendUnit(char32_t unit, Bytes* out) {
  out->push_back(static_cast<std::uint8_t>(unit));
  out->push_back(static_cast<std::uint8_t>(unit >> 8));
}

// Takes ownership of the text and frees it whether the text is returned or Fail throws.
std::string Name(char* owned_text) {
  const Owned<char> text(owned_text);
  if (text == nullptr) Fail("unreadable name");
  return text.get();
}

// By reference: libhivex stores the file's type number, which may lie
// outside the enum's values, and loading such an enum by value is undefined.
std::uint32_t TypeOf(const hive_type& type) {
  std::uint32_t number;
  std::memcpy(&number, &type, sizeof number);
  return number;
}

// The handle array ends with 0; a null data pointer with length 0 is taken as an empty value.
std::vector<DumpedValue> Values(hive_h* hive, hive_node_h node) {
  const Owned<hive_value_h> handles(hivex_node_values(hive, node));
  if (handles == nullptr) Fail("unreadable value list");
  std::vector<DumpedValue> values;
  for (hive_value_h* v = handles.get(); *v != 0; ++v) {
    hive_type type;
    std::size_t length = 0;
    const Owned<char> data(hivex_value_value(hive, *v, &type, &length));
    if (data == nullptr && length != 0) Fail("unreadable value");
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(data.get());
    values.push_back({Name(hivex_value_key(hive, *v)), TypeOf(type), Bytes(bytes, bytes + length)});
  }
  return values;
}

// Keys come in preorder: each key before its subkeys, in the order libhivex lists them. The root's
// path is "", so its subkeys get no leading backslash.
void DumpNode(hive_h* hive, hive_node_h node, const std::string& path, HiveDump* dump) {
  dump->push_back({path, Values(hive, node)});
  const Owned<hive_node_h> children(hivex_node_children(hive, node));
  if (children == nullptr) Fail("unreadable subkey list");
  for (hive_node_h* child = children.get(); *child != 0; ++child) {
    const std::string name = Name(hivex_node_name(hive, *child));
    DumpNode(hive, *child, path.empty() ? name : path + "\\" + name, dump);
  }
}

// Opens `path` read-only, runs `use` on it, closes it.
template <typename Use>
auto WithHive(const std::string& path, Use use) {
  // Flags 0 open the hive read-only; Closer closes it even when `use` throws.
  hive_h* hive = hivex_open(path.c_str(), 0);
  if (hive == nullptr) Fail("cannot open " + path);
  struct Closer {
    hive_h* hive;
    ~Closer() { hivex_close(hive); }
  } closer{hive};
  return use(hive);
}

// Returns 0 as soon as one name along the path is missing. The first match in hive order wins, and
// "" gives the root.
hive_node_h FindKey(hive_h* hive, std::string_view key) {
  hive_node_h node = hivex_root(hive);
  for (const std::string_view name : Split(key)) {
    const Owned<hive_node_h> children(hivex_node_children(hive, node));
    if (children == nullptr) Fail("unreadable subkey list");
    hive_node_h found = 0;
    for (hive_node_h* child = children.get(); *child != 0 && found == 0; ++child) {
      if (SameAscii(Name(hivex_node_name(hive, *child)), name)) found = *child;
    }
    if (found == 0) return 0;
    node = found;
  }
  return node;
}

}  // namespace

// Expects well-formed UTF-8, with the sequence length taken from the lead byte. For "é" (C3 A9):
// length 2, c = 0xC3 & 0x1F = 0x03, then (0x03<<6)|0x29 = 0xE9, giving E9 00. For U+1F600, 0xF600
// >> 10 = 0x3D gives the unit D83D, and 0xF600 & 0x3FF = 0x200 gives DE00.
Bytes Utf16(std::string_view text) {
  Bytes out;
  for (std::size_t at = 0; at < text.size();) {
    const auto lead = static_cast<unsigned char>(text[at]);
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    char32_t c = lead;
    if (length > 1) c &= 0x3Fu >> (length - 1);
    for (std::size_t i = 1; i < length; ++i) {
      c = (c << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3Fu);
    }
    at += length;
    if (c > 0xFFFF) {
      AppendUnit(0xD800 + ((c - 0x10000) >> 10), &out);
      AppendUnit(0xDC00 + ((c - 0x10000) & 0x3FF), &out);
    } else {
      AppendUnit(c, &out);
    }
  }
  return out;
}

Bytes Utf16z(std::string_view text) {
  Bytes out = Utf16(text);
  out.push_back(0);
  out.push_back(0);
  return out;
}

// Only bytes 0x80–0x9F are looked up in kHigh; every other byte becomes the code unit of the same
// value.
Bytes Cp1252AsUtf16(const Bytes& text) {
  static constexpr char16_t kHigh[32] = {
      0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
      0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
      0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
  Bytes out;
  for (const std::uint8_t byte : text) {
    AppendUnit(byte >= 0x80 && byte < 0xA0 ? kHigh[byte - 0x80] : char16_t{byte}, &out);
  }
  return out;
}

// Little-endian: 0x12345678 gives 78 56 34 12.
Bytes Dword(std::uint32_t number) {
  return {static_cast<std::uint8_t>(number), static_cast<std::uint8_t>(number >> 8),
          static_cast<std::uint8_t>(number >> 16), static_cast<std::uint8_t>(number >> 24)};
}

// Overwrites whatever is at `path` with the empty image, sequence 1, before opening it for
// writing.
HiveBuilder::HiveBuilder(std::string path) : path_(std::move(path)) {
  WriteFileBytes(path_, EmptyHiveImage());
  hive_ = hivex_open(path_.c_str(), HIVEX_OPEN_WRITE);
  if (hive_ == nullptr) Fail("libhivex refused the empty hive at " + path_);
}

// hive_ is never null here, since the constructor throws otherwise; closing without Save leaves
// the file as the empty image.
HiveBuilder::~HiveBuilder() {
  hivex_close(hive_);
}

// A missing key is created, and so is each missing parent; "" gives the root.
hive_node_h HiveBuilder::Make(std::string_view key) {
  hive_node_h node = hivex_root(hive_);
  for (const std::string_view name : Split(key)) {
    const std::string text(name);
    hive_node_h child = hivex_node_get_child(hive_, node, text.c_str());
    if (child == 0) child = hivex_node_add_child(hive_, node, text.c_str());
    if (child == 0) Fail("cannot add key " + text);
    node = child;
  }
  return node;
}

HiveBuilder& HiveBuilder::AddKey(std::string_view key) {
  Make(key);
  return *this;
}

// The type is copied into place bytewise, for the reason given at TypeOf. `data` is owned by this
// call's parameter and outlives hivex_node_set_value.
HiveBuilder& HiveBuilder::PutValue(std::string_view key, std::string_view name, std::uint32_t type,
                                   Bytes data) {
  const hive_node_h node = Make(key);
  std::string value_name(name);
  hive_set_value value{};
  value.key = value_name.data();
  std::memcpy(&value.t, &type, sizeof type);
  value.len = data.size();
  value.value = reinterpret_cast<char*>(data.data());
  if (hivex_node_set_value(hive_, node, &value, 0) != 0) Fail("cannot set " + value_name);
  return *this;
}

HiveBuilder& HiveBuilder::PutString(std::string_view key, std::string_view name,
                                    std::string_view text) {
  return PutValue(key, name, kRegSz, Utf16z(text));
}

HiveBuilder& HiveBuilder::PutDword(std::string_view key, std::string_view name,
                                   std::uint32_t number) {
  return PutValue(key, name, kRegDword, Dword(number));
}

// A null file name makes libhivex write back to the file it opened.
void HiveBuilder::Save() {
  if (hivex_commit(hive_, nullptr, 0) != 0) Fail("cannot save " + path_);
}

HiveDump DumpHive(const std::string& path) {
  return WithHive(path, [](hive_h* hive) {
    HiveDump dump;
    DumpNode(hive, hivex_root(hive), "", &dump);
    return dump;
  });
}

// A value "X" of type 4 holding 1 shows as `  "X" type 4 data 01 00 00 00`.
std::string ToText(const HiveDump& dump) {
  std::string out;
  for (const DumpedKey& key : dump) {
    out += "[" + key.path + "]\n";
    for (const DumpedValue& value : key.values) {
      char type[16];
      std::snprintf(type, sizeof type, "%u", value.type);
      out += "  \"" + value.name + "\" type " + type + " data";
      for (const std::uint8_t byte : value.data) {
        char hex[4];
        std::snprintf(hex, sizeof hex, " %02x", byte);
        out += hex;
      }
      out += "\n";
    }
  }
  return out;
}

// The key must already be in the dump: a matching value is updated in place; otherwise the new
// value goes last under the first matching key.
void PutDumpedValue(HiveDump* dump, std::string_view key, std::string_view name, std::uint32_t type,
                    Bytes data) {
  for (DumpedKey& dumped : *dump) {
    if (!SameAscii(dumped.path, key)) continue;
    for (DumpedValue& value : dumped.values) {
      if (SameAscii(value.name, name)) {
        value.type = type;
        value.data = std::move(data);
        return;
      }
    }
    dumped.values.push_back({std::string(name), type, std::move(data)});
    return;
  }
  Fail("no key " + std::string(key) + " in the dump");
}

bool HiveHasKey(const std::string& path, std::string_view key) {
  return WithHive(path, [&](hive_h* hive) { return FindKey(hive, key) != 0; });
}

// Gives the first value whose name matches ignoring ASCII case; nullopt when the key or the value
// is missing.
std::optional<DumpedValue> HiveValue(const std::string& path, std::string_view key,
                                     std::string_view name) {
  return WithHive(path, [&](hive_h* hive) -> std::optional<DumpedValue> {
    const hive_node_h node = FindKey(hive, key);
    if (node == 0) return std::nullopt;
    for (DumpedValue& value : Values(hive, node)) {
      if (SameAscii(value.name, name)) return std::move(value);
    }
    return std::nullopt;
  });
}

}  // namespace hive_test
