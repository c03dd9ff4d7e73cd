#pragma once

// Where the registry operations go when there is no Windows registry: a
// Store gives them the same arguments and the same results as advapi32.

#include "platform/registry/registry.h"

namespace registry {

class Store {
 public:
  virtual ~Store() = default;
  virtual Status OpenKey(const char* path, std::uint32_t access, KeyHandle* key) = 0;
  virtual Status QuerySubkeyCount(KeyHandle key, std::uint32_t* count) = 0;
  virtual Status EnumKeyName(KeyHandle key, std::uint32_t index, char* name,
                             std::uint32_t size) = 0;
  // `type` may be null: not asked for.
  virtual Status QueryValue(KeyHandle key, const char* name, std::uint8_t* data,
                            std::uint32_t* size, std::uint32_t* type) = 0;
  virtual Status SetValue(KeyHandle key, const char* name, std::uint32_t type,
                          const std::uint8_t* data, std::uint32_t size) = 0;
  virtual Status CloseKey(KeyHandle key) = 0;
};

// Makes `store` serve every registry operation until another is installed;
// returns the one it replaces. With none installed, OpenKey fails with
// ErrorFileNotFound and the handle operations with ErrorInvalidHandle.
Store* InstallStore(Store* store);

// Installs a store for one scope and puts the previous one back after it.
class ScopedStore {
 public:
  explicit ScopedStore(Store& store) : previous_(InstallStore(&store)) {}
  ~ScopedStore() { InstallStore(previous_); }
  ScopedStore(const ScopedStore&) = delete;
  ScopedStore& operator=(const ScopedStore&) = delete;

 private:
  Store* previous_;
};

}  // namespace registry
