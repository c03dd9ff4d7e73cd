#include <windows.h>

#include "platform/text/upper_case.h"

namespace text {

void UpperCaseInPlace(char* bytes, std::size_t count) {
  // CharUpperBuffA takes a DWORD count; no text the program handles comes
  // near that size, but convert in slices so a huge one is still whole.
  constexpr std::size_t kSlice = 0x40000000;
  while (count > 0) {
    const std::size_t slice = count < kSlice ? count : kSlice;
    CharUpperBuffA(bytes, static_cast<DWORD>(slice));
    bytes += slice;
    count -= slice;
  }
}

}  // namespace text
