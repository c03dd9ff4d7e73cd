#pragma once

#include <functional>

#include "platform/registry/store.h"
#include "platform/text/ansi_string.h"

inline constexpr char ClassValueName[] = "Class";
inline constexpr char ImagingClassName[] = "IMAGE";
inline constexpr char DriverValueName[] = "Driver";
inline constexpr char DriverClassKeyPrefix[] = "SYSTEM\\ControlSet001\\Control\\Class\\";

// One instance key of the imaging class, as the walk found it.
struct ImagingInstance {
  text::AnsiString device_key_path;  // below HKEY_LOCAL_MACHINE, as enumerated
  text::AnsiString instance_name;    // as enumerated
  bool has_driver = false;           // whether its "Driver" value could be read
  text::AnsiString driver;           // that value's text; may be empty
};

// What is done with each imaging instance. The setting program sets the
// flag; the checks only look.
using InstanceAction = std::function<void(const ImagingInstance&)>;

// What the check does with an instance of the vendor's devices whose "Class"
// value reads but names another class (a camera installed in the Camera
// class, say): `instance` as for an imaging one, `class_name` as read.
using OtherClassAction =
    std::function<void(const ImagingInstance& instance, const text::AnsiString& class_name)>;

// The path an instance's "Driver" value forms below the class root. It names
// a driver key only when NamesDriverKey holds.
text::AnsiString DriverKeyPath(const ImagingInstance& instance);

// Whether a "Driver" text names a key below a class: a class and at least
// one key below it, separated by single backslashes, no name empty. Any
// other text ("", "\\", a class alone, a trailing, leading or doubled
// backslash) names no driver key: the path it forms reaches the class root
// or a class key, or holds an empty name.
bool NamesKeyBelowAClass(const text::AnsiString& driver);

// Whether the walk hands the instance's driver key on: it has a "Driver"
// value that names a key below a class.
bool NamesDriverKey(const ImagingInstance& instance);

// The setting program's action: the flag set in the driver key the instance
// names, when it names one, in `store`.
InstanceAction SetUvcFlagsIn(registry::Store& store);

// Walks the instance keys of the device key at `device_key_path` (below
// HKEY_LOCAL_MACHINE in `store`) and, for each instance of the imaging class, sets the
// flag in the driver key its "Driver" value names. Instances that cannot be
// read or do not qualify are skipped silently.
void ScanDeviceInstances(registry::Store& store, text::AnsiString device_key_path);

// The same walk, handing every instance of the imaging class to `action`
// (those without a readable or non-empty "Driver" too), in index order, and
// every instance of another class to `other` when it is set.
void ScanDeviceInstances(registry::Store& store, text::AnsiString device_key_path,
                         const InstanceAction& action, const OtherClassAction& other = nullptr);
