/*
 * Renders the model registry and its expected flags as text. RegistryText walks the whole tree
 * depth first; ChangesText and ResetText write one key block per targeted driver key; ExpectedText
 * writes sorted tab-separated lines. The .reg outputs share kHeader and CRLF line ends, and
 * ValueLine picks each value's regedit form from its type number.
 */
#include "bench/reg_text.h"

#include <algorithm>
#include <cstdio>
#include <vector>

namespace bench {
namespace {

constexpr char kHeader[] = "Windows Registry Editor Version 5.00\r\n\r\n";

// Escapes backslash and double quote, so a\b becomes "a\\b".
std::string Quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Writes lower-case two-digit bytes with the separator only between them: {0x10,0,0,0} with ","
// gives 10,00,00,00, and with "" gives 10000000.
std::string Hex(const std::vector<std::uint8_t>& data, const char* separator) {
  std::string out;
  char byte[3];
  for (std::size_t i = 0; i < data.size(); ++i) {
    std::snprintf(byte, sizeof byte, "%02x", data[i]);
    if (i != 0) out += separator;
    out += byte;
  }
  return out;
}

// The model's strings are ASCII: one byte per UTF-16 unit, then the NUL.
std::string Narrow(const std::vector<std::uint8_t>& data) {
  std::string text;
  // Keeps the low byte of each pair and stops at the first zero unit: 41 00 42 00 00 00 gives
  // "AB".
  for (std::size_t i = 0; i + 1 < data.size() && data[i] != 0; i += 2) {
    text += static_cast<char>(data[i]);
  }
  return text;
}

std::string ValueLine(const Value& value) {
  // An empty name is the key's default value, which regedit writes as @.
  const std::string name = value.name.empty() ? "@" : Quoted(value.name);
  char number[16];
  // Type 1 is a quoted string; type 4 is printed high byte first from little-endian data, so 10 00
  // 00 00 becomes dword:00000010; type 3 is hex:; any other type N becomes hex(N) with N in hex,
  // e.g. 7 gives hex(7).
  switch (value.type) {
    case 1:
      return name + "=" + Quoted(Narrow(value.data)) + "\r\n";
    case 4:
      std::snprintf(number, sizeof number, "%02x%02x%02x%02x", value.data[3], value.data[2],
                    value.data[1], value.data[0]);
      return name + "=dword:" + number + "\r\n";
    case 3:
      return name + "=hex:" + Hex(value.data, ",") + "\r\n";
    default:
      std::snprintf(number, sizeof number, "%x", value.type);
      return name + "=hex(" + number + "):" + Hex(value.data, ",") + "\r\n";
  }
}

// Each block is the header, its values and a blank line, and children follow their parent in the
// tree's own order.
void AppendKey(const Key& key, const std::string& path, std::string& out) {
  out += "[" + path + "]\r\n";
  for (const Value& value : key.values) out += ValueLine(value);
  out += "\r\n";
  for (const auto& child : key.children) AppendKey(*child, path + "\\" + child->name, out);
}

// driver_key is "{class guid}\NNNN" below Class; the prefixes make it a full HKEY_LOCAL_MACHINE
// path.
std::string DriverKeyPath(const ExpectedFlags& flags) {
  return std::string(kSystemKey) + "\\" + kClassKey + "\\" + flags.driver_key;
}

}  // namespace

std::string RegistryText(const Key& root) {
  std::string out = kHeader;
  for (const auto& child : root.children) {
    // The root key itself gets no block; its children sit directly below
    // HKEY_LOCAL_MACHINE\SYSTEM.
    AppendKey(*child, std::string(kSystemKey) + "\\" + child->name, out);
  }
  return out;
}

std::string ChangesText(const SyntheticSystem& system) {
  std::string out = kHeader;
  for (const ExpectedFlags& flags : system.flags) {
    // Entries with target false describe flags already present that the run leaves alone, so they
    // get no block.
    if (flags.target) out += "[" + DriverKeyPath(flags) + "]\r\n" + ValueLine(flags.flags) + "\r\n";
  }
  return out;
}

std::string ResetText(const SyntheticSystem& system) {
  std::string out = kHeader;
  for (const ExpectedFlags& flags : system.flags) {
    if (!flags.target) continue;
    out += "[" + DriverKeyPath(flags) + "]\r\n";
    // "=-" is regedit's syntax for deleting a value; otherwise the earlier bytes are written back
    // as a dword.
    out += flags.before.empty() ? std::string("\"UvcFlags\"=-\r\n")
                                : ValueLine({"UvcFlags", 4, flags.before});
    out += "\r\n";
  }
  return out;
}

std::string ExpectedText(const SyntheticSystem& system) {
  std::vector<std::string> lines;
  for (const auto& flags : system.flags) {
    std::string key = flags.driver_key;
    // Only ASCII letters are upper-cased. Sorting afterwards by plain byte order makes the output
    // independent of the order of system.flags.
    std::transform(key.begin(), key.end(), key.begin(),
                   [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; });
    lines.push_back(key + "\t" + std::to_string(flags.flags.type) + "\t" +
                    Hex(flags.flags.data, "") + "\n");
  }
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const std::string& line : lines) out += line;
  return out;
}

}  // namespace bench
