#pragma once

// The numbers the program's registry operations speak (store.h): handles,
// results, access masks, value types, with the system's values.

#include <cstdint>

namespace registry {

// An open key. Opaque to callers; 0 is never a valid handle.
using KeyHandle = std::uintptr_t;

// 0 on success, otherwise a Windows error code. Callers test against 0 only.
using Status = long;

// Windows access masks, value types and error codes, with the system's
// numbers (the Windows build checks each against <windows.h>). Every store
// reports these codes, so results mean the same everywhere.
inline constexpr std::uint32_t KeyRead = 0x20019;             // KEY_READ
inline constexpr std::uint32_t KeyQueryValue = 0x0001;        // part of KEY_READ
inline constexpr std::uint32_t KeyEnumerateSubKeys = 0x0008;  // part of KEY_READ
inline constexpr std::uint32_t KeySetValue = 0x0002;
inline constexpr std::uint32_t KeyCreateSubKey = 0x0004;

inline constexpr std::uint32_t RegNone = 0;
inline constexpr std::uint32_t RegSz = 1;
inline constexpr std::uint32_t RegExpandSz = 2;
inline constexpr std::uint32_t RegBinary = 3;
inline constexpr std::uint32_t RegDword = 4;
inline constexpr std::uint32_t RegMultiSz = 7;

inline constexpr Status ErrorSuccess = 0;
inline constexpr Status ErrorFileNotFound = 2;
inline constexpr Status ErrorAccessDenied = 5;
inline constexpr Status ErrorInvalidHandle = 6;
inline constexpr Status ErrorOutOfMemory = 14;
inline constexpr Status ErrorWriteFault = 29;
inline constexpr Status ErrorInvalidParameter = 87;
inline constexpr Status ErrorBadPathname = 161;
inline constexpr Status ErrorMoreData = 234;
inline constexpr Status ErrorNoMoreItems = 259;
inline constexpr Status ErrorBadDatabase = 1009;  // ERROR_BADDB: not a usable hive

}  // namespace registry
