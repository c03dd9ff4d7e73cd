/*
 * Produces the read-only check's output. ControlSetLine reads HKLM\SYSTEM\Select\Current through
 * ReadSelect and yields a line only when the machine does not start ControlSet001. RunCheck prints
 * that line first, then hands over to CheckUsbDevices. CheckUsbDevices runs the USB walk with two
 * callbacks that share one CheckVerdict. Imaging instances print their check line and feed the
 * verdict; instances of another class print an information line and are counted apart. The
 * verdict's result line and exit status come last, once the walk has finished.
 */
#include "setting/usb_check.h"

#include <cstdint>
#include <cstdio>

#include "setting/flag_check.h"
#include "setting/usb_scan.h"

namespace {

constexpr char kReadSetOnly[] =
    "; this check reads ControlSet001, the only set uvcflags.exe writes";

}  // namespace

SelectValue ReadSelect(registry::Store& store, const char* value_name) {
  registry::Key select(store);
  // A missing Select key reads the same as a missing value: absent, with no number.
  if (select.Open(SelectKeyPath, registry::KeyRead) != registry::ErrorSuccess) return {};
  std::uint8_t data[8] = {};
  std::uint32_t size = sizeof data;
  std::uint32_t type = registry::RegNone;
  const registry::Status read = select.QueryValue(value_name, data, &size, &type);
  select.Close();
  if (read == registry::ErrorFileNotFound) return {};
  // A failed read other than not-found (a value larger than the 8-byte buffer, say) is present but
  // has no number. So are a type other than REG_DWORD and a DWORD whose size is not 4.
  if (read != registry::ErrorSuccess || type != registry::RegDword || size != 4) {
    return {.present = true, .number = std::nullopt};
  }
  // The bytes are little-endian: 02 00 00 00 gives 2.
  return {.present = true,
          .number = static_cast<std::uint32_t>(data[0]) | static_cast<std::uint32_t>(data[1]) << 8 |
                    static_cast<std::uint32_t>(data[2]) << 16 |
                    static_cast<std::uint32_t>(data[3]) << 24};
}

std::optional<std::uint32_t> ReadSelectValue(registry::Store& store, const char* value_name) {
  return ReadSelect(store, value_name).number;
}

std::string ControlSetLine(registry::Store& store) {
  const std::optional<std::uint32_t> read = ReadSelectValue(store, CurrentValueName);
  if (!read) {
    return std::string("control-set: HKLM\\") + SelectKeyPath + "\\" + CurrentValueName +
           " cannot be read as a REG_DWORD" + kReadSetOnly;
  }
  const std::uint32_t current = *read;
  // 1 is ControlSet001, the set this program reads and writes, so there is nothing to report.
  if (current == 1) return std::string();
  char set[32];
  // %03u pads to three digits, so 2 gives "ControlSet002". Thirty-two bytes hold the longest
  // 32-bit number with room to spare.
  std::snprintf(set, sizeof set, "ControlSet%03u", static_cast<unsigned>(current));
  return std::string("control-set: this machine starts ") + set + " (HKLM\\" + SelectKeyPath +
         "\\" + CurrentValueName + " = " + std::to_string(current) + ")" + kReadSetOnly;
}

int RunCheck(registry::Store& store, const CheckLineSink& print, CheckOptions options) {
  const std::string control_set = ControlSetLine(store);
  // An empty line means Current is the REG_DWORD 1, and nothing is printed for it.
  if (!control_set.empty()) print(control_set);
  return CheckUsbDevices(store, print, options);
}

bool InstanceStarted(registry::Store& store, const ImagingInstance& instance) {
  const text::AnsiString path =
      instance.device_key_path + "\\" + instance.instance_name + "\\" + StartedDeviceSubkeyName;
  registry::Key control(store);
  return control.Open(path.c_str(), registry::KeyRead) == registry::ErrorSuccess;
}

int CheckUsbDevices(registry::Store& store, const CheckLineSink& print, CheckOptions options) {
  CheckVerdict verdict;
  const int walked = ScanUsbDevices(
      store,
      [&](const ImagingInstance& instance) {
        const CheckState state = CheckInstance(store, instance);
        const std::string line = CheckLine(instance, state);
        verdict.Add(state, line);
        print(line);
        // The Control subkey is opened only when present lines are asked for, so a default run
        // opens no extra keys.
        if (options.present_lines && InstanceStarted(store, instance)) {
          print(PresentLine(instance));
        }
      },
      [&](const ImagingInstance& instance, const text::AnsiString& class_name) {
        verdict.AddOtherClass();
        print(OtherClassLine(instance, class_name));
      });
  // Any status other than opened means the USB key did not open. Nothing was walked then, so no
  // instance lines came before this one.
  if (walked != ExitUsbKeyOpened) {
    print(std::string("result 2: cannot open HKLM\\") + UsbEnumKeyPath);
    return CheckUsbKeyUnopened;
  }
  print(verdict.ResultLine());
  return verdict.ExitStatus();
}
