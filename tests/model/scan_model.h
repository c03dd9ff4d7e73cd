#pragma once

// What a run must do to a registry, worked out from the rules alone: which
// keys it opens with which rights, which driver keys it writes, its exit
// status. The model applies its own writes to the registry it was given, so
// afterwards that registry is the state the store must be in. The same walk
// also tells what the read-only check must report (RunCheckModel).

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/model/registry_shape.h"

namespace model {

inline constexpr char kUsbPath[] = "SYSTEM\\ControlSet001\\Enum\\USB";
inline constexpr char kClassPrefix[] = "SYSTEM\\ControlSet001\\Control\\Class\\";
inline constexpr std::uint32_t kReadAccess = 0x20019;  // KEY_READ
inline constexpr std::uint32_t kWriteAccess = 6;       // KEY_SET_VALUE | KEY_CREATE_SUB_KEY
inline constexpr std::size_t kBufferSize = 4096;
inline const Bytes kFlagData = {0x10, 0x00, 0x00, 0x00};  // the REG_DWORD 16
inline constexpr std::uint32_t kDwordType = 4;

// Why the walk went the way it did at each step; counted so a test can show
// that its registries reach every branch.
enum class Outcome {
  kUsbRefused,
  kUsbCountFailed,
  kNameUnreadable,  // the store failed to give the name at that index
  kNameTooLong,     // the name and its NUL do not fit the buffer
  kDeviceNotVendor,
  kDeviceSelected,
  kDeviceRefused,
  kDeviceCountFailed,
  kInstanceRefused,
  kClassMissing,
  kClassTooLarge,
  kClassNotImage,
  kDriverMissing,
  kDriverTooLarge,
  kDriverEmpty,
  kDriverNamesNoKey,
  kDriverKeyMissing,
  kDriverKeyRefused,
  kWriteFailed,
  kWritten,
  kCount
};

inline const char* OutcomeName(Outcome outcome) {
  static constexpr const char* kNames[] = {"USB key refused",
                                           "USB subkey count failed",
                                           "name unreadable",
                                           "name too long",
                                           "device not the vendor's",
                                           "device selected",
                                           "device key refused",
                                           "device count failed",
                                           "instance key refused",
                                           "Class missing",
                                           "Class too large",
                                           "Class not Image",
                                           "Driver missing",
                                           "Driver too large",
                                           "Driver empty",
                                           "Driver names no key below a class",
                                           "driver key missing",
                                           "driver key refused",
                                           "write failed",
                                           "written"};
  return kNames[static_cast<std::size_t>(outcome)];
}

struct ExpectedOpen {
  std::string path;
  std::uint32_t access = 0;
  friend bool operator==(const ExpectedOpen&, const ExpectedOpen&) = default;
};

// What the check must print for one imaging instance. Paths are below
// HKEY_LOCAL_MACHINE.
struct ExpectedLine {
  std::string state;  // the state word; "other" for other-value and other-type alike
  std::string device_key;
  std::string instance;
  std::string driver_key;  // empty when the instance names none
  std::string class_name;  // other-class lines alone: the class as read
  friend bool operator==(const ExpectedLine&, const ExpectedLine&) = default;
};

struct Expected {
  int status = 0;
  std::vector<ExpectedOpen> opens;  // in order
  std::vector<std::string> writes;  // paths of every SetValue attempted, in order
  std::vector<ExpectedLine> lines;  // the check's, in order
  std::array<int, static_cast<std::size_t>(Outcome::kCount)> outcomes{};
};

namespace detail {

class Walker {
 public:
  // `checking`: the read-only check's walk, which opens each driver key for
  // reading and writes nothing; `present_lines`: the check asked for a
  // present line after each imaging instance whose Control subkey opens.
  Walker(Key& root, bool checking, bool present_lines = false)
      : root_(root), checking_(checking), present_lines_(present_lines) {}

  Expected Run() {
    Key* usb = Open(kUsbPath, kReadAccess);
    if (usb == nullptr) {
      Count(Outcome::kUsbRefused);
      expected_.status = -1;
      return expected_;
    }
    for (const std::string& name : Names(*usb, Outcome::kUsbCountFailed)) {
      // Only the test is upper-cased; the path keeps the stored spelling.
      if (Upper(name).rfind("VID_04F2", 0) != 0) {
        Count(Outcome::kDeviceNotVendor);
        continue;
      }
      Count(Outcome::kDeviceSelected);
      Device(kUsbPath + std::string("\\") + name);
    }
    return expected_;
  }

 private:
  void Count(Outcome outcome) { ++expected_.outcomes[static_cast<std::size_t>(outcome)]; }

  // The key the path names, when it exists and grants every right asked
  // for; the open is recorded either way.
  Key* Open(const std::string& path, std::uint32_t access) {
    expected_.opens.push_back({path, access});
    Key* key = Resolve(root_, path);
    return key != nullptr && (key->denied_rights & access) == 0 ? key : nullptr;
  }

  // The names of the subkeys as the program reads them: in enumeration
  // order, without those the store fails to give or that do not fit the
  // buffer, each cut at its first NUL.
  std::vector<std::string> Names(Key& key, Outcome count_failed) {
    std::vector<std::string> names;
    if (key.fail_subkey_count) {
      Count(count_failed);
      return names;
    }
    const std::vector<Key*> order = EnumerationOrder(key);
    for (std::uint32_t index = 0; index < order.size(); ++index) {
      if (key.fail_enum_indexes.count(index) != 0) {
        Count(Outcome::kNameUnreadable);
      } else if (order[index]->name.size() + 1 > kBufferSize) {
        Count(Outcome::kNameTooLong);
      } else {
        names.push_back(UpToNul(order[index]->name));
      }
    }
    return names;
  }

