/*
 * Builds a synthetic SYSTEM registry tree from a seed. Builder first lays down fixed keys (Select,
 * Control, one key per device class), then draws devices until the requested number of device keys
 * exists below Enum\USB. Each device key gets one to three instance keys, and each installed
 * instance gets a driver key under its class, with the driver's flag recorded in system_.flags
 * when relevant. Every random choice comes from the one random_ generator in a fixed call order,
 * so the same seed and count give the same tree. At the end, services are written once each, the
 * tree is sorted case-insensitively and the flags are sorted by driver key.
 */
#include "bench/synthetic_system.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <set>

#include "tests/support/split_mix.h"

namespace bench {
namespace {

using Random = test_support::SplitMix;

struct DeviceClass {
  const char* name;
  const char* guid;
  const char* title;
};

// These ids index kClasses, class_keys_ and next_driver_, so their order must match kClasses entry
// for entry.
enum ClassId {
  kUsb,
  kHid,
  kImage,
  kCamera,
  kMedia,
  kNet,
  kPorts,
  kBluetooth,
  kWpd,
  kBiometric,
  kSmartCard
};

constexpr std::array<DeviceClass, 11> kClasses = {{
    {"USB", "{36fc9e60-c465-11cf-8056-444553540000}", "Universal Serial Bus controllers"},
    {"HIDClass", "{745a17a0-74d3-11d0-b6fe-00a0c9bed5ce}", "Human Interface Devices"},
    {"Image", "{6bdd1fc6-810f-11d0-bec7-08002be2f6ff}", "Imaging devices"},
    {"Camera", "{ca3e7ab9-b4c3-4ae6-8251-579ef933890f}", "Cameras"},
    {"MEDIA", "{4d36e96c-e325-11ce-bfc1-08002be10318}", "Sound, video and game controllers"},
    {"Net", "{4d36e972-e325-11ce-bfc1-08002be10318}", "Network adapters"},
    {"Ports", "{4d36e978-e325-11ce-bfc1-08002be10318}", "Ports (COM & LPT)"},
    {"Bluetooth", "{e0cbf06c-cd8b-4647-bb8a-263b43f0f974}", "Bluetooth"},
    {"WPD", "{eec5ad98-8080-425f-922a-dabf3de3f69a}", "Portable Devices"},
    {"Biometric", "{53d29ef7-377c-4d14-864b-eb3a85769359}", "Biometric devices"},
    {"SmartCardReader", "{50dd5230-ba8a-11d1-bf5d-0000f805f530}", "Smart card readers"},
}};

// One function of a device: what Windows installs for it.
struct Function {
  // cls picks the class key the driver key goes under; an instance becomes a target only when it
  // belongs to the target vendor and cls is kImage.
  ClassId cls;
  const char* service;
  const char* description;
  // Builds both the instance's CompatibleIDs and the driver's lower-cased MatchingDeviceId.
  const char* compatible;  // the interface class triple, without "USB\"
  const char* inf;
  const char* section;
  const char* provider;
};

const Function kVideo{kImage,         "usbvideo",    "USB Camera", "Class_0E&SubClass_01&Prot_00",
                      "usbvideo.inf", "USBVideo.NT", "Vendor 00"};
// Shares kImage with kVideo, so a device that has both carries two targeted imaging functions;
// kVideoCamera sits under kCamera and is never a target.
const Function kInfrared{kImage,      "usbvideo",    "IR Camera", "Class_0E&SubClass_01&Prot_01",
                         "oem41.inf", "IRCamera.NT", "Vendor 0A"};
const Function kVideoCamera{
    kCamera,        "usbvideo",    "Integrated Camera", "Class_0E&SubClass_01&Prot_00",
    "usbvideo.inf", "USBVideo.NT", "Vendor 00"};
const Function kMicrophone{
    kMedia,         "usbaudio", "USB Audio Device", "Class_01&SubClass_01&Prot_00",
    "wdma_usb.inf", "USBAudio", "Vendor 00"};
const Function kKeyboard{
    kHid,        "HidUsb",      "USB Input Device", "Class_03&SubClass_01&Prot_01",
    "input.inf", "HID_Inst.NT", "Vendor 00"};
const Function kMouse{
    kHid,        "HidUsb",      "USB Input Device", "Class_03&SubClass_01&Prot_02",
    "input.inf", "HID_Inst.NT", "Vendor 00"};
const Function kStorage{kUsb,
                        "USBSTOR",
                        "USB Mass Storage Device",
                        "Class_08&SubClass_06&Prot_50",
                        "usbstor.inf",
                        "USBSTOR_BULK.NT",
                        "Vendor 00"};
const Function kHub{kUsb,
                    "USBHUB3",
                    "Generic SuperSpeed USB Hub",
                    "Class_09&SubClass_00&Prot_03",
                    "usbhub3.inf",
                    "Generic.Install.NT",
                    "Vendor 00"};
// Used only for the parent key of multi-function devices, never drawn as a kind's function.
const Function kComposite{kUsb,
                          "usbccgp",
                          "USB Composite Device",
                          "Class_EF&SubClass_02&Prot_01",
                          "usb.inf",
                          "Composite.Dev.NT",
                          "Vendor 00"};
const Function kRadio{
    kBluetooth,  "BTHUSB",   "Generic Bluetooth Adapter", "Class_E0&SubClass_01&Prot_01", "bth.inf",
    "BthUsb.NT", "Vendor 00"};
const Function kEthernet{kNet,
                         "netusb",
                         "USB Ethernet Adapter",
                         "Class_FF&SubClass_FF&Prot_00",
                         "oem7.inf",
                         "NetUsb.ndi.NT",
                         "Vendor 0B"};
const Function kSerial{kPorts,
                       "usbser",
                       "USB Serial Device",
                       "Class_02&SubClass_02&Prot_01",
                       "usbser.inf",
                       "UsbSerial_Install.NT",
                       "Vendor 00"};
const Function kPhone{kWpd,         "WUDFWpdMtp", "MTP USB Device", "Class_06&SubClass_01&Prot_01",
                      "wpdmtp.inf", "MTP",        "Vendor 00"};
const Function kFingerprint{
    kBiometric,  "WUDFRd",         "Fingerprint Sensor", "Class_FF&SubClass_00&Prot_00",
    "oem23.inf", "Fingerprint.NT", "Vendor 0C"};
const Function kCardReader{kSmartCard,
                           "WUDFRd",
                           "Smart Card Reader",
                           "Class_0B&SubClass_00&Prot_00",
                           "WUDFUsbccidDriver.inf",
                           "UsbccidDriver_Install.NT",
                           "Vendor 00"};

// A kind of device: its functions; with more than one it is composite, a
// parent key plus one key per interface.
struct DeviceKind {
  std::vector<const Function*> functions;
  // Relative to the other weights in the same list; PickKind sums them.
  std::uint32_t weight;
  bool serial_numbered;  // instance names are serial numbers, not port paths
};

const std::vector<DeviceKind>& OtherVendorKinds() {
  static const std::vector<DeviceKind> kinds = {
      {{&kHub}, 12, false},
      {{&kStorage}, 20, true},
      {{&kKeyboard, &kMouse}, 6, false},
      {{&kKeyboard}, 6, false},
      {{&kMouse}, 14, false},
      {{&kVideoCamera, &kMicrophone}, 4, false},
      {{&kVideo, &kMicrophone}, 4, false},
      {{&kRadio}, 5, false},
      {{&kEthernet}, 5, true},
      {{&kSerial}, 8, true},
      {{&kPhone}, 8, true},
      {{&kFingerprint}, 3, false},
      {{&kCardReader}, 3, false},
  };
  return kinds;
}

// The target vendor's device mix: mostly imaging devices, some with a second
// imaging function, and a few keyboards.
const std::vector<DeviceKind>& TargetVendorKinds() {
  static const std::vector<DeviceKind> kinds = {
      {{&kVideo, &kMicrophone}, 60, false},
      {{&kVideo, &kMicrophone, &kInfrared}, 20, false},
      {{&kKeyboard}, 20, false},
  };
  return kinds;
}

// Draws a number below the total and subtracts weights until it falls inside one. With weights 60,
// 20, 20, a draw of 75 leaves 15 after the first, which is below 20, so the second kind is picked.
const DeviceKind& PickKind(const std::vector<DeviceKind>& kinds, Random& random) {
  std::uint32_t total = 0;
  for (const DeviceKind& kind : kinds) total += kind.weight;
  std::uint32_t pick = random.Below(total);
  for (const DeviceKind& kind : kinds) {
    if (pick < kind.weight) return kind;
    pick -= kind.weight;
  }
  // Reached only if Below returns a value at or above its bound.
  return kinds.back();
}

struct Vendor {
  std::uint16_t id;
  const char* name;
};

constexpr std::array<Vendor, 20> kOtherVendors = {{
    {0x046D, "Vendor 10"}, {0x045E, "Vendor 11"}, {0x8087, "Vendor 12"}, {0x05AC, "Vendor 13"},
    {0x0BDA, "Vendor 14"}, {0x0781, "Vendor 15"}, {0x0951, "Vendor 16"}, {0x0B05, "Vendor 17"},
    {0x13D3, "Vendor 18"}, {0x5986, "Vendor 19"}, {0x0C45, "Vendor 1A"}, {0x1532, "Vendor 1B"},
    {0x046A, "Vendor 1C"}, {0x413C, "Vendor 1D"}, {0x03F0, "Vendor 1E"}, {0x17EF, "Vendor 1F"},
    {0x0A5C, "Vendor 20"}, {0x06CB, "Vendor 21"}, {0x18D1, "Vendor 22"}, {0x0403, "Vendor 23"},
}};
constexpr Vendor kTargetVendor{0x04F2, "Vendor 0A"};
// Each drawn device belongs to the target vendor with this percent chance; otherwise a vendor is
// picked uniformly from kOtherVendors.
constexpr std::uint32_t kTargetVendorPercent = 4;

// Ways the target vendor's device keys are spelled: the match must not
// depend on case.
constexpr std::array<const char*, 4> kTargetSpellings = {"VID_04F2&PID_%04X", "Vid_04f2&Pid_%04x",
                                                         "vid_04f2&pid_%04X", "VID_04f2&PID_%04X"};

// Output longer than 511 characters is cut off by the fixed buffer.
std::string Format(const char* format, auto... args) {
  char text[512];
  std::snprintf(text, sizeof text, format, args...);
  return text;
}

// Changes ASCII letters only; the name compares here rely on it to ignore case.
std::string Upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

std::string Lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// Registry type numbers: 1 is REG_SZ, 7 REG_MULTI_SZ, 4 REG_DWORD.
Value Sz(std::string name, const std::string& text) {
  return {std::move(name), 1, Utf16(text)};
}
Value Multi(std::string name, const std::vector<std::string>& texts) {
  return {std::move(name), 7, MultiUtf16(texts)};
}
Value Number(std::string name, std::uint32_t number) {
  return {std::move(name), 4, Dword(number)};
}

// The Key pointers held here remain valid as the tree grows, because children are held by
// unique_ptr and the vectors move only those pointers.
class Builder {
 public:
  explicit Builder(std::uint64_t seed) : random_(seed) {}

