#include "setting/uvc_flags.h"

#include <utility>

#include "platform/registry/registry.h"
#include "setting/name_buffer.h"

void SetUvcFlags(text::AnsiString driver_key_path) {
  // A failed write is not reported: the walk goes on.
  WriteUvcFlags(std::move(driver_key_path));
}

registry::Status WriteUvcFlags(text::AnsiString driver_key_path) {
  registry::KeyHandle driver_key = 0;
  const registry::Status opened = registry::OpenKey(
      driver_key_path.c_str(), registry::KeySetValue | registry::KeyCreateSubKey, &driver_key);
  if (opened != registry::ErrorSuccess) return opened;
  const std::uint8_t data[4] = {static_cast<std::uint8_t>(UvcFlagsValue),
                                static_cast<std::uint8_t>(UvcFlagsValue >> 8),
                                static_cast<std::uint8_t>(UvcFlagsValue >> 16),
                                static_cast<std::uint8_t>(UvcFlagsValue >> 24)};
  const registry::Status written =
      registry::SetValue(driver_key, UvcFlagsValueName, registry::RegDword, data, sizeof data);
  registry::CloseKey(driver_key);
  return written;
}

namespace {

FlagState StateOfValue(registry::Status status, std::uint32_t type, const std::uint8_t* data,
                       std::uint32_t size) {
  if (status == registry::ErrorFileNotFound) return FlagState::Missing;
  // Larger than any name buffer: certainly no DWORD.
  if (status == registry::ErrorMoreData) return FlagState::OtherType;
  if (status != registry::ErrorSuccess) return FlagState::Unreadable;
  if (type != registry::RegDword) return FlagState::OtherType;
  if (size != 4) return FlagState::OtherValue;
  std::uint32_t number = 0;
  for (int i = 3; i >= 0; --i) number = (number << 8) | data[i];
  return number == UvcFlagsValue ? FlagState::Holds16 : FlagState::OtherValue;
}

}  // namespace

FlagState ReadUvcFlags(text::AnsiString driver_key_path) {
  registry::KeyHandle driver_key = 0;
  const registry::Status opened =
      registry::OpenKey(driver_key_path.c_str(), registry::KeyRead, &driver_key);
  if (opened == registry::ErrorFileNotFound) return FlagState::NoDriverKey;
  if (opened != registry::ErrorSuccess) return FlagState::Unreadable;

  std::uint8_t data[NameBufferSize];
  std::uint32_t size = NameBufferSize;
  std::uint32_t type = registry::RegNone;
  const registry::Status read =
      registry::QueryValue(driver_key, UvcFlagsValueName, data, &size, &type);
  registry::CloseKey(driver_key);
  return StateOfValue(read, type, data, size);
}
