#pragma once

// A registry written down as plain data. One description builds the
// MemoryStore that the run sees and is the state the model walks, so the
// two start equal; the model then applies its own writes to it and the
// result must match the store after the run.
//
// Everything here is written from the registry's rules, not from the
// program's code: its own upper-casing, its own path reading.

#include <algorithm>
#include <array>
#include <cstdint>
#include <list>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/support/memory_store.h"

namespace model {

using Bytes = std::vector<std::uint8_t>;

struct Value {
  std::string name{};
  std::uint32_t type = 0;
  Bytes data{};
};

struct Key {
  std::string name{};
  std::vector<Value> values{};  // in the order they were put
  std::list<Key> children{};    // in the order they were made; a list keeps references valid
  std::uint32_t denied_rights = 0;
  bool fail_subkey_count = false;
  std::set<std::uint32_t> fail_enum_indexes{};
  bool fail_set_value = false;
};

// Windows-1252 upper case: a-z, the accented small letters à..þ (but not the
// division sign ÷), and the four small letters that live in 0x80..0x9F or
// at 0xFF. Nothing else changes.
inline char UpperByte(char byte) {
  const auto c = static_cast<unsigned char>(byte);
  unsigned char upper = c;
  if ('a' <= c && c <= 'z') upper = static_cast<unsigned char>(c - 'a' + 'A');
  if (0xE0 <= c && c <= 0xFE && c != 0xF7) upper = static_cast<unsigned char>(c - 0x20);
  if (c == 0x9A) upper = 0x8A;  // š
  if (c == 0x9C) upper = 0x8C;  // œ
  if (c == 0x9E) upper = 0x8E;  // ž
  if (c == 0xFF) upper = 0x9F;  // ÿ
  return static_cast<char>(upper);
}

// The inverse mapping, for spelling a name in another case.
inline char LowerByte(char byte) {
  const auto c = static_cast<unsigned char>(byte);
  unsigned char lower = c;
  if ('A' <= c && c <= 'Z') lower = static_cast<unsigned char>(c - 'A' + 'a');
  if (0xC0 <= c && c <= 0xDE && c != 0xD7) lower = static_cast<unsigned char>(c + 0x20);
  if (c == 0x8A) lower = 0x9A;
  if (c == 0x8C) lower = 0x9C;
  if (c == 0x8E) lower = 0x9E;
  if (c == 0x9F) lower = 0xFF;
  return static_cast<char>(lower);
}

// UpperByte of every byte, looked up: the scan fuzzer compares and sorts
// names on every run.
inline const std::array<char, 256> kUpperBytes = [] {
  std::array<char, 256> upper{};
  for (std::size_t c = 0; c < upper.size(); ++c) upper[c] = UpperByte(static_cast<char>(c));
  return upper;
}();

inline char UpperFast(char c) {
  return kUpperBytes[static_cast<unsigned char>(c)];
}

inline std::string Upper(std::string_view text) {
  std::string upper(text);
  for (char& c : upper) c = UpperFast(c);
  return upper;
}

// The bytes in front of the first NUL, or all of them.
inline std::string UpToNul(std::string_view bytes) {
  return std::string(bytes.substr(0, bytes.find('\0')));
}

inline std::string UpToNul(const Bytes& bytes) {
  std::string text;
  for (const std::uint8_t b : bytes) {
    if (b == 0) break;
    text.push_back(static_cast<char>(b));
  }
  return text;
}

// Whether two names are the same in any case. Upper-casing keeps the
// length, so names of other lengths never need converting.
inline bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (UpperFast(a[i]) != UpperFast(b[i])) return false;
  }
  return true;
}

inline Key* FindChild(Key& parent, std::string_view name) {
  for (Key& child : parent.children) {
    if (SameName(child.name, name)) return &child;
  }
  return nullptr;
}

