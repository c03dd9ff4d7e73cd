// Windows-1252 against Unicode, as the hive store converts names and string
// data between libhivex and the program.

#include "platform/registry/cp1252_unicode.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes B(const std::string& s) {
  return Bytes(s.begin(), s.end());
}

TEST(Cp1252Unicode, NamesFromUtf8) {
  struct Case {
    std::string utf8;
    std::optional<std::string> cp1252;  // '?' for what has no form
    bool exact;                         // whether every character has a form
  };
  const std::vector<Case> cases = {
      {"VID_04F2", "VID_04F2", true},
      {"caf\xc3\xa9", "caf\xe9", true},                        // é: the same number
      {"\xe2\x82\xac\xc5\xa0\xc5\xb8", "\x80\x8a\x9f", true},  // € Š Ÿ from 0x80..0x9F
      {"\xc2\x81\xc2\x9d", "\x81\x9d", true},                  // undefined bytes: their C1 controls
      {"\xc2\x80", "?", false},                                // U+0080 is not 0x80 (that is €)
      {"A\xc5\x81"
       "B",
       "A?B", false},                     // Ł
      {"\xf0\x9f\x98\x80", "??", false},  // beyond U+FFFF: two code units
      {std::string("a\0b", 3), std::string("a\0b", 3), true},
      {"\xc3", std::nullopt, false},          // cut short
      {"\xc0\xaf", std::nullopt, false},      // overlong
      {"\xed\xa0\x80", std::nullopt, false},  // a surrogate
      {"\xff", std::nullopt, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(registry::Utf8ToCp1252(c.utf8), c.cp1252) << c.utf8;
    EXPECT_EQ(registry::Utf8ToCp1252Exactly(c.utf8),
              c.exact ? c.cp1252 : std::optional<std::string>())
        << c.utf8;
  }
}

TEST(Cp1252Unicode, EveryByteGoesToUnicodeAndBack) {
  std::string all;
  for (int byte = 0; byte < 256; ++byte) all.push_back(static_cast<char>(byte));
  EXPECT_EQ(registry::Utf8ToCp1252Exactly(registry::Cp1252ToUtf8(all)), all);
  const Bytes bytes = B(all);
  EXPECT_EQ(registry::Utf16leToCp1252(registry::Cp1252ToUtf16le(bytes)), bytes);
  EXPECT_EQ(registry::Cp1252ToUtf8("\x80\xe9"), "\xe2\x82\xac\xc3\xa9");
}

TEST(Cp1252Unicode, StringDataFromUtf16) {
  struct Case {
    Bytes utf16le;
    std::string cp1252;
  };
  const std::vector<Case> cases = {
      {B(std::string("I\0m\0\0\0", 6)), std::string("Im\0", 3)},  // NULs kept
      {B(std::string("I\0m\0g", 5)), "Im"},                       // odd last byte dropped
      {{0xAC, 0x20, 0xE9, 0x00}, "\x80\xe9"},                     // € é
      {{0x41, 0x01, 0x41, 0x00}, "?A"},                           // Ł (U+0141) A
      {{0x3D, 0xD8, 0x00, 0xDE}, "??"},                           // a surrogate pair
      {{}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(registry::Utf16leToCp1252(c.utf16le), B(c.cp1252));
  EXPECT_EQ(registry::Cp1252ToUtf16le(B("A\x80")), (Bytes{0x41, 0x00, 0xAC, 0x20}));
}

}  // namespace
