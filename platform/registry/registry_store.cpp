/*
 * Routes the six registry operations to one process-wide installed store. InstallStore swaps that
 * store and returns the previous one, which a caller can reinstall later. With no store installed,
 * OpenKey reports ErrorFileNotFound and every operation on a handle reports ErrorInvalidHandle, so
 * callers see a registry with nothing in it.
 */
#include "platform/registry/registry.h"
#include "platform/registry/store.h"

namespace registry {
namespace {

// Not owned: InstallStore only records the pointer, so the store must outlive its installation.
Store* installed = nullptr;

Store* Serving() {
  return installed;
}

}  // namespace

Store* InstallStore(Store* store) {
  Store* previous = installed;
  installed = store;
  return previous;
}

Status OpenKey(const char* path, std::uint32_t access, KeyHandle* key) {
  Store* store = Serving();
  // With no store, no key below HKLM can be found.
  return store ? store->OpenKey(path, access, key) : ErrorFileNotFound;
}

Status QuerySubkeyCount(KeyHandle key, std::uint32_t* count) {
  Store* store = Serving();
  return store ? store->QuerySubkeyCount(key, count) : ErrorInvalidHandle;
}

Status EnumKeyName(KeyHandle key, std::uint32_t index, char* name, std::uint32_t size) {
  Store* store = Serving();
  return store ? store->EnumKeyName(key, index, name, size) : ErrorInvalidHandle;
}

Status QueryValue(KeyHandle key, const char* name, std::uint8_t* data, std::uint32_t* size,
                  std::uint32_t* type) {
  Store* store = Serving();
  return store ? store->QueryValue(key, name, data, size, type) : ErrorInvalidHandle;
}

Status SetValue(KeyHandle key, const char* name, std::uint32_t type, const std::uint8_t* data,
                std::uint32_t size) {
  Store* store = Serving();
  return store ? store->SetValue(key, name, type, data, size) : ErrorInvalidHandle;
}

Status CloseKey(KeyHandle key) {
  Store* store = Serving();
  return store ? store->CloseKey(key) : ErrorInvalidHandle;
}

}  // namespace registry
