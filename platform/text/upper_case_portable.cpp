/*
 * Upper-cases ANSI text off Windows, one byte at a time, through the Windows-1252 mapping.
 */
#include "platform/text/upper_case.h"

namespace text {

void UpperCaseInPlace(char* bytes, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) bytes[i] = UpperCaseCp1252(bytes[i]);
}

}  // namespace text
