#include <windows.h>

#include "platform/text/upper_case.h"

namespace text {

void UpperCaseInPlace(char* bytes, std::size_t count) {
  // The texts upper-cased are key names and value data of at most 4096
  // bytes: the count always fits CharUpperBuffA's DWORD.
  CharUpperBuffA(bytes, static_cast<DWORD>(count));
}

}  // namespace text
