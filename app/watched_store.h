#pragma once

// A store that passes every operation on to another and notes whether any
// ran out of memory. The walk passes over whatever it cannot read, as the
// Windows program must; the command must not: a key passed over for want
// of memory could be a camera left unset behind a status of 0.

#include "platform/registry/store.h"

class WatchedStore final : public registry::Store {
 public:
  explicit WatchedStore(registry::Store& inner) : inner_(inner) {}

  bool RanOutOfMemory() const { return ran_out_; }

  registry::Status OpenKey(const char* path, std::uint32_t access,
                           registry::KeyHandle* key) override {
    return Note(inner_.OpenKey(path, access, key));
  }
  registry::Status QuerySubkeyCount(registry::KeyHandle key, std::uint32_t* count) override {
    return Note(inner_.QuerySubkeyCount(key, count));
  }
  registry::Status EnumKeyName(registry::KeyHandle key, std::uint32_t index, char* name,
                               std::uint32_t size) override {
    return Note(inner_.EnumKeyName(key, index, name, size));
  }
  registry::Status QueryValue(registry::KeyHandle key, const char* name, std::uint8_t* data,
                              std::uint32_t* size, std::uint32_t* type) override {
    return Note(inner_.QueryValue(key, name, data, size, type));
  }
  registry::Status SetValue(registry::KeyHandle key, const char* name, std::uint32_t type,
                            const std::uint8_t* data, std::uint32_t size) override {
    return Note(inner_.SetValue(key, name, type, data, size));
  }
  registry::Status CloseKey(registry::KeyHandle key) override { return Note(inner_.CloseKey(key)); }

 private:
  registry::Status Note(registry::Status status) {
    if (status == registry::ErrorOutOfMemory) ran_out_ = true;
    return status;
  }

  registry::Store& inner_;
  bool ran_out_ = false;
};
