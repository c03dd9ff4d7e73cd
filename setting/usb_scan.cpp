#include "setting/usb_scan.h"

#include "platform/text/ansi_string.h"
#include "setting/imaging_instances.h"
#include "setting/name_buffer.h"

int ScanUsbDevices(registry::Store& store) {
  return ScanUsbDevices(store, SetUvcFlagsIn(store));
}

int ScanUsbDevices(registry::Store& store, const InstanceAction& action,
                   const OtherClassAction& other) {
  registry::Key usb_key(store);
  if (usb_key.Open(UsbEnumKeyPath, registry::KeyRead) != 0) return ExitUsbKeyUnopened;

  // A count that cannot be read leaves nothing to walk.
  std::uint32_t count = 0;
  if (usb_key.QuerySubkeyCount(&count) != 0) count = 0;

  const text::AnsiString vendor_prefix(VendorKeyPrefix);
  for (std::uint32_t index = 0; index < count; ++index) {
    char name[NameBufferSize];
    // An index whose name cannot be read is skipped, never given a stale name.
    if (usb_key.EnumKeyName(index, name, NameBufferSize) != 0) continue;

    const text::AnsiString device_name(name, NameBufferSize);
    if (device_name.UpperCase().Pos(vendor_prefix) == 1) {
      // The path keeps the name as stored; only the test is upper-cased.
      ScanDeviceInstances(store, UsbEnumKeyPrefix + device_name, action, other);
    }
  }
  return ExitUsbKeyOpened;
}
