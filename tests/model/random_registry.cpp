#include "tests/model/random_registry.h"

#include <string>
#include <string_view>
#include <vector>

#include "tests/model/scan_model.h"
#include "tests/support/split_mix.h"

namespace model {
namespace {

using Random = test_support::SplitMix;

// Rights that make a KEY_READ open fail, and some that do not.
constexpr std::uint32_t kDenyRead[] = {0x20019, 0x1, 0x8, 0x10, 0x20000, 0xF003F};
constexpr std::uint32_t kDenyOtherThanRead[] = {0x2, 0x4, 0x6, 0x20};
// Rights that make the open for writing (6) fail, and some that do not.
constexpr std::uint32_t kDenyWrite[] = {0x2, 0x4, 0x6, 0xF003F};
constexpr std::uint32_t kDenyOtherThanWrite[] = {0x1, 0x8, 0x20019, 0x20};

constexpr std::uint32_t kTypes[] = {1, 2, 7, 3, 4, 0, 11};  // sz, expand, multi, binary, ...

std::string VaryCase(Random& r, std::string_view text) {
  std::string varied;
  for (const char c : text) varied.push_back(r.Below(2) ? UpperByte(c) : LowerByte(c));
  return varied;
}

// A byte allowed in a key name: anything but NUL and the backslash, with
// the letters of both cases and the bytes that upper-casing treats
// specially over-represented.
char NameByte(Random& r) {
  static constexpr char kSpecial[] = "aZ09_&{}- .\xe0\xf7\xfe\xff\xd7\xdf\x9a\x8a\x9f\xe9\xc9";
  if (r.Percent(60)) return kSpecial[r.Below(sizeof kSpecial - 1)];
  char c = 0;
  while (c == 0 || c == '\\') c = static_cast<char>(r.Below(256));
  return c;
}

std::string RandomText(Random& r, std::size_t length) {
  std::string text;
  for (std::size_t i = 0; i < length; ++i) text.push_back(NameByte(r));
  return text;
}

// `text` cut or extended with name bytes to exactly `length` bytes.
std::string PadTo(Random& r, std::string text, std::size_t length) {
  if (text.size() > length) text.resize(length);
  while (text.size() < length) text.push_back(NameByte(r));
  return text;
}

std::string Hex4(Random& r) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string hex;
  for (int i = 0; i < 4; ++i) hex.push_back(kHex[r.Below(16)]);
  return hex;
}

// Lengths around the name buffer: 4095 bytes and the NUL fit, 4096 do not.
constexpr std::size_t kNameLengths[] = {4094, 4095, 4096, 4097, 5000};

std::string DeviceName(Random& r) {
  static constexpr const char* kPrefixes[] = {
      "VID_04F2",         "VID_04F2",         "VID_04F2",       "VID_04F2",
      "vid_04f2",         "VID_04F",          "VID_04F3",       "XVID_04F2",
      " VID_04F2",        "VID-04F2",         "VID_0000",       "ROOT_HUB20",
      "PID_1234VID_04F2", "VID_04F2VID_04F2", "VID_04\xc6\x32", ""};
  std::string name = VaryCase(r, r.Pick(kPrefixes));
  switch (r.Below(10)) {
    case 0:
      break;
    case 1:
    case 2:
    case 3:
      name += "&PID_" + Hex4(r);
      if (r.Percent(30)) name += "&MI_0" + std::to_string(r.Below(3));
      break;
    case 4:
    case 5:
      name += RandomText(r, 1 + r.Below(12));
      break;
    case 6:
      name += '\0' + RandomText(r, r.Below(8));  // the program sees the part before
      break;
    case 7:
      name = PadTo(r, name, r.Pick(kNameLengths));
      break;
    case 8:
      name.insert(r.Below(static_cast<std::uint32_t>(name.size()) + 1), 1, '\0');
      break;
    default:
      name += "&PID_" + Hex4(r) + "\xe9\xff";
      break;
  }
  return name.empty() ? "X" : name;
}

std::string InstanceName(Random& r) {
  switch (r.Below(9)) {
    case 0:
    case 1:
      return "000" + std::to_string(r.Below(4));
    case 2:
      return "6&" + Hex4(r) + "&0&000" + std::to_string(r.Below(3));
    case 3:
      return RandomText(r, 1 + r.Below(10));
    case 4:
      return '\0' + RandomText(r, r.Below(4));  // read as "": names the device key itself
    case 5:
      return PadTo(r, "0000", r.Pick(kNameLengths));
    case 6:
      return "5&\xff\xe9&0&000" + std::to_string(r.Below(3));
    case 7:
      return "00" + std::string(1, '\0') + "0" + std::to_string(r.Below(3));
    default:
      return VaryCase(r, "abc&" + Hex4(r));
  }
}

// Data of a text value: `text`, then a terminator of some kind, then
// sometimes cut or extended to a length around the buffer size.
Bytes TextData(Random& r, std::string text) {
  switch (r.Below(6)) {
    case 0:
      break;  // no terminator at all
    case 1:
      text += std::string(2, '\0');  // as a multi-string ends
      break;
    case 2:
      text += '\0' + RandomText(r, 1 + r.Below(6));  // junk after the NUL
      break;
    default:
      text += '\0';
      break;
  }
  if (r.Percent(20)) {
    static constexpr std::size_t kLengths[] = {0, 1, 4095, 4096, 4097, 5000};
    const std::size_t length = r.Percent(5) ? 65536 : r.Pick(kLengths);
    const char fill = r.Percent(50) ? '\0' : 'x';
    if (text.size() > length) text.resize(length);
    if (text.size() < length) text.append(length - text.size(), fill);
  }
  return Bytes(text.begin(), text.end());
}

Bytes ClassData(Random& r) {
  static const std::string kTexts[] = {"Image",
                                       "Image",
                                       "IMAGE",
                                       "image",
                                       "iMaGe",
                                       "Imag",
                                       "IMAGES",
                                       "Image ",
                                       " Image",
                                       "",
                                       "Camera",
                                       "\xc9"
                                       "mage",
                                       "Imag\xc9",
                                       std::string("Im\0age", 6),
                                       std::string("Image\0Camera", 12),
                                       std::string("Camera\0Image", 12),
                                       "I"};
  return TextData(r, VaryCase(r, r.Pick(kTexts)));
}

// A Driver text: mostly a driver key that exists, in its own or another
// case, else the paths that must not lead to a write or lead somewhere
// unexpected but real.
std::string DriverText(Random& r, const std::vector<std::string>& pool) {
  if (pool.empty() || r.Percent(8)) return "{00000000-0000-0000-0000-000000000000}\\0000";
  const std::string& key = pool[r.Below(static_cast<std::uint32_t>(pool.size()))];
  const std::uint32_t pick = r.Below(100);
  if (pick < 55) return key;
  if (pick < 68) return VaryCase(r, key);
  if (pick < 71) return "";
  if (pick < 74) return key + "\\";
  if (pick < 76) return key + "\\\\";
  if (pick < 78) return "\\" + key;
  if (pick < 79) return "\\";
  if (pick < 82) return key.substr(0, key.find('\\'));  // an intermediate key
  if (pick < 84) return key + "\\0000";
  if (pick < 86) {
    // An empty name between two backslashes (or a leading one).
    const std::size_t cut = key.find('\\');
    return cut == std::string::npos ? "\\" + key : key.substr(0, cut) + "\\" + key.substr(cut);
  }
  if (pick < 90) return RandomText(r, 1 + r.Below(20));
  return PadTo(r, key, r.Pick(kNameLengths));
}

// The class value, the driver value, and names that only look like them.
void PutInstanceValues(Random& r, Key& key, const std::vector<std::string>& pool) {
  static constexpr const char* kClassNames[] = {"Class", "Class", "Class", "class", "CLASS"};
  static constexpr const char* kDriverNames[] = {"Driver", "Driver", "driver", "DRIVER"};
  static constexpr const char* kDecoys[] = {"Classes", "Class ",  "Clas",       "ClassGUID",
                                            "Drivers", "Driver ", "DriverDesc", ""};
  if (r.Percent(15)) {
    PutValue(key, r.Pick(kDecoys), r.Pick(kTypes),
             TextData(r, r.Percent(50) ? "Image" : DriverText(r, pool)));
  }
  if (r.Percent(92)) PutValue(key, r.Pick(kClassNames), r.Pick(kTypes), ClassData(r));
  if (r.Percent(92)) {
    PutValue(key, r.Pick(kDriverNames), r.Pick(kTypes), TextData(r, DriverText(r, pool)));
  }
  if (r.Percent(15)) {
    PutValue(key, r.Pick(kDecoys), r.Pick(kTypes),
             TextData(r, r.Percent(50) ? "Image" : DriverText(r, pool)));
  }
}

std::string DriverKeyName(Random& r) {
  switch (r.Below(8)) {
    case 0:
      return "{cam\xe9ra\xff}\\000" + std::to_string(r.Below(4));
    case 1:
      return RandomText(r, 1 + r.Below(8));
    case 2:
      return RandomText(r, 3) + "\\" + RandomText(r, 3) + "\\" + RandomText(r, 3);
    case 3:
      return RandomText(r, 3900 + r.Below(300));  // near the Driver data limit
    default:
      // Few numbers, so that several instances name one key.
      return "{" + VaryCase(r, "6bdd1fc6-810f-11d0-bec7-08002be2092f") + "}\\000" +
             std::to_string(r.Below(6));
  }
}

void AddDriverKeys(Random& r, Key& class_root, std::vector<std::string>* pool) {
  const std::uint32_t count = r.Percent(5) ? 0 : 1 + r.Below(6);
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::string name = DriverKeyName(r);
    Key& key = MakePath(class_root, name);
    pool->push_back(name);
    if (r.Percent(8)) key.denied_rights |= r.Pick(kDenyWrite);
    if (r.Percent(5)) key.denied_rights |= r.Pick(kDenyOtherThanWrite);
    if (r.Percent(8)) key.fail_set_value = true;
    static constexpr const char* kFlagNames[] = {"UvcFlags", "uvcflags", "UVCFLAGS"};
    if (r.Percent(25)) {
      PutValue(key, r.Pick(kFlagNames), r.Pick(kTypes), TextData(r, RandomText(r, r.Below(6))));
    } else if (r.Percent(30)) {
      // The value already set, or a number next to it.
      static const Bytes kNumbers[] = {{0x10, 0, 0, 0},
                                       {0x10, 0, 0, 0},
                                       {0x11, 0, 0, 0},
                                       {0x10, 0, 0, 0, 0, 0, 0, 0},
                                       {0x10, 0, 0}};
      PutValue(key, r.Pick(kFlagNames), r.Percent(85) ? 4 : r.Pick(kTypes), r.Pick(kNumbers));
    }
    if (r.Percent(30)) PutValue(key, "DriverDesc", 1, TextData(r, "Camera"));
  }
}

