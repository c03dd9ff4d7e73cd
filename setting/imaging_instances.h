#pragma once

#include "platform/text/ansi_string.h"

inline constexpr char ClassValueName[] = "Class";
inline constexpr char ImagingClassName[] = "IMAGE";
inline constexpr char DriverValueName[] = "Driver";
inline constexpr char DriverClassKeyPrefix[] = "SYSTEM\\ControlSet001\\Control\\Class\\";

// Walks the instance keys of the device key at `device_key_path` (below
// HKEY_LOCAL_MACHINE) and, for each instance of the imaging class, sets the
// flag in the driver key its "Driver" value names. Instances that cannot be
// read or do not qualify are skipped silently.
void ScanDeviceInstances(text::AnsiString device_key_path);
