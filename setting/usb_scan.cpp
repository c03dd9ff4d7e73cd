#include "setting/usb_scan.h"

#include "platform/registry/registry.h"
#include "platform/text/ansi_string.h"
#include "setting/imaging_instances.h"
#include "setting/name_buffer.h"

int ScanUsbDevices() {
  return ScanUsbDevices(SetUvcFlagsOf);
}

int ScanUsbDevices(const InstanceAction& action, const OtherClassAction& other) {
  registry::KeyHandle usb_key = 0;
  if (registry::OpenKey(UsbEnumKeyPath, registry::KeyRead, &usb_key) != 0) {
    return ExitUsbKeyUnopened;
  }

  // A count that cannot be read leaves nothing to walk.
  std::uint32_t count = 0;
  if (registry::QuerySubkeyCount(usb_key, &count) != 0) count = 0;

  const text::AnsiString vendor_prefix(VendorKeyPrefix);
  for (std::uint32_t index = 0; index < count; ++index) {
    char name[NameBufferSize];
    // An index whose name cannot be read is skipped, never given a stale name.
    if (registry::EnumKeyName(usb_key, index, name, NameBufferSize) != 0) continue;

    const text::AnsiString device_name(name, NameBufferSize);
    if (device_name.UpperCase().Pos(vendor_prefix) == 1) {
      // The path keeps the name as stored; only the test is upper-cased.
      ScanDeviceInstances(UsbEnumKeyPrefix + device_name, action, other);
    }
  }
  registry::CloseKey(usb_key);
  return ExitUsbKeyOpened;
}