  void Device(const std::string& path) {
    Key* device = Open(path, kReadAccess);
    if (device == nullptr) {
      Count(Outcome::kDeviceRefused);
      return;
    }
    for (const std::string& name : Names(*device, Outcome::kDeviceCountFailed)) {
      Key* instance = Open(path + "\\" + name, kReadAccess);
      if (instance == nullptr) {
        Count(Outcome::kInstanceRefused);
        continue;
      }
      Instance(*instance, path, name);
    }
  }

  // The value as text (up to its first NUL), or false when it is missing or
  // larger than the buffer.
  bool ValueText(Key& key, const char* name, Outcome missing, Outcome too_large,
                 std::string* text) {
    const Value* value = FindValue(key, name);
    if (value == nullptr) {
      Count(missing);
      return false;
    }
    if (value->data.size() > kBufferSize) {
      Count(too_large);
      return false;
    }
    *text = UpToNul(value->data);
    return true;
  }

  void Instance(Key& instance, const std::string& device, const std::string& name) {
    std::string class_text;
    if (!ValueText(instance, "Class", Outcome::kClassMissing, Outcome::kClassTooLarge,
                   &class_text)) {
      return;
    }
    if (Upper(class_text) != "IMAGE") {
      Count(Outcome::kClassNotImage);
      OtherClass(instance, device, name, class_text);
      return;
    }
    std::string driver;
    if (!ValueText(instance, "Driver", Outcome::kDriverMissing, Outcome::kDriverTooLarge,
                   &driver)) {
      Line("no-driver", device, name, "");
      return;
    }
    if (driver.empty()) {
      Count(Outcome::kDriverEmpty);
      Line("empty-driver", device, name, "");
      return;
    }
    if (!BelowAClass(driver)) {
      Count(Outcome::kDriverNamesNoKey);
      Line("invalid-driver", device, name, kClassPrefix + driver);
      return;
    }
    if (checking_) {
      Line(Look(kClassPrefix + driver), device, name, kClassPrefix + driver);
      return;
    }
    Write(kClassPrefix + driver);
  }

  // The check lists an instance of another class for information: its
  // driver key as the Driver text forms it, whatever that names, and the
  // class. Nothing more is read, and nothing opened.
  void OtherClass(Key& instance, const std::string& device, const std::string& name,
                  const std::string& class_text) {
    if (!checking_) return;
    const Value* driver = FindValue(instance, "Driver");
    std::string driver_key;
    if (driver != nullptr && driver->data.size() <= kBufferSize) {
      const std::string text = UpToNul(driver->data);
      if (!text.empty()) driver_key = kClassPrefix + text;
    }
    expected_.lines.push_back({"other-class", device, name, driver_key, class_text});
  }

  // A class name, then one or more names below it, none of them empty.
  static bool BelowAClass(const std::string& driver) {
    std::vector<std::string> names{""};
    for (const char c : driver) {
      if (c == '\\') {
        names.emplace_back();
      } else {
        names.back().push_back(c);
      }
    }
    if (names.size() < 2) return false;
    for (const std::string& n : names) {
      if (n.empty()) return false;
    }
    return true;
  }

  void Line(const std::string& state, const std::string& device, const std::string& instance,
            const std::string& driver_key) {
    if (!checking_) return;
    expected_.lines.push_back({state, device, instance, driver_key, ""});
    if (present_lines_ && Open(device + "\\" + instance + "\\Control", kReadAccess) != nullptr) {
      expected_.lines.push_back({"present", device, instance, driver_key, ""});
    }
  }

  // What the check reads in a driver key; a key found that is not known to
  // hold the REG_DWORD 16 makes its status 1.
  std::string Look(const std::string& path) {
    Key* key = Open(path, kReadAccess);
    const Value* flags = key != nullptr ? FindValue(*key, "UvcFlags") : nullptr;
    std::string state = "ok";
    if (key == nullptr) {
      state = Resolve(root_, path) == nullptr ? "no-driver-key" : "unreadable";
    } else if (flags == nullptr) {
      state = "missing";
    } else if (flags->type != kDwordType || flags->data != kFlagData) {
      state = "other";
    }
    if (state == "missing" || state == "other" || state == "unreadable") expected_.status = 1;
    return state;
  }

  void Write(const std::string& path) {
    Key* key = Open(path, kWriteAccess);
    if (key == nullptr) {
      Count(Resolve(root_, path) == nullptr ? Outcome::kDriverKeyMissing
                                            : Outcome::kDriverKeyRefused);
      return;
    }
    expected_.writes.push_back(path);
    if (key->fail_set_value) {
      Count(Outcome::kWriteFailed);
      return;
    }
    PutValue(*key, "UvcFlags", kDwordType, kFlagData);
    Count(Outcome::kWritten);
  }

  Key& root_;
  const bool checking_;
  const bool present_lines_;
  Expected expected_;
};

}  // namespace detail

// Walks `root` as the run must and applies the run's writes to it.
inline Expected RunModel(Key& root) {
  return detail::Walker(root, false).Run();
}

// Walks `root` as the check must, changing nothing. The status is the
// check's: 2 without the USB key, 1 when a driver key found is not known to
// hold the REG_DWORD 16, else 0.
// With `present_lines`, a present line follows each imaging instance's line
// whose instance key has a Control subkey that opens for reading.
inline Expected RunCheckModel(Key& root, bool present_lines = false) {
  Expected expected = detail::Walker(root, true, present_lines).Run();
  if (expected.status == -1) expected.status = 2;
  return expected;
}

}  // namespace model
