#include "platform/text/upper_case.h"

namespace text {

char UpperCaseCp1252(char byte) {
  const auto c = static_cast<unsigned char>(byte);
  if (c >= 'a' && c <= 'z') return static_cast<char>(c - 0x20);
  // à..þ map onto À..Þ; ÷ (0xF7) sits among them and is not a letter.
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return static_cast<char>(c - 0x20);
  switch (c) {
    case 0x9A:
      return static_cast<char>(0x8A);  // š -> Š
    case 0x9C:
      return static_cast<char>(0x8C);  // œ -> Œ
    case 0x9E:
      return static_cast<char>(0x8E);  // ž -> Ž
    case 0xFF:
      return static_cast<char>(0x9F);  // ÿ -> Ÿ
    default:
      return byte;
  }
}

}  // namespace text
