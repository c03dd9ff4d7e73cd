/*
 * Writes and reads the "UvcFlags" value of driver keys. WriteUvcFlags opens an existing key for
 * setting values and sets the REG_DWORD 16 from little-endian bytes. SetUvcFlags makes the same
 * write and drops its status. ReadUvcFlags opens the key for reading only and passes the read's
 * status, type, data and size to StateOfValue, which sorts them into a FlagState.
 */
#include "setting/uvc_flags.h"

#include <utility>

#include "setting/name_buffer.h"

void SetUvcFlags(registry::Store& store, text::AnsiString driver_key_path) {
  // A failed write is not reported: the walk goes on.
  WriteUvcFlags(store, std::move(driver_key_path));
}

registry::Status WriteUvcFlags(registry::Store& store, text::AnsiString driver_key_path) {
  registry::Key driver_key(store);
  // Open, not create: a missing driver key fails here, and that status is returned unchanged.
  const registry::Status opened =
      driver_key.Open(driver_key_path.c_str(), registry::KeySetValue | registry::KeyCreateSubKey);
  if (opened != registry::ErrorSuccess) return opened;
  // Little-endian, as a REG_DWORD is stored: 16 gives 10 00 00 00.
  const std::uint8_t data[4] = {static_cast<std::uint8_t>(UvcFlagsValue),
                                static_cast<std::uint8_t>(UvcFlagsValue >> 8),
                                static_cast<std::uint8_t>(UvcFlagsValue >> 16),
                                static_cast<std::uint8_t>(UvcFlagsValue >> 24)};
  return driver_key.SetValue(UvcFlagsValueName, registry::RegDword, data, sizeof data);
}

namespace {

FlagState StateOfValue(registry::Status status, std::uint32_t type, const std::uint8_t* data,
                       std::uint32_t size) {
  // Not-found is tested first, so a missing value is never taken for an unreadable one.
  if (status == registry::ErrorFileNotFound) return FlagState::Missing;
  // Larger than any name buffer: certainly no DWORD.
  if (status == registry::ErrorMoreData) return FlagState::OtherType;
  if (status != registry::ErrorSuccess) return FlagState::Unreadable;
  if (type != registry::RegDword) return FlagState::OtherType;
  // A REG_DWORD whose size is not 4 counts as another value, not another type.
  if (size != 4) return FlagState::OtherValue;
  std::uint32_t number = 0;
  // The number is built from the last byte down: 10 00 00 00 gives 16.
  for (int i = 3; i >= 0; --i) number = (number << 8) | data[i];
  return number == UvcFlagsValue ? FlagState::Holds16 : FlagState::OtherValue;
}

}  // namespace

FlagState ReadUvcFlags(registry::Store& store, text::AnsiString driver_key_path) {
  registry::Key driver_key(store);
  const registry::Status opened = driver_key.Open(driver_key_path.c_str(), registry::KeyRead);
  // A driver key that does not exist is kept apart from one that exists but refuses reading.
  if (opened == registry::ErrorFileNotFound) return FlagState::NoDriverKey;
  if (opened != registry::ErrorSuccess) return FlagState::Unreadable;

  std::uint8_t data[NameBufferSize];
  std::uint32_t size = NameBufferSize;
  std::uint32_t type = registry::RegNone;
  const registry::Status read = driver_key.QueryValue(UvcFlagsValueName, data, &size, &type);
  driver_key.Close();
  return StateOfValue(read, type, data, size);
}
