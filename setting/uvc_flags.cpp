#include "setting/uvc_flags.h"

#include "platform/registry/registry.h"

void SetUvcFlags(text::AnsiString driver_key_path) {
  registry::KeyHandle driver_key = 0;
  if (registry::OpenKey(driver_key_path.c_str(), registry::KeySetValue | registry::KeyCreateSubKey,
                        &driver_key) != 0) {
    return;
  }
  const std::uint8_t data[4] = {static_cast<std::uint8_t>(UvcFlagsValue),
                                static_cast<std::uint8_t>(UvcFlagsValue >> 8),
                                static_cast<std::uint8_t>(UvcFlagsValue >> 16),
                                static_cast<std::uint8_t>(UvcFlagsValue >> 24)};
  // A failed write is not reported: the key is closed and the walk goes on.
  registry::SetValue(driver_key, UvcFlagsValueName, registry::RegDword, data, sizeof data);
  registry::CloseKey(driver_key);
}
