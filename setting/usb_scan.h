#pragma once

inline constexpr char UsbEnumKeyPath[] = "SYSTEM\\ControlSet001\\Enum\\USB";
inline constexpr char UsbEnumKeyPrefix[] = "SYSTEM\\ControlSet001\\Enum\\USB\\";
// Compared with the upper-cased device key name; upper case itself.
inline constexpr char VendorKeyPrefix[] = "VID_04F2";

// The exit statuses of a run. -1 reaches the system as all bits set (255
// as a Unix shell shows it).
inline constexpr int ExitUsbKeyOpened = 0;     // whatever was then found or written
inline constexpr int ExitUsbKeyUnopened = -1;  // nothing was read or written

#include "setting/imaging_instances.h"

// The whole run over `store`: walks the USB device keys, hands each of the
// vendor's to ScanDeviceInstances, and returns the exit status.
int ScanUsbDevices(registry::Store& store);

// The same walk, handing every imaging instance of the vendor's device keys
// to `action` instead of setting the flag, and every instance of another
// class to `other` when it is set; the same exit status.
int ScanUsbDevices(registry::Store& store, const InstanceAction& action,
                   const OtherClassAction& other = nullptr);
