/*
 * Converts text between Windows-1252 bytes and UTF-8 or UTF-16LE. Each byte becomes a code point
 * through ToUnicode, where only 0x80..0x9F go through the table. FromUnicode reverses this by
 * searching the same table. UTF-8 input is decoded one character at a time by NextUtf8. The
 * lenient conversions write '?' where a character has no byte, and the exact one fails instead.
 */
#include "platform/registry/cp1252_unicode.h"

#include <array>

namespace registry {
namespace {

// Unicode of the bytes 0x80..0x9F; every other byte is its own code point.
constexpr std::array<char16_t, 32> kHighControls = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,  // 80..87
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,  // 88..8F
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 90..97
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,  // 98..9F
};

constexpr char kNoForm = '?';

// Every byte outside 0x80..0x9F, 0xA0..0xFF included, keeps its value as the code point, so 0xE9
// gives U+00E9.
char16_t ToUnicode(std::uint8_t byte) {
  return byte >= 0x80 && byte <= 0x9F ? kHighControls[byte - 0x80u] : char16_t{byte};
}

// The byte for UTF-16 code unit `unit`, or nullopt when it has none.
std::optional<char> FromUnicode(char32_t unit) {
  // Code points below 0x80 and in 0xA0..0xFF are their own byte. Anything else, surrogates
  // included, has a byte only if the table holds it, and the table is searched front to back.
  if (unit < 0x80 || (unit >= 0xA0 && unit <= 0xFF)) return static_cast<char>(unit);
  for (std::size_t i = 0; i < kHighControls.size(); ++i) {
    if (kHighControls[i] == unit) return static_cast<char>(0x80 + i);
  }
  return std::nullopt;
}

// Three bytes at most are written, which is enough for any char16_t from ToUnicode. For example,
// U+00E9 gives 0xC0|0x03 = 0xC3, then 0x80|0x29 = 0xA9.
void AppendUtf8(char32_t c, std::string* out) {
  if (c < 0x80) {
    out->push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (c >> 6)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xE0 | (c >> 12)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Reads one character of `utf8` at *at and moves past it; nullopt on a
// malformed, overlong or surrogate sequence.
std::optional<char32_t> NextUtf8(std::string_view utf8, std::size_t* at) {
  const auto lead = static_cast<unsigned char>(utf8[*at]);
  std::size_t length = 0;
  char32_t c = 0;
  if (lead < 0x80) {
    ++*at;
    return lead;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, c = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, c = lead & 0x0Fu;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, c = lead & 0x07u;
  } else {
    return std::nullopt;
  }
  // Checks that the rest of the input covers the whole sequence before any continuation byte is
  // read. A lead of 0xE2 as the last byte therefore fails here.
  if (utf8.size() - *at < length) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(utf8[*at + i]);
    if ((next & 0xC0) != 0x80) return std::nullopt;
    c = (c << 6) | (next & 0x3Fu);
  }
  // Indexed by length, this rejects overlong forms: E0 80 80 decodes to 0, which is below 0x800. A
  // lead of 0xF4 followed by bytes giving more than 0x10FFFF is also rejected.
  const char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (c < smallest[length] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
  *at += length;
  return c;
}

// Converts `utf8`; with `exactly`, fails on the first character that has no
// Windows-1252 form instead of writing '?'.
std::optional<std::string> FromUtf8(std::string_view utf8, bool exactly) {
  std::string out;
  out.reserve(utf8.size());
  // A malformed sequence anywhere fails the whole conversion, even when `exactly` is false.
  for (std::size_t at = 0; at < utf8.size();) {
    const std::optional<char32_t> c = NextUtf8(utf8, &at);
    if (!c) return std::nullopt;
    if (const std::optional<char> byte = FromUnicode(*c)) {
      out.push_back(*byte);
    } else if (exactly) {
      return std::nullopt;
    } else {
      // Two code units beyond the basic plane, one '?' for each.
      out.append(*c > 0xFFFF ? 2 : 1, kNoForm);
    }
  }
  return out;
}

}  // namespace

std::string Cp1252ToUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char byte : text) AppendUtf8(ToUnicode(static_cast<std::uint8_t>(byte)), &out);
  return out;
}

std::optional<std::string> Utf8ToCp1252(std::string_view utf8) {
  return FromUtf8(utf8, false);
}

std::optional<std::string> Utf8ToCp1252Exactly(std::string_view utf8) {
  return FromUtf8(utf8, true);
}

std::vector<std::uint8_t> Utf16leToCp1252(std::span<const std::uint8_t> data) {
  std::vector<std::uint8_t> out;
  out.reserve(data.size() / 2);
  // An odd trailing byte is dropped. Each code unit is looked up alone, so a surrogate pair
  // becomes two '?'.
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

}  // namespace registry
