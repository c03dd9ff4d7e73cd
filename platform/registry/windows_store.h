#pragma once

// The system's registry, through advapi32: the store uvcflags.exe and
// uvcflags-check.exe walk. Each operation is the call of the same shape
// (store.h), below HKEY_LOCAL_MACHINE; handles are the system's HKEYs.

#include "platform/registry/store.h"

namespace registry {

class WindowsStore final : public Store {
 public:
  Status OpenKey(const char* path, std::uint32_t access, KeyHandle* key) override;
  Status QuerySubkeyCount(KeyHandle key, std::uint32_t* count) override;
  Status EnumKeyName(KeyHandle key, std::uint32_t index, char* name, std::uint32_t size) override;
  Status QueryValue(KeyHandle key, const char* name, std::uint8_t* data, std::uint32_t* size,
                    std::uint32_t* type) override;
  Status SetValue(KeyHandle key, const char* name, std::uint32_t type, const std::uint8_t* data,
                  std::uint32_t size) override;
  Status CloseKey(KeyHandle key) override;
};

}  // namespace registry
