#include "platform/registry/registry.h"
#include "platform/registry/store.h"

namespace registry {
namespace {

Store* installed = nullptr;

}  // namespace

Store* InstallStore(Store* store) {
  Store* previous = installed;
  installed = store;
  return previous;
}

Status OpenKey(const char* path, std::uint32_t access, KeyHandle* key) {
  return installed ? installed->OpenKey(path, access, key) : ErrorFileNotFound;
}

Status QuerySubkeyCount(KeyHandle key, std::uint32_t* count) {
  return installed ? installed->QuerySubkeyCount(key, count) : ErrorInvalidHandle;
}

Status EnumKeyName(KeyHandle key, std::uint32_t index, char* name, std::uint32_t size) {
  return installed ? installed->EnumKeyName(key, index, name, size) : ErrorInvalidHandle;
}

Status QueryValue(KeyHandle key, const char* name, std::uint8_t* data, std::uint32_t* size) {
  return installed ? installed->QueryValue(key, name, data, size) : ErrorInvalidHandle;
}

Status SetValue(KeyHandle key, const char* name, std::uint32_t type, const std::uint8_t* data,
                std::uint32_t size) {
  return installed ? installed->SetValue(key, name, type, data, size) : ErrorInvalidHandle;
}

Status CloseKey(KeyHandle key) {
  return installed ? installed->CloseKey(key) : ErrorInvalidHandle;
}

}  // namespace registry
