#pragma once

#include <cstdint>

#include "platform/text/ansi_string.h"

inline constexpr char UvcFlagsValueName[] = "UvcFlags";
// Written as a REG_DWORD: the bytes 10 00 00 00.
inline constexpr std::uint32_t UvcFlagsValue = 16;

// Sets "UvcFlags" of the driver key at `driver_key_path` (below
// HKEY_LOCAL_MACHINE) to the REG_DWORD 16, replacing any earlier value of
// any type. A key that is missing or refuses write access is left alone and
// never created.
void SetUvcFlags(text::AnsiString driver_key_path);
