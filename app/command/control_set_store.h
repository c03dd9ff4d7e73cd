#pragma once

// The walk names ControlSet001 in every key path it opens, as the Windows
// program does. An installation that starts another control set sees a
// change only in that one: this store hands every operation on to the
// hive's, with "SYSTEM\ControlSet001" at the start of a path read as the
// set chosen, so that the same walk reads and sets that set instead.

#include <cstdint>
#include <string>

#include "platform/registry/store.h"

class ControlSetStore final : public registry::Store {
 public:
  ControlSetStore(registry::Store& hives, std::uint32_t control_set)
      : hives_(hives), control_set_(control_set) {}

  registry::Status OpenKey(const char* path, std::uint32_t access,
                           registry::KeyHandle* key) override;
  registry::Status QuerySubkeyCount(registry::KeyHandle key, std::uint32_t* count) override {
    return hives_.QuerySubkeyCount(key, count);
  }
  registry::Status EnumKeyName(registry::KeyHandle key, std::uint32_t index, char* name,
                               std::uint32_t size) override {
    return hives_.EnumKeyName(key, index, name, size);
  }
  registry::Status QueryValue(registry::KeyHandle key, const char* name, std::uint8_t* data,
                              std::uint32_t* size, std::uint32_t* type) override {
    return hives_.QueryValue(key, name, data, size, type);
  }
  registry::Status SetValue(registry::KeyHandle key, const char* name, std::uint32_t type,
                            const std::uint8_t* data, std::uint32_t size) override {
    return hives_.SetValue(key, name, type, data, size);
  }
  registry::Status CloseKey(registry::KeyHandle key) override { return hives_.CloseKey(key); }

 private:
  registry::Store& hives_;
  std::uint32_t control_set_;
};

// "ControlSet002": the key name of control set `number`, as Windows makes it.
std::string ControlSetName(std::uint32_t number);

// `path` with a leading "SYSTEM\ControlSet001" (in any case, whole names
// only) naming control set `number` instead; any other path as it is.
std::string InControlSet(const std::string& path, std::uint32_t number);
