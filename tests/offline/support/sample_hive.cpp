/*
 * Builds the sample SYSTEM hive through HiveBuilder. It puts a Select key whose Current and
 * Default are both 1, then four devices under ControlSet001's USB enumeration, each with a
 * matching driver key under the class key. Only the second camera's driver key gets a UvcFlags
 * value, and Save is called after every value has been put.
 */
#include "tests/offline/support/sample_hive.h"

#include "tests/offline/support/hive_builder.h"

namespace hive_test {
namespace {

const std::string kUsb = "ControlSet001\\Enum\\USB\\";
const std::string kClass = "ControlSet001\\Control\\Class\\";
const std::string kImage = "{6bdd1fc6-810f-11d0-bec7-08002be2092f}";

// Each device gets one instance key with a fixed instance name, holding DeviceDesc, Class and
// Driver. The driver key named by Driver is also written, with DriverDesc set to the same
// description, so the Driver value always leads to a key that exists.
void AddDevice(HiveBuilder& hive, const std::string& device, const char* class_name,
               const std::string& driver, const char* description) {
  const std::string instance = kUsb + device + "\\5&1a2b3c4d&0&1";
  hive.PutString(instance, "DeviceDesc", description)
      .PutString(instance, "Class", class_name)
      .PutString(instance, "Driver", driver);
  hive.PutString(kClass + driver, "DriverDesc", description);
}

}  // namespace

void WriteSampleHive(const std::string& folder) {
  HiveBuilder hive(folder + "/SYSTEM");
  hive.PutDword("Select", "Current", 1).PutDword("Select", "Default", 1);
  // Only the imaging class key gets its own Class value; the keyboard's class key holds just its
  // driver subkey.
  hive.PutString(kClass + kImage, "Class", "Image");
  AddDevice(hive, "VID_04F2&PID_B5D8&MI_00", "Image", kImage + "\\0000", "Integrated Camera");
  AddDevice(hive, "VID_04F2&PID_B71A", "Image", kImage + "\\0001", "USB Camera");
  // Put with PutString, so it is stored as a string and not as a DWORD.
  hive.PutString(kClass + kImage + "\\0001", "UvcFlags", "3");
  AddDevice(hive, "VID_04F2&PID_1516", "Keyboard", "{4d36e96b-e325-11ce-bfc1-08002be10318}\\0000",
            "USB Keyboard");
  AddDevice(hive, "VID_046D&PID_0825", "Image", kImage + "\\0002", "Camera of another vendor");
  hive.Save();
}

}  // namespace hive_test