// The child named `name` in any case, made when there is none (keeping the
// first spelling, as the registry does).
inline Key& Child(Key& parent, std::string_view name) {
  if (Key* found = FindChild(parent, name)) return *found;
  parent.children.push_back(Key{.name = std::string(name)});
  return parent.children.back();
}

// Makes every key along `path`; the names between backslashes must not be
// empty.
inline Key& MakePath(Key& root, std::string_view path) {
  Key* key = &root;
  while (!path.empty()) {
    const std::size_t cut = path.find('\\');
    key = &Child(*key, path.substr(0, cut));
    path = cut == std::string_view::npos ? std::string_view() : path.substr(cut + 1);
  }
  return *key;
}

// Replaces the value of that name in any case (keeping its first spelling)
// or adds it at the end.
inline void PutValue(Key& key, std::string_view name, std::uint32_t type, Bytes data) {
  for (Value& value : key.values) {
    if (SameName(value.name, name)) {
      value.type = type;
      value.data = std::move(data);
      return;
    }
  }
  key.values.push_back(Value{std::string(name), type, std::move(data)});
}

inline Value* FindValue(Key& key, std::string_view name) {
  for (Value& value : key.values) {
    if (SameName(value.name, name)) return &value;
  }
  return nullptr;
}

// The key a RegOpenKeyEx path names below `root`, or null: the empty path is
// the root; one trailing backslash is dropped; a leading backslash, or an
// empty name between two backslashes, names nothing.
inline Key* Resolve(Key& root, std::string_view path) {
  if (path.empty()) return &root;
  if (path.front() == '\\') return nullptr;
  if (path.back() == '\\') path.remove_suffix(1);
  Key* key = &root;
  std::size_t start = 0;
  while (key != nullptr) {
    const std::size_t end = std::min(path.find('\\', start), path.size());
    const std::string_view name = path.substr(start, end - start);
    if (name.empty()) return nullptr;
    key = FindChild(*key, name);
    if (end == path.size()) break;
    start = end + 1;
  }
  return key;
}

// Children in the order the registry enumerates them: by upper-cased name,
// byte by byte as unsigned values.
inline std::vector<Key*> EnumerationOrder(Key& key) {
  std::vector<std::pair<std::string, Key*>> sorted;
  for (Key& child : key.children) sorted.emplace_back(Upper(child.name), &child);
  std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
    return std::lexicographical_compare(
        a.first.begin(), a.first.end(), b.first.begin(), b.first.end(), [](char x, char y) {
          return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
        });
  });
  std::vector<Key*> order;
  for (const auto& entry : sorted) order.push_back(entry.second);
  return order;
}

namespace detail {

inline void BuildKey(const Key& key, const std::string& path, registry::MemoryStore& store) {
  if (!path.empty()) store.AddKey(path);
  for (const Value& value : key.values) store.PutValue(path, value.name, value.type, value.data);
  if (key.denied_rights != 0) store.DenyRights(path, key.denied_rights);
  if (key.fail_subkey_count) store.FailSubkeyCount(path);
  for (const std::uint32_t index : key.fail_enum_indexes) store.FailEnumIndex(path, index);
  if (key.fail_set_value) store.FailSetValue(path);
  for (const Key& child : key.children) {
    BuildKey(child, path.empty() ? child.name : path + "\\" + child.name, store);
  }
}

}  // namespace detail

// Fills an empty store with the keys, values and faults below `root`.
inline void BuildStore(const Key& root, registry::MemoryStore& store) {
  detail::BuildKey(root, "", store);
}

// Bytes as readable text for failure messages: printable ASCII as is, the
// rest as \xHH, long texts cut in the middle.
inline std::string Printable(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes.size() > 96 && i == 40) {
      out += "...(" + std::to_string(bytes.size()) + " bytes)...";
      i = bytes.size() - 40;
    }
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (c >= 0x20 && c < 0x7F) {
      out.push_back(static_cast<char>(c));
    } else {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

}  // namespace model
