#pragma once

// The check run by uvcflags-check.exe: the same walk as the setting run,
// reading each imaging instance's driver key instead of writing it.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/registry/store.h"
#include "setting/imaging_instances.h"

// Receives each line of the check's output, without its line break.
using CheckLineSink = std::function<void(const std::string& line)>;

// The value that names the control set the machine starts.
inline constexpr char SelectKeyPath[] = "SYSTEM\\Select";
inline constexpr char CurrentValueName[] = "Current";
inline constexpr char DefaultValueName[] = "Default";

// A value of HKLM\SYSTEM\Select as it reads: absent (or no Select key),
// there but no 4-byte REG_DWORD (`number` unset), or its number.
struct SelectValue {
  bool present = false;
  std::optional<std::uint32_t> number;
};
SelectValue ReadSelect(registry::Store& store, const char* value_name);

// A value of HKLM\SYSTEM\Select as a number, when it is a 4-byte REG_DWORD.
std::optional<std::uint32_t> ReadSelectValue(registry::Store& store, const char* value_name);

// What a caller asks the check for beyond its documented lines.
struct CheckOptions {
  // After each imaging instance's line, a `present` line (PresentLine) when
  // its instance key has a Control subkey that opens for reading: the
  // volatile key Windows keeps for a device it has started. run.cmd asks
  // for these, so that no instance name passes through cmd.
  bool present_lines = false;
};

// The name of the volatile subkey of a started device's instance key.
inline constexpr char StartedDeviceSubkeyName[] = "Control";

// The whole check's output: the control-set line when there is one, then
// CheckUsbDevices. Returns the check's exit status, which the control set
// does not change.
int RunCheck(registry::Store& store, const CheckLineSink& print, CheckOptions options = {});

// Hands `print` one line per imaging instance of the vendor's USB devices,
// and an information line per instance of theirs in another class, in the
// walk's order, then the result line (setting/flag_check.h), and returns the
// check's exit status, which the other classes and the present lines do not
// change. Opens keys for reading only.
int CheckUsbDevices(registry::Store& store, const CheckLineSink& print, CheckOptions options = {});

// Whether the instance key has a Control subkey that opens for reading.
bool InstanceStarted(registry::Store& store, const ImagingInstance& instance);

// A line beginning "control-set: " when HKLM\SYSTEM\Select\Current is not
// the REG_DWORD 1, or cannot be read: the machine then starts another
// control set than ControlSet001, the one read here and the only one
// uvcflags.exe writes. Empty when it is 1.
std::string ControlSetLine(registry::Store& store);
