#include <windows.h>

#include "platform/registry/registry.h"

namespace registry {
namespace {

HKEY ToHkey(KeyHandle key) {
  return reinterpret_cast<HKEY>(key);
}

}  // namespace

Status OpenKey(const char* path, std::uint32_t access, KeyHandle* key) {
  HKEY opened = nullptr;
  const LONG status = RegOpenKeyExA(HKEY_LOCAL_MACHINE,  // every path is below HKLM
                                    path,                // never null; "" is HKLM itself
                                    0,                   // no options
                                    access,              // KEY_READ or set-value rights
                                    &opened);
  if (status == ERROR_SUCCESS) *key = reinterpret_cast<KeyHandle>(opened);
  return status;
}

Status QuerySubkeyCount(KeyHandle key, std::uint32_t* count) {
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

Status EnumKeyName(KeyHandle key, std::uint32_t index, char* name, std::uint32_t size) {
  return RegEnumKeyA(ToHkey(key), index, name, size);
}

Status QueryValue(KeyHandle key, const char* name, std::uint8_t* data, std::uint32_t* size) {
  DWORD bytes = *size;
  const LONG status = RegQueryValueExA(ToHkey(key), name,
                                       nullptr,  // reserved
                                       nullptr,  // type not asked for
                                       data, &bytes);
  *size = bytes;
  return status;
}

Status SetValue(KeyHandle key, const char* name, std::uint32_t type, const std::uint8_t* data,
                std::uint32_t size) {
  return RegSetValueExA(ToHkey(key), name,
                        0,  // reserved
                        type, data, size);
}

Status CloseKey(KeyHandle key) {
  return RegCloseKey(ToHkey(key));
}

}  // namespace registry
