#pragma once

#include <cstddef>

namespace text {

// Upper-cases `count` bytes in place as Windows does for ANSI text: on Windows
// by CharUpperBuffA (current locale and code page), elsewhere by the
// Windows-1252 letter mapping. Digits, punctuation and the underscore are
// never changed.
void UpperCaseInPlace(char* bytes, std::size_t count);

// The Windows-1252 mapping itself, available on every platform so that stores
// that emulate the registry match names the way the system does.
char UpperCaseCp1252(char byte);

}  // namespace text