void AddInstances(Random& r, Key& device, const std::vector<std::string>& pool) {
  const std::uint32_t count = r.Below(5);
  for (std::uint32_t i = 0; i < count; ++i) {
    Key& instance = Child(device, InstanceName(r));
    if (r.Percent(4)) instance.denied_rights |= r.Pick(kDenyRead);
    if (r.Percent(3)) instance.denied_rights |= r.Pick(kDenyOtherThanRead);
    PutInstanceValues(r, instance, pool);
    // The volatile key of a started device, or names only like it.
    if (r.Percent(30)) {
      static constexpr const char* kControlNames[] = {"Control", "Control", "Control",
                                                      "control", "CONTROL", "Controls"};
      Key& control = Child(instance, r.Pick(kControlNames));
      if (r.Percent(8)) control.denied_rights |= r.Pick(kDenyRead);
    }
  }
  // An instance name read as "" makes the device key itself the instance.
  if (r.Percent(15)) PutInstanceValues(r, device, pool);
  if (r.Percent(4)) device.denied_rights |= r.Pick(kDenyRead);
  if (r.Percent(3)) device.denied_rights |= r.Pick(kDenyOtherThanRead);
  if (r.Percent(4)) device.fail_subkey_count = true;
  if (r.Percent(6)) device.fail_enum_indexes.insert(r.Below(count + 2));
}