  SyntheticSystem Build(std::size_t device_keys);

 private:
  struct DeviceKey {
    std::string name;      // as stored, spelling included
    std::string hardware;  // upper case, as in HardwareID
    const Function* function;
    const Vendor* vendor;
    bool target_vendor;
    // Set for one function of a composite device; its hardware id ends in "&MI_xx", and its
    // instance names end in that number.
    bool interface;
    bool serial_numbered;
  };

  void AddFixedKeys();
  std::vector<DeviceKey> NextDevice();
  void AddDevice(const DeviceKey& device);
  void AddInstance(Key& device_key, const DeviceKey& device, const std::string& instance);
  std::string AddDriverKey(const DeviceKey& device, bool target);
  std::string Guid();

  Random random_;
  SyntheticSystem system_;
  // Set by AddFixedKeys, which must run before any AddDevice.
  Key* usb_ = nullptr;
  Key* classes_ = nullptr;
  std::array<Key*, kClasses.size()> class_keys_{};
  // Per-class counters that give the driver keys 0000, 0001, ... in the order they are added.
  std::array<std::uint32_t, kClasses.size()> next_driver_{};
  // Keyed by the upper-case hardware id, so two spellings of one product can never both appear.
  std::set<std::string> used_names_;  // upper-cased device base names
  std::set<std::string> services_;
};

// Spreads all 128 bits of two draws over 8-4-4-4-12 hex digits.
std::string Builder::Guid() {
  const std::uint64_t a = random_.Next();
  const std::uint64_t b = random_.Next();
  return Format("{%08x-%04x-%04x-%04x-%012llx}", static_cast<unsigned>(a >> 32),
                static_cast<unsigned>((a >> 16) & 0xFFFF), static_cast<unsigned>(a & 0xFFFF),
                static_cast<unsigned>(b >> 48),
                static_cast<unsigned long long>(b & 0xFFFFFFFFFFFFULL));
}

void Builder::AddFixedKeys() {
  // Child reuses an existing key of the same name; Add is used below Class because every class
  // GUID is distinct.
  Key& select = system_.root.Child("Select");
  select.values = {Number("Current", 1), Number("Default", 1), Number("Failed", 0),
                   Number("LastKnownGood", 1)};
  Key& control_set = system_.root.Child("ControlSet001");
  Key& control = control_set.Child("Control");
  control.Child("ComputerName").Child("ComputerName").values = {Sz("ComputerName", "BENCH-PC")};
  control.values = {Sz("SystemBootDevice", "multi(0)disk(0)rdisk(0)partition(3)"),
                    Number("WaitToKillServiceTimeout", 5000)};
  classes_ = &control.Child("Class");
  for (std::size_t i = 0; i < kClasses.size(); ++i) {
    Key& class_key = classes_->Add(kClasses[i].guid);
    class_key.values = {Sz("", kClasses[i].title), Sz("Class", kClasses[i].name),
                        Multi("IconPath", {"%SystemRoot%\\System32\\setupapi.dll,-20"})};
    class_keys_[i] = &class_key;
  }
  usb_ = &control_set.Child("Enum").Child("USB");
}

std::vector<Builder::DeviceKey> Builder::NextDevice() {
  // The draws come in the order vendor, kind, product; changing that order changes every later
  // draw from the same seed.
  const bool target_vendor = random_.Percent(kTargetVendorPercent);
  const Vendor* vendor =
      target_vendor ? &kTargetVendor : &kOtherVendors[random_.Below(kOtherVendors.size())];
  const DeviceKind& kind =
      PickKind(target_vendor ? TargetVendorKinds() : OtherVendorKinds(), random_);

  std::string base;
  std::string hardware;
  // Redraws the product until the hardware id is new. For the target vendor the stored name takes
  // a random case pattern while hardware stays upper case: product 0x1A2B with "Vid_04f2&Pid_%04x"
  // gives the name "Vid_04f2&Pid_1a2b" and the hardware id "VID_04F2&PID_1A2B".
  do {
    const unsigned product = random_.Below(0x10000);
    hardware = Format("VID_%04X&PID_%04X", vendor->id, product);
    base = target_vendor ? Format(kTargetSpellings[random_.Below(kTargetSpellings.size())], product)
                         : hardware;
  } while (!used_names_.insert(hardware).second);

  std::vector<DeviceKey> keys;
  if (kind.functions.size() == 1) {
    keys.push_back(
        {base, hardware, kind.functions[0], vendor, target_vendor, false, kind.serial_numbered});
    return keys;
  }
  // A composite device is a parent key with the composite function, then one key per function with
  // interface numbers 2*i: &MI_00, &MI_02, &MI_04. Half of the target vendor's suffixes are stored
  // lower-case, but the hardware id keeps upper case.
  keys.push_back({base, hardware, &kComposite, vendor, target_vendor, false, false});
  for (std::size_t i = 0; i < kind.functions.size(); ++i) {
    const std::string suffix = Format("&MI_%02X", static_cast<unsigned>(2 * i));
    keys.push_back({base + (target_vendor && random_.Percent(50) ? Lower(suffix) : suffix),
                    hardware + suffix, kind.functions[i], vendor, target_vendor, true, false});
  }
  return keys;
}

std::string Builder::AddDriverKey(const DeviceKey& device, bool target) {
  const Function& function = *device.function;
  // The post-increment consumes the class's next number even when the key is not a target.
  const std::string number = Format("%04u", next_driver_[function.cls]++);
  Key& driver = class_keys_[function.cls]->Add(number);
  std::vector<std::uint8_t> date(8);
  // A fixed base plus a random count of whole seconds below 2^30, at 10,000,000 ticks of 100 ns
  // per second, stored little-endian in 8 bytes.
  const std::uint64_t filetime = 132000000000000000ULL + random_.Below(1u << 30) * 10000000ULL;
  for (std::size_t i = 0; i < 8; ++i) date[i] = static_cast<std::uint8_t>(filetime >> (8 * i));
  driver.values = {
      Sz("DriverDesc", function.description),
      Sz("ProviderName", function.provider),
      {"DriverDateData", 3, date},
      Sz("DriverDate", Format("%u-%u-20%02u", 1 + random_.Below(12), 1 + random_.Below(28),
                              10 + random_.Below(14))),
      Sz("DriverVersion", Format("10.0.%u.%u", 17763 + random_.Below(5000), random_.Below(4000))),
      Sz("InfPath", function.inf),
      Sz("InfSection", function.section),
      Sz("MatchingDeviceId", Lower("usb\\" + std::string(function.compatible))),
  };

  // The returned path becomes the instance's Driver value and the flags entry's key.
  const std::string path = std::string(kClasses[function.cls].guid) + "\\" + number;
  const bool imaging = function.cls == kImage || function.cls == kCamera;
  // Some drivers carry the flag already: the run's own from an earlier
  // run (replaced), or another value set on another vendor's camera (kept).
  if (target && random_.Percent(20)) {
    // A target that already holds 0 is expected to end at 16, and reset restores 0.
    driver.values.push_back(Number("UvcFlags", 0));
    system_.flags.push_back({path, Number("UvcFlags", 16), true, Dword(0)});
  } else if (target) {
    // No earlier bytes are recorded, so ResetText deletes the value.
    system_.flags.push_back({path, Number("UvcFlags", 16), true});
  } else if (imaging && random_.Percent(25)) {
    // A non-target imaging driver keeps 8. It is recorded with target false, so ExpectedText lists
    // it but ChangesText and ResetText skip it. Other drivers get no entry at all.
    driver.values.push_back(Number("UvcFlags", 8));
    system_.flags.push_back({path, Number("UvcFlags", 8), false, Dword(8)});
  }
  return path;
}

void Builder::AddInstance(Key& device_key, const DeviceKey& device, const std::string& instance) {
  const Function& function = *device.function;
  const DeviceClass& cls = kClasses[function.cls];
  Key& key = device_key.Add(instance);
  ++system_.instance_keys;
  const unsigned port = 1 + random_.Below(20);
  const std::string hardware_id = "USB\\" + device.hardware;
  // The first 17 characters are exactly "VID_xxxx&PID_xxxx"; the revision goes after them, and an
  // interface then adds its "&MI_xx", as in "VID_1234&PID_ABCD&REV_0123&MI_02".
  std::string revision = device.hardware.substr(0, 17) + Format("&REV_%04X", random_.Below(0x400));
  if (device.interface) revision += device.hardware.substr(17);
  // The compatible id, and the same id with its last "&" part (the protocol) dropped, lead the
  // list.
  const std::string compatible = "USB\\" + std::string(function.compatible);
  const std::string inf = std::string(function.inf);
  key.values = {
      Sz("DeviceDesc",
         "@" + inf + ",%" + Lower(device.hardware) + ".devicedesc%;" + function.description),
      Sz("LocationInformation", Format("Port_#%04u.Hub_#%04u", port, 1 + random_.Below(8))),
      Number("Capabilities", random_.Percent(50) ? 0x84 : 0x94),
      Number("Address", port),
      Sz("ContainerID", Guid()),
      Multi("HardwareID", {"USB\\" + revision, hardware_id}),
      Multi("CompatibleIDs",
            {compatible, compatible.substr(0, compatible.rfind('&')), compatible.substr(0, 13)}),
  };
  // A device whose driver never installed has no class, driver or service.
  const bool installed = !random_.Percent(2);
  if (installed) {
    // Only the target vendor's kImage functions become targets; its keyboards and microphones
    // never do.
    const bool target = device.target_vendor && function.cls == kImage;
    key.values.push_back(Sz("ClassGUID", cls.guid));
    key.values.push_back(Sz("Class", cls.name));
    key.values.push_back(Sz("Driver", AddDriverKey(device, target)));
    key.values.push_back(Sz("Mfg", "@" + inf + ",%mfgname%;" + device.vendor->name));
    key.values.push_back(Sz("Service", function.service));
    services_.insert(function.service);
  }
  // 0x40 marks the instance whose driver did not install; an installed one gets 0.
  key.values.push_back(Number("ConfigFlags", installed ? 0 : 0x40));
  // Every instance key gets these two subkeys, LogConf left empty.
  Key& parameters = key.Add("Device Parameters");
  parameters.values = {Sz("SymbolicName", "\\??\\USB#" + device.hardware + "#" + instance +
                                              "#{a5dcbf10-6530-11d2-901f-00c04fb951ed}"),
                       Number("EnhancedPowerManagementEnabled", 1)};
  key.Add("LogConf");
}

void Builder::AddDevice(const DeviceKey& device) {
  Key& device_key = usb_->Add(device.name);
  ++system_.device_keys;
  const std::uint32_t roll = random_.Below(100);
  // A roll of 0-74 gives one instance, 75-92 two and 93-99 three.
  const std::uint32_t instances = roll < 75 ? 1 : roll < 93 ? 2 : 3;
  for (std::uint32_t i = 0; i < instances; ++i) {
    std::string instance;
    if (device.interface) {
      // Interface instances end in the interface number: "6&1a2b3c4&0&0002".
      instance = Format("%u&%x&0&00%s", 6 + random_.Below(3), random_.Below(0x10000000),
                        device.hardware.substr(device.hardware.size() - 2).c_str());
    } else if (device.serial_numbered) {
      instance = Format("%08X%04X", random_.Below(0xFFFFFFFF), random_.Below(0x10000));
    } else {
      instance = Format("5&%x&0&%u", random_.Below(0x10000000), 1 + random_.Below(20));
    }
    // Instances of one device differ by construction only with high
    // likelihood; a repeat is dropped rather than stored twice.
    bool repeated = false;
    // Compared case-insensitively. A dropped repeat leaves fewer instances than drawn, and
    // instance_keys counts only those added.
    for (const auto& existing : device_key.children)
      repeated |= Upper(existing->name) == Upper(instance);
    if (!repeated) AddInstance(device_key, device, instance);
  }
}

SyntheticSystem Builder::Build(std::size_t device_keys) {
  AddFixedKeys();
  // Stops at exactly device_keys. The inner break can drop the remaining keys of a composite
  // device, so the last device may lack some interfaces. A count of 0 gives only the fixed keys
  // and an empty Services key.
  while (system_.device_keys < device_keys) {
    for (const DeviceKey& device : NextDevice()) {
      if (system_.device_keys == device_keys) break;
      AddDevice(device);
    }
  }
  Key& services = system_.root.Child("ControlSet001").Child("Services");
  for (const std::string& service : services_) {
    services.Add(service).values = {
        Number("Type", 1),
        Number("Start", 3),
        Number("ErrorControl", 1),
        {"ImagePath", 2, Utf16("\\SystemRoot\\System32\\drivers\\" + service + ".sys")},
        Sz("DisplayName", service)};
  }
  // Sorting here sets the child order that HiveImage and RegistryText write and that CompareHive
  // checks.
  SortTree(system_.root);
  std::sort(
      system_.flags.begin(), system_.flags.end(),
      [](const ExpectedFlags& a, const ExpectedFlags& b) { return a.driver_key < b.driver_key; });
  return std::move(system_);
}

}  // namespace

// Always appends, even when a key of that name already exists; Child is the lookup that reuses
// one.
Key& Key::Add(std::string child_name) {
  children.push_back(std::make_unique<Key>());
  children.back()->name = std::move(child_name);
  return *children.back();
}

Key& Key::Child(const std::string& child_name) {
  for (auto& child : children) {
    if (Upper(child->name) == Upper(child_name)) return *child;
  }
  return Add(child_name);
}

// Writes each char followed by a 0 byte, then two zero bytes: "AB" becomes 41 00 42 00 00 00.
std::vector<std::uint8_t> Utf16(const std::string& text) {
  std::vector<std::uint8_t> data;
  data.reserve(2 * text.size() + 2);
  for (char c : text) {
    data.push_back(static_cast<std::uint8_t>(c));
    data.push_back(0);
  }
  data.push_back(0);
  data.push_back(0);
  return data;
}

// Each string keeps its own terminator and the list ends with one more: {"A"} becomes 41 00 00 00
// 00 00.
std::vector<std::uint8_t> MultiUtf16(const std::vector<std::string>& texts) {
  std::vector<std::uint8_t> data;
  for (const std::string& text : texts) {
    const std::vector<std::uint8_t> one = Utf16(text);
    data.insert(data.end(), one.begin(), one.end());
  }
  data.push_back(0);
  data.push_back(0);
  return data;
}

// Little-endian: 16 becomes 10 00 00 00.
std::vector<std::uint8_t> Dword(std::uint32_t number) {
  return {static_cast<std::uint8_t>(number), static_cast<std::uint8_t>(number >> 8),
          static_cast<std::uint8_t>(number >> 16), static_cast<std::uint8_t>(number >> 24)};
}

// Names that differ only in ASCII case compare as equal.
bool NameLess(const std::string& a, const std::string& b) {
  return Upper(a) < Upper(b);
}

void SortTree(Key& key) {
  std::sort(key.children.begin(), key.children.end(),
            [](const std::unique_ptr<Key>& a, const std::unique_ptr<Key>& b) {
              return NameLess(a->name, b->name);
            });
  for (auto& child : key.children) SortTree(*child);
}

// A fresh Builder per call, so nothing carries over between calls.
SyntheticSystem MakeSyntheticSystem(std::size_t device_keys, std::uint64_t seed) {
  return Builder(seed).Build(device_keys);
}

}  // namespace bench
