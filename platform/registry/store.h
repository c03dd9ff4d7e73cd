#pragma once

// The program's whole use of the registry: six operations on keys below
// HKEY_LOCAL_MACHINE, asked of the store a walk is handed. On Windows the
// store is the system's registry (windows_store.h), each operation the
// advapi32 call of the same shape; the Linux command's store is a hive file
// (hive/hive_store.h); the tests' is in memory.

#include "platform/registry/registry.h"

namespace registry {

class Store {
 public:
  virtual ~Store() = default;

  // RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, access, key). `path` is never
  // null; the empty text names HKEY_LOCAL_MACHINE itself. On failure *key is
  // untouched and nothing needs closing; no key is ever created.
  virtual Status OpenKey(const char* path, std::uint32_t access, KeyHandle* key) = 0;

  // RegQueryInfoKeyA asking for the number of direct subkeys only.
  virtual Status QuerySubkeyCount(KeyHandle key, std::uint32_t* count) = 0;

  // RegEnumKeyA: the NUL-terminated name of subkey `index` into `name`, which
  // holds `size` bytes. After a failure its contents are undefined.
  virtual Status EnumKeyName(KeyHandle key, std::uint32_t index, char* name,
                             std::uint32_t size) = 0;

  // RegQueryValueExA: on entry *size is the buffer's size; on success it is
  // the number of bytes stored in `data`, and nothing past them is written.
  // A value larger than the buffer fails (ErrorMoreData). After any failure
  // the buffer's contents are undefined (Windows may have filled part of
  // it): callers must not use them. The type is asked for only when `type`
  // is not null (the setting program never asks; the checks do).
  virtual Status QueryValue(KeyHandle key, const char* name, std::uint8_t* data,
                            std::uint32_t* size, std::uint32_t* type) = 0;

  // RegSetValueExA(key, name, 0, type, data, size): creates or replaces.
  virtual Status SetValue(KeyHandle key, const char* name, std::uint32_t type,
                          const std::uint8_t* data, std::uint32_t size) = 0;

  // RegCloseKey.
  virtual Status CloseKey(KeyHandle key) = 0;
};

// A key opened in a store, closed when it goes out of scope: every path out
// of the function that opened it closes it, and its handle never leaves
// that function. The operations are the store's, on this key.
class Key {
 public:
  explicit Key(Store& store) : store_(store) {}
  ~Key() { Close(); }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;

  // Store::OpenKey. A key is opened at most once.
  Status Open(const char* path, std::uint32_t access) {
    const Status status = store_.OpenKey(path, access, &handle_);
    open_ = status == ErrorSuccess;
    return status;
  }

  Status QuerySubkeyCount(std::uint32_t* count) { return store_.QuerySubkeyCount(handle_, count); }
  Status EnumKeyName(std::uint32_t index, char* name, std::uint32_t size) {
    return store_.EnumKeyName(handle_, index, name, size);
  }
  Status QueryValue(const char* name, std::uint8_t* data, std::uint32_t* size,
                    std::uint32_t* type = nullptr) {
    return store_.QueryValue(handle_, name, data, size, type);
  }
  Status SetValue(const char* name, std::uint32_t type, const std::uint8_t* data,
                  std::uint32_t size) {
    return store_.SetValue(handle_, name, type, data, size);
  }

  // Closes it now, saying how the close went (a hive store saves its
  // changes as its last key closes); closing a key that is not open does
  // nothing.
  Status Close() {
    if (!open_) return ErrorSuccess;
    open_ = false;
    return store_.CloseKey(handle_);
  }

  KeyHandle Handle() const { return handle_; }

 private:
  Store& store_;
  KeyHandle handle_ = 0;
  bool open_ = false;
};

}  // namespace registry