void AddDevices(Random& r, Key& usb, const std::vector<std::string>& pool) {
  const std::uint32_t count = r.Below(7);
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::string name = DeviceName(r);
    AddInstances(r, Child(usb, name), pool);
    // A name with a NUL inside is opened by the part in front of it, which
    // may be a key of its own.
    const std::string visible = UpToNul(name);
    if (visible.size() != name.size() && !visible.empty() && r.Percent(50)) {
      AddInstances(r, Child(usb, visible), pool);
    }
  }
  if (r.Percent(3)) usb.denied_rights |= r.Pick(kDenyRead);
  if (r.Percent(3)) usb.denied_rights |= r.Pick(kDenyOtherThanRead);
  if (r.Percent(3)) usb.fail_subkey_count = true;
  if (r.Percent(6)) usb.fail_enum_indexes.insert(r.Below(count + 2));
}

}  // namespace

Key RandomRegistry(std::uint64_t seed) {
  Random r(seed);
  Key root;
  // The fixed paths exist in any case; the program asks for them in its own.
  Key& class_root = MakePath(root, VaryCase(r, "SYSTEM\\ControlSet001\\Control\\Class"));
  std::vector<std::string> pool;
  AddDriverKeys(r, class_root, &pool);
  if (r.Percent(3)) {
    MakePath(root, "SYSTEM\\ControlSet001\\Enum\\USB2");  // no USB key at all
  } else {
    AddDevices(r, MakePath(root, VaryCase(r, kUsbPath)), pool);
  }
  return root;
}

}  // namespace model
