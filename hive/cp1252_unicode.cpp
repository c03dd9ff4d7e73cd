#include "hive/cp1252_unicode.h"

#include <array>

namespace hive {
namespace {

// Unicode of the bytes 0x80..0x9F; every other byte is its own code point.
constexpr std::array<char16_t, 32> kHighControls = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,  // 80..87
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,  // 88..8F
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 90..97
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,  // 98..9F
};

constexpr char kNoForm = '?';

char16_t ToUnicode(std::uint8_t byte) {
  return byte >= 0x80 && byte <= 0x9F ? kHighControls[byte - 0x80u] : char16_t{byte};
}

// The byte for UTF-16 code unit `unit`, or nullopt when it has none.
std::optional<char> FromUnicode(char32_t unit) {
  if (unit < 0x80 || (unit >= 0xA0 && unit <= 0xFF)) return static_cast<char>(unit);
  for (std::size_t i = 0; i < kHighControls.size(); ++i) {
    if (kHighControls[i] == unit) return static_cast<char>(0x80 + i);
  }
  return std::nullopt;
}

// Converts `name`; with `exactly`, fails on the first code unit that has no
// Windows-1252 form instead of writing '?'.
std::optional<std::string> FromUtf16(std::u16string_view name, bool exactly) {
  std::string out;
  out.reserve(name.size());
  for (const char16_t unit : name) {
    const std::optional<char> byte = FromUnicode(unit);
    if (!byte && exactly) return std::nullopt;
    out.push_back(byte.value_or(kNoForm));
  }
  return out;
}

}  // namespace

std::optional<char> Cp1252Of(char16_t unit) {
  return FromUnicode(unit);
}

std::u16string Cp1252ToUtf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (const char byte : text) out.push_back(ToUnicode(static_cast<std::uint8_t>(byte)));
  return out;
}

std::string Utf16ToCp1252(std::u16string_view name) {
  return *FromUtf16(name, false);
}

std::optional<std::string> Utf16ToCp1252Exactly(std::u16string_view name) {
  return FromUtf16(name, true);
}

std::vector<std::uint8_t> Utf16leToCp1252(std::span<const std::uint8_t> data) {
  std::vector<std::uint8_t> out;
  out.reserve(data.size() / 2);
  for (std::size_t at = 0; at + 1 < data.size(); at += 2) {
    const char32_t unit = data[at] | static_cast<char32_t>(data[at + 1]) << 8;
    out.push_back(static_cast<std::uint8_t>(FromUnicode(unit).value_or(kNoForm)));
  }
  return out;
}

std::vector<std::uint8_t> Cp1252ToUtf16le(std::span<const std::uint8_t> data) {
  std::vector<std::uint8_t> out;
  out.reserve(2 * data.size());
  for (const std::uint8_t byte : data) {
    const char16_t unit = ToUnicode(byte);
    out.push_back(static_cast<std::uint8_t>(unit));
    out.push_back(static_cast<std::uint8_t>(unit >> 8));
  }
  return out;
}

}  // namespace hive
