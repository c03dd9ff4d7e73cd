// Writes a small SYSTEM hive to show the offline tool on: three USB devices,
// of which two are imaging devices of the vendor and one of those has a
// driver key that already carries a different flag.
//
//   make_sample_hive FOLDER   writes FOLDER/SYSTEM

#include <cstdio>
#include <exception>
#include <string>

#include "tests/offline/support/hive_builder.h"

namespace {

const std::string kUsb = "ControlSet001\\Enum\\USB\\";
const std::string kClass = "ControlSet001\\Control\\Class\\";
const std::string kImage = "{6bdd1fc6-810f-11d0-bec7-08002be2092f}";

void AddDevice(hive_test::HiveBuilder& hive, const std::string& device, const char* class_name,
               const std::string& driver, const char* description) {
  const std::string instance = kUsb + device + "\\5&1a2b3c4d&0&1";
  hive.PutString(instance, "DeviceDesc", description)
      .PutString(instance, "Class", class_name)
      .PutString(instance, "Driver", driver);
  hive.PutString(kClass + driver, "DriverDesc", description);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FOLDER  (writes FOLDER/SYSTEM)\n", argv[0]);
    return 2;
  }
  try {
    hive_test::HiveBuilder hive(std::string(argv[1]) + "/SYSTEM");
    hive.PutString(kClass + kImage, "Class", "Image");
    AddDevice(hive, "VID_04F2&PID_B5D8&MI_00", "Image", kImage + "\\0000", "Integrated Camera");
    AddDevice(hive, "VID_04F2&PID_B71A", "Image", kImage + "\\0001", "USB Camera");
    hive.PutString(kClass + kImage + "\\0001", "UvcFlags", "3");
    AddDevice(hive, "VID_04F2&PID_1516", "Keyboard", "{4d36e96b-e325-11ce-bfc1-08002be10318}\\0000",
              "USB Keyboard");
    AddDevice(hive, "VID_046D&PID_0825", "Image", kImage + "\\0002", "Camera of another vendor");
    hive.Save();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
  return 0;
}
