#include <windows.h>

#include "platform/registry/windows_store.h"

namespace registry {

// The layer's numbers are the system's own: what the callers pass and test
// goes to and comes from advapi32 unchanged.
static_assert(KeyRead == KEY_READ);
static_assert(KeyQueryValue == KEY_QUERY_VALUE);
static_assert(KeyEnumerateSubKeys == KEY_ENUMERATE_SUB_KEYS);
static_assert(KeySetValue == KEY_SET_VALUE);
static_assert(KeyCreateSubKey == KEY_CREATE_SUB_KEY);

static_assert(RegNone == REG_NONE);
static_assert(RegSz == REG_SZ);
static_assert(RegExpandSz == REG_EXPAND_SZ);
static_assert(RegBinary == REG_BINARY);
static_assert(RegDword == REG_DWORD);
static_assert(RegMultiSz == REG_MULTI_SZ);

static_assert(ErrorSuccess == ERROR_SUCCESS);
static_assert(ErrorFileNotFound == ERROR_FILE_NOT_FOUND);
static_assert(ErrorAccessDenied == ERROR_ACCESS_DENIED);
static_assert(ErrorInvalidHandle == ERROR_INVALID_HANDLE);
static_assert(ErrorOutOfMemory == ERROR_OUTOFMEMORY);
static_assert(ErrorWriteFault == ERROR_WRITE_FAULT);
static_assert(ErrorInvalidParameter == ERROR_INVALID_PARAMETER);
static_assert(ErrorBadPathname == ERROR_BAD_PATHNAME);
static_assert(ErrorMoreData == ERROR_MORE_DATA);
static_assert(ErrorNoMoreItems == ERROR_NO_MORE_ITEMS);
static_assert(ErrorBadDatabase == ERROR_BADDB);

// Results pass through as LONG; handles as HKEY.
static_assert(sizeof(Status) == sizeof(LONG));
static_assert(sizeof(KeyHandle) == sizeof(HKEY));

namespace {

HKEY ToHkey(KeyHandle key) {
  return reinterpret_cast<HKEY>(key);
}

}  // namespace

Status WindowsStore::OpenKey(const char* path, std::uint32_t access, KeyHandle* key) {
  HKEY opened = nullptr;
  const LONG status = RegOpenKeyExA(HKEY_LOCAL_MACHINE,  // every path is below HKLM
                                    path,                // never null; "" is HKLM itself
                                    0,                   // no options
                                    access,              // KEY_READ or set-value rights
                                    &opened);
  if (status == ERROR_SUCCESS) *key = reinterpret_cast<KeyHandle>(opened);
  return status;
}

Status WindowsStore::QuerySubkeyCount(KeyHandle key, std::uint32_t* count) {
  DWORD subkeys = 0;
  const LONG status = RegQueryInfoKeyA(ToHkey(key),
                                       nullptr,   // no class name
                                       nullptr,   // no class name size
                                       nullptr,   // reserved
                                       &subkeys,  // the one thing asked for
                                       nullptr,   // no longest subkey name
                                       nullptr,   // no longest class name
                                       nullptr,   // no value count
                                       nullptr,   // no longest value name
                                       nullptr,   // no longest value data
                                       nullptr,   // no security descriptor size
                                       nullptr);  // no last write time
  if (status == ERROR_SUCCESS) *count = subkeys;
  return status;
}

Status WindowsStore::EnumKeyName(KeyHandle key, std::uint32_t index, char* name,
                                 std::uint32_t size) {
  return RegEnumKeyA(ToHkey(key), index, name, size);
}

Status WindowsStore::QueryValue(KeyHandle key, const char* name, std::uint8_t* data,
                                std::uint32_t* size, std::uint32_t* type) {
  DWORD bytes = *size;
  DWORD value_type = 0;
  const LONG status = RegQueryValueExA(ToHkey(key), name,
                                       nullptr,                                  // reserved
                                       type != nullptr ? &value_type : nullptr,  // only if asked
                                       data, &bytes);
  *size = bytes;
  if (status == ERROR_SUCCESS && type != nullptr) *type = value_type;
  return status;
}

Status WindowsStore::SetValue(KeyHandle key, const char* name, std::uint32_t type,
                              const std::uint8_t* data, std::uint32_t size) {
  return RegSetValueExA(ToHkey(key), name,
                        0,  // reserved
                        type, data, size);
}

Status WindowsStore::CloseKey(KeyHandle key) {
  return RegCloseKey(ToHkey(key));
}

}  // namespace registry
