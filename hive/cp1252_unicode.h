#pragma once

// Windows-1252 and Unicode, converted the way the ANSI registry calls of
// Windows convert between the UTF-16 a hive stores and what the program
// sees: names as UTF-16 code units, value data as UTF-16LE bytes.
//
// The five bytes Windows-1252 leaves undefined (0x81, 0x8D, 0x8F, 0x90,
// 0x9D) stand for the C1 controls of the same number, as Windows maps them,
// so every byte converts and converts back. A UTF-16 code unit with no
// Windows-1252 form becomes '?': a character beyond U+FFFF, written as two
// units, becomes "??".

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace hive {

// The Windows-1252 byte of one UTF-16 code unit, or nullopt when it has none.
std::optional<char> Cp1252Of(char16_t unit);

// Every byte of `text` as its Unicode character.
std::u16string Cp1252ToUtf16(std::string_view text);

// The Windows-1252 form of `name`, '?' standing for each code unit that has
// none.
std::string Utf16ToCp1252(std::u16string_view name);

// The Windows-1252 form of `name` only when every code unit has one: a name
// with any other character can never equal a Windows-1252 name.
std::optional<std::string> Utf16ToCp1252Exactly(std::u16string_view name);

// String value data as RegQueryValueExA returns it: each UTF-16LE code unit
// as one byte, NULs included; an odd last byte is not a code unit and is
// dropped.
std::vector<std::uint8_t> Utf16leToCp1252(std::span<const std::uint8_t> data);

// String value data as RegSetValueExA stores it: each byte as one UTF-16LE
// code unit.
std::vector<std::uint8_t> Cp1252ToUtf16le(std::span<const std::uint8_t> data);

}  // namespace hive
