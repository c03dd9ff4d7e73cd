#pragma once

#include <cstdint>

#include "platform/registry/store.h"
#include "platform/text/ansi_string.h"

inline constexpr char UvcFlagsValueName[] = "UvcFlags";
// Written as a REG_DWORD: the bytes 10 00 00 00.
inline constexpr std::uint32_t UvcFlagsValue = 16;

// Sets "UvcFlags" of the driver key at `driver_key_path` (below
// HKEY_LOCAL_MACHINE in `store`) to the REG_DWORD 16, replacing any earlier value of
// any type. A key that is missing or refuses write access is left alone and
// never created.
void SetUvcFlags(registry::Store& store, text::AnsiString driver_key_path);

// The same, saying how it went: the status of the open or of the write
// (ErrorSuccess when the value was set).
registry::Status WriteUvcFlags(registry::Store& store, text::AnsiString driver_key_path);

// What a driver key holds, as the read-only checks see it.
enum class FlagState {
  Holds16,      // "UvcFlags" is the REG_DWORD 16: nothing to set
  Missing,      // the key has no "UvcFlags"
  OtherValue,   // a REG_DWORD of another number, or of another size
  OtherType,    // a value of another type, or one too large for the buffer
                //   (NameBufferSize bytes): its type is not read then
  NoDriverKey,  // no such driver key
  Unreadable,   // the key or the value could not be read (access denied, ...)
};

// Reads "UvcFlags" of the driver key at `driver_key_path` with read access
// only; changes nothing.
FlagState ReadUvcFlags(registry::Store& store, text::AnsiString driver_key_path);
