#include "setting/imaging_instances.h"

#include <string_view>

#include "setting/name_buffer.h"
#include "setting/uvc_flags.h"

namespace {

// Reads value `name` of `key` as text: the bytes the registry returned, up to
// the first NUL among them. Data without a NUL yield exactly the bytes
// returned, never what the buffer held beyond them. False when the value is
// missing, larger than the buffer, or unreadable.
bool ReadValueText(registry::Key& key, const char* name, char (&buffer)[NameBufferSize],
                   text::AnsiString* value_text) {
  std::uint32_t size = NameBufferSize;
  if (key.QueryValue(name, reinterpret_cast<std::uint8_t*>(buffer), &size) != 0) {
    return false;
  }
  *value_text = text::AnsiString(buffer, size < NameBufferSize ? size : NameBufferSize);
  return true;
}

// Handles one instance key, open for reading: the class test, then the
// driver reference goes to `action`, or to `other` for another class.
void HandleInstance(registry::Key& instance_key, ImagingInstance& instance,
                    const InstanceAction& action, const OtherClassAction& other) {
  char value[NameBufferSize];
  text::AnsiString class_name;
  if (!ReadValueText(instance_key, ClassValueName, value, &class_name)) return;
  const bool imaging = class_name.UpperCase() == ImagingClassName;
  if (!imaging && !other) return;

  instance.has_driver = ReadValueText(instance_key, DriverValueName, value, &instance.driver);
  if (imaging) {
    action(instance);
  } else {
    other(instance, class_name);
  }
}

}  // namespace

InstanceAction SetUvcFlagsIn(registry::Store& store) {
  return [&store](const ImagingInstance& instance) {
    if (NamesDriverKey(instance)) SetUvcFlags(store, DriverKeyPath(instance));
  };
}

text::AnsiString DriverKeyPath(const ImagingInstance& instance) {
  return text::AnsiString(DriverClassKeyPrefix) + instance.driver;
}

bool NamesKeyBelowAClass(const text::AnsiString& driver) {
  const std::string_view text(driver.c_str(), driver.Length());
  std::size_t names = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find('\\', start);
    const std::size_t length = (end == std::string_view::npos ? text.size() : end) - start;
    if (length == 0) return false;
    ++names;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return names >= 2;
}

bool NamesDriverKey(const ImagingInstance& instance) {
  return instance.has_driver && NamesKeyBelowAClass(instance.driver);
}

void ScanDeviceInstances(registry::Store& store, text::AnsiString device_key_path) {
  ScanDeviceInstances(store, std::move(device_key_path), SetUvcFlagsIn(store));
}

void ScanDeviceInstances(registry::Store& store, text::AnsiString device_key_path,
                         const InstanceAction& action, const OtherClassAction& other) {
  registry::Key device_key(store);
  if (device_key.Open(device_key_path.c_str(), registry::KeyRead) != 0) return;

  // A count that cannot be read leaves nothing to walk.
  std::uint32_t count = 0;
  if (device_key.QuerySubkeyCount(&count) != 0) count = 0;

  for (std::uint32_t index = 0; index < count; ++index) {
    char name[NameBufferSize];
    // An index whose name cannot be read is skipped, never given a stale name.
    if (device_key.EnumKeyName(index, name, NameBufferSize) != 0) continue;

    ImagingInstance instance;
    instance.device_key_path = device_key_path;
    instance.instance_name = text::AnsiString(name, NameBufferSize);
    const text::AnsiString instance_path = device_key_path + "\\" + instance.instance_name;
    registry::Key instance_key(store);
    if (instance_key.Open(instance_path.c_str(), registry::KeyRead) != 0) continue;
    HandleInstance(instance_key, instance, action, other);
  }
}
