#pragma once

// The program's whole use of the registry: six operations on keys below
// HKEY_LOCAL_MACHINE. On Windows each one is the advapi32 call of the same
// shape; elsewhere an installed Store serves them (see store.h).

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

// RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, access, key). `path` is never
// null; the empty text names HKEY_LOCAL_MACHINE itself. On failure *key is
// untouched and nothing needs closing; no key is ever created.
Status OpenKey(const char* path, std::uint32_t access, KeyHandle* key);

// RegQueryInfoKeyA asking for the number of direct subkeys only.
Status QuerySubkeyCount(KeyHandle key, std::uint32_t* count);

// RegEnumKeyA: the NUL-terminated name of subkey `index` into `name`, which
// holds `size` bytes. After a failure its contents are undefined.
Status EnumKeyName(KeyHandle key, std::uint32_t index, char* name, std::uint32_t size);

// RegQueryValueExA: on entry *size is the buffer's size; on success it is
// the number of bytes stored in `data`, and nothing past them is written.
// A value larger than the buffer fails (ErrorMoreData). After any failure
// the buffer's contents are undefined (Windows may have filled part of it):
// callers must not use them. The type is asked for only when `type` is not
// null (the setting program never asks; the checks do).
Status QueryValue(KeyHandle key, const char* name, std::uint8_t* data, std::uint32_t* size,
                  std::uint32_t* type = nullptr);

// RegSetValueExA(key, name, 0, type, data, size): creates or replaces.
Status SetValue(KeyHandle key, const char* name, std::uint32_t type, const std::uint8_t* data,
                std::uint32_t size);

// RegCloseKey.
Status CloseKey(KeyHandle key);

}  // namespace registry
