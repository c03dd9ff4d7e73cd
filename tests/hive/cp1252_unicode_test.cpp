// Windows-1252 against Unicode, as the hive store converts names and string
// data between the hive and the program.

#include "hive/cp1252_unicode.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes B(const std::string& s) {
  return Bytes(s.begin(), s.end());
}

TEST(Cp1252Unicode, NamesFromUtf16) {
  struct Case {
    std::u16string name;
    std::string cp1252;  // '?' for what has no form
    bool exact;          // whether every code unit has a form
  };
  const std::vector<Case> cases = {
      {u"VID_04F2", "VID_04F2", true},
      {u"caf\u00e9", "caf\xe9", true},                // é: the same number
      {u"\u20ac\u0160\u0178", "\x80\x8a\x9f", true},  // € Š Ÿ from 0x80..0x9F
      {u"\u0081\u009d", "\x81\x9d", true},            // undefined bytes: their C1 controls
      {u"\u0080", "?", false},                        // U+0080 is not 0x80 (that is €)
      {u"A\u0141B", "A?B", false},                    // Ł
      {u"\xd83d\xde00", "??", false},                 // beyond U+FFFF: two code units
      {std::u16string(u"a\0b", 3), std::string("a\0b", 3), true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hive::Utf16ToCp1252(c.name), c.cp1252) << c.cp1252;
    EXPECT_EQ(hive::Utf16ToCp1252Exactly(c.name),
              c.exact ? std::optional<std::string>(c.cp1252) : std::nullopt)
        << c.cp1252;
  }
}

TEST(Cp1252Unicode, EveryByteGoesToUnicodeAndBack) {
  std::string all;
  for (int byte = 0; byte < 256; ++byte) all.push_back(static_cast<char>(byte));
  EXPECT_EQ(hive::Utf16ToCp1252Exactly(hive::Cp1252ToUtf16(all)), all);
  const Bytes bytes = B(all);
  EXPECT_EQ(hive::Utf16leToCp1252(hive::Cp1252ToUtf16le(bytes)), bytes);
  EXPECT_EQ(hive::Cp1252ToUtf16("\x80\xe9"), u"\u20ac\u00e9");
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
  for (const Case& c : cases) EXPECT_EQ(hive::Utf16leToCp1252(c.utf16le), B(c.cp1252));
  EXPECT_EQ(hive::Cp1252ToUtf16le(B("A\x80")), (Bytes{0x41, 0x00, 0xAC, 0x20}));
}

}  // namespace
