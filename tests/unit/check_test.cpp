// The read-only pieces over the recording in-memory store: what a driver
// key's UvcFlags is read as, which instances the walk hands to an action,
// and the check's lines, verdict and exit status. Nothing here may change
// the registry or open a key for anything but reading.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "setting/flag_check.h"
#include "setting/usb_check.h"
#include "setting/usb_scan.h"
#include "setting/uvc_flags.h"
#include "tests/support/memory_store.h"

namespace {

using registry::Bytes;
using registry::MemoryStore;
using registry::Operation;
using registry::RecordedCall;

// The USB enumeration root as the store addresses it, without the HKLM prefix; CheckLine and the
// result lines put "HKLM\\" before it. Every path here is under ControlSet001, the only set the
// check reads, as ControlSetLine's tests state.
const std::string kUsb = "SYSTEM\\ControlSet001\\Enum\\USB";
const std::string kClass = "SYSTEM\\ControlSet001\\Control\\Class";
// The key that a Driver value of "{c}\\0000" leads to. DriverKeyPath joins kClass, a backslash and
// the Driver text, as the last assertion of DriverKeyIsNamedOnlyByAClassAndNamesBelowIt shows.
const std::string kDriverKey = kClass + "\\{c}\\0000";

// Copies the string's bytes as they stand, embedded zero bytes included. A literal converted to
// std::string stops at its first NUL, so cases that need trailing zero bytes build the std::string
// with an explicit length.
Bytes Raw(const std::string& bytes) {
  return Bytes(bytes.begin(), bytes.end());
}

// What must hold after any read-only use of the store: keys opened with
// KEY_READ alone, nothing set, every key closed, contents as before.
void ExpectOnlyRead(const MemoryStore& store, const std::string& before) {
  // Every recorded call is checked, not only opens. A SetValue anywhere fails, and each Open must
  // ask for exactly registry::KeyRead, so KeyRead combined with any other right fails the equality
  // too.
  for (const RecordedCall& call : store.Calls()) {
    EXPECT_NE(call.operation, Operation::SetValue) << "wrote to " << call.path;
    if (call.operation == Operation::Open) {
      EXPECT_EQ(call.access, registry::KeyRead) << call.path;
    }
  }
  // A count of zero means each successful open was closed, including on the paths where a value or
  // key was refused or absent.
  EXPECT_EQ(store.OpenHandles(), 0u) << "keys left open";
  // Compares the whole store with the snapshot taken after setup, so any change to the contents
  // fails the test, whichever call made it.
  EXPECT_EQ(store.Dump(), before) << "the registry changed";
}

// --- ReadUvcFlags -----------------------------------------------------------

struct FlagCase {
  // Given to SCOPED_TRACE so that a failing expectation names the case that produced it.
  const char* what;
  std::function<void(MemoryStore&)> setup;  // the driver key and its values
  FlagState expected;
};

TEST(ReadUvcFlags, TellsEachStateOfTheDriverKey) {
  // Only a REG_DWORD of exactly four bytes that reads as 16 gives Holds16, and the value name
  // matches in any case. A REG_DWORD of the wrong length, or with no data, is OtherValue. Any
  // other type is OtherType even when its bytes match.
  const FlagCase cases[] = {
      {"dword 16", [](MemoryStore& s) { s.PutDword(kDriverKey, "UvcFlags", 16); },
       FlagState::Holds16},
      {"dword 16 under a name in another case",
       [](MemoryStore& s) { s.PutDword(kDriverKey, "uvcflags", 16); }, FlagState::Holds16},
      {"no such value", [](MemoryStore& s) { s.PutDword(kDriverKey, "UvcFlagsX", 16); },
       FlagState::Missing},
      {"dword 17", [](MemoryStore& s) { s.PutDword(kDriverKey, "UvcFlags", 17); },
       FlagState::OtherValue},
      {"dword 0x10000010", [](MemoryStore& s) { s.PutDword(kDriverKey, "UvcFlags", 0x10000010); },
       FlagState::OtherValue},
      {"dword of 8 bytes starting 16",
       [](MemoryStore& s) {
         // The first four bytes alone would read as 16, so the reader must check the data length
         // and not just the leading bytes.
         s.PutValue(kDriverKey, "UvcFlags", registry::RegDword,
                    Raw(std::string("\x10\0\0\0\0\0\0\0", 8)));
       },
       FlagState::OtherValue},
      {"dword of 3 bytes",
       [](MemoryStore& s) {
         s.PutValue(kDriverKey, "UvcFlags", registry::RegDword, Raw(std::string("\x10\0\0", 3)));
       },
       FlagState::OtherValue},
      {"dword without data",
       [](MemoryStore& s) { s.PutValue(kDriverKey, "UvcFlags", registry::RegDword, {}); },
       FlagState::OtherValue},
      {"string 16", [](MemoryStore& s) { s.PutString(kDriverKey, "UvcFlags", "16"); },
       FlagState::OtherType},
      {"binary bytes of 16",
       [](MemoryStore& s) {
         s.PutValue(kDriverKey, "UvcFlags", registry::RegBinary, Raw(std::string("\x10\0\0\0", 4)));
       },
       FlagState::OtherType},
      {"qword 16",
       [](MemoryStore& s) {
         // Type code 11 is REG_QWORD in the Windows registry. Because the type is not REG_DWORD,
         // the case is OtherType although the bytes begin like 16.
         s.PutValue(kDriverKey, "UvcFlags", 11, Raw(std::string("\x10\0\0\0\0\0\0\0", 8)));
       },
       FlagState::OtherType},
      {"dword larger than the buffer",
       [](MemoryStore& s) {
         // The expectation is OtherType, not OtherValue: a REG_DWORD too large for the read is
         // reported with the wrong-type state.
         s.PutValue(kDriverKey, "UvcFlags", registry::RegDword, Bytes(4097, 0x10));
       },
       FlagState::OtherType},
      {"no driver key", [](MemoryStore& s) { s.AddKey(kClass + "\\{c}\\0001"); },
       FlagState::NoDriverKey},
      {"driver key refuses reading values",
       [](MemoryStore& s) {
         // The value holds 16, but once value queries on the key are denied the state is
         // Unreadable. The reader reports what it could read, not what the store contains.
         s.PutDword(kDriverKey, "UvcFlags", 16);
         s.DenyRights(kDriverKey, registry::KeyQueryValue);
       },
       FlagState::Unreadable},
  };
  for (const FlagCase& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh store per case, so one case's keys, denials and recorded calls never reach the next.
    MemoryStore store;
    c.setup(store);
    // Taken after setup, so ExpectOnlyRead judges only what ReadUvcFlags did.
    const std::string before = store.Dump();
    FlagState state;
    { state = ReadUvcFlags(store, kDriverKey.c_str()); }
    EXPECT_EQ(state, c.expected);
    ExpectOnlyRead(store, before);
  }
}

// --- the walk with an action ------------------------------------------------

struct Seen {
  // The instance's fields are copied into std::string because the walk passes the instance by
  // reference. The defaulted == compares all four fields, so a wrong has_driver fails even when
  // both driver strings are empty.
  std::string device;
  std::string instance;
  bool has_driver;
  std::string driver;
  friend bool operator==(const Seen&, const Seen&) = default;
};

// Google Test calls this to print Seen values in failure messages. An absent Driver prints as a
// marker so it cannot be confused with an empty one.
void PrintTo(const Seen& s, std::ostream* out) {
  *out << s.device << " | " << s.instance << " | " << (s.has_driver ? s.driver : "(no Driver)");
}

// Six of the eleven instance keys reach the action. Dropped are: 0002, whose Class is Camera;
// 0003, which has no Class; 0006, whose key is refused; and the VID_0000 instance, which belongs
// to another vendor. Class and device names match in any case.
TEST(ActionWalk, HandsEveryImagingInstanceOfTheVendorOnInWalkOrder) {
  MemoryStore store;
  const std::string b001 = kUsb + "\\VID_04F2&PID_B001";
  // The lower-case device name still matches the vendor, so the vendor test ignores case.
  const std::string b002 = kUsb + "\\vid_04f2&pid_b002";
  // Enumeration order is by upper-cased name: B001 before B002 whatever the
  // order they were made in, and 0000 before 0001 before 000A.
  store.PutString(b002 + "\\0000", "Class", "Image");
  store.PutString(b002 + "\\0000", "Driver", "{c}\\0020");
  store.PutString(b001 + "\\000A", "Class", "IMAGE");
  store.PutString(b001 + "\\000A", "Driver", "{c}\\000A");
  store.PutString(b001 + "\\0001", "Class", "Image");  // no Driver
  store.PutString(b001 + "\\0000", "Class", "image");
  // An empty Driver still counts as present: the expected entry has has_driver true with empty
  // text.
  store.PutString(b001 + "\\0000", "Driver", "");  // empty
  store.PutString(b001 + "\\0002", "Class", "Camera");
  store.PutString(b001 + "\\0002", "Driver", "{c}\\0002");
  store.PutString(b001 + "\\0003", "Driver", "{c}\\0003");  // no Class
  store.PutString(b001 + "\\0004", "Class", "Image");
  // The expectation for 0004 is has_driver false, so a Driver too large to read is handed on as if
  // it were absent.
  store.PutValue(b001 + "\\0004", "Driver", registry::RegSz, Bytes(4097, 'x'));  // too large
  store.PutString(b001 + "\\0005", "Class", "Image");
  // No type check and no terminating NUL are needed: the expected entry for 0005 carries these
  // bytes as the driver text.
  store.PutValue(b001 + "\\0005", "Driver", registry::RegBinary, Raw("{c}\\0005"));  // no NUL
  store.PutString(b001 + "\\0006", "Class", "Image");
  store.PutString(b001 + "\\0006", "Driver", "{c}\\0006");
  // With its key refused, 0006 is left out of the walk entirely, not handed on without a driver.
  store.DenyRights(b001 + "\\0006", registry::KeyRead);  // instance key refused
  store.PutString(kUsb + "\\VID_0000&PID_0001\\0000", "Class", "Image");
  store.PutString(kUsb + "\\VID_0000&PID_0001\\0000", "Driver", "{c}\\0042");
  const std::string before = store.Dump();

  std::vector<Seen> seen;
  int status = 0;
  {
    status = ScanUsbDevices(store, [&](const ImagingInstance& i) {
      seen.push_back(
          {i.device_key_path.c_str(), i.instance_name.c_str(), i.has_driver, i.driver.c_str()});
    });
  }
  // The status reports only that the USB key opened; instances that were skipped or refused do not
  // change it.
  EXPECT_EQ(status, ExitUsbKeyOpened);
  EXPECT_EQ(seen, (std::vector<Seen>{
                      {b001, "0000", true, ""},
                      {b001, "0001", false, ""},
                      {b001, "0004", false, ""},
                      {b001, "0005", true, "{c}\\0005"},
                      {b001, "000A", true, "{c}\\000A"},
                      {b002, "0000", true, "{c}\\0020"},
                  }));
  ExpectOnlyRead(store, before);
}

TEST(ActionWalk, NoUsbKeyReachesNoAction) {
  MemoryStore store;
  store.AddKey(kClass);
  int calls = 0;
  // Without the USB key the walk returns ExitUsbKeyUnopened, and the calls counter shows the
  // action was never called.
  EXPECT_EQ(ScanUsbDevices(store, [&](const ImagingInstance&) { ++calls; }), ExitUsbKeyUnopened);
  EXPECT_EQ(calls, 0);
}

TEST(ActionWalk, DriverKeyIsNamedOnlyByAClassAndNamesBelowIt) {
  struct Case {
    bool has_driver;
    const char* driver;
    bool names_key;
  };
  // The cases set the rule. A Driver names a key only when has_driver is set and the text has at
  // least two parts, no empty part, and no backslash at either end. "a\\b" passes, so the class
  // part need not be braced, and deeper paths such as "{c}\\0000\\x" pass too. With has_driver
  // false, even well-formed text fails.
  for (const Case& c :
       {Case{true, "{c}\\0000", true}, Case{true, "{c}\\0000\\x", true}, Case{true, "a\\b", true},
        Case{true, "", false}, Case{true, "\\", false}, Case{true, "\\\\", false},
        Case{true, "{c}", false}, Case{true, "{c}\\", false}, Case{true, "\\{c}\\0000", false},
        Case{true, "{c}\\\\0000", false}, Case{true, "{c}\\0000\\", false}, Case{false, "", false},
        Case{false, "{c}\\0000", false}}) {
    ImagingInstance instance;
    instance.has_driver = c.has_driver;
    instance.driver = c.driver;
    EXPECT_EQ(NamesDriverKey(instance), c.names_key) << c.has_driver << " " << c.driver;
  }
  ImagingInstance instance;
  instance.has_driver = true;
  instance.driver = "{c}\\0000";
  // The formed path carries no HKLM prefix; only the printed lines add one.
  EXPECT_EQ(std::string(DriverKeyPath(instance).c_str()), kDriverKey);
}

// --- the check's lines, verdict and exit status -----------------------------

TEST(CheckField, EveryByteShowsAndNoFieldHoldsASpace) {
  struct Case {
    std::string text;
    std::string field;
  };
  // In these cases printable ASCII passes unchanged, except space and '%'. Those two, control
  // bytes, DEL and bytes from 0x80 up become %XX in upper-case hex. An empty field prints as "-",
  // so a lone "-" is escaped to %2D, while "--" cannot be mistaken for the empty marker and stays.
  // Escaping '%' itself makes "%20" print as "%2520", so every field reads back one way.
  const Case cases[] = {
      {"VID_04F2&PID_B001", "VID_04F2&PID_B001"},
      {"{c}\\0000", "{c}\\0000"},
      {"", "-"},
      {"-", "%2D"},
      {"--", "--"},
      {"a b", "a%20b"},
      {"100%", "100%25"},
      {"%20", "%2520"},
      {"tab\there", "tab%09here"},
      {"0000 ", "0000%20"},
      {"\x7f~!", "%7F~!"},
      {"vid_04f2&pid_00\xe9\x31", "vid_04f2&pid_00%E91"},
      {"\xff", "%FF"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CheckField(c.text.c_str()), c.field) << c.text;
  }
}

TEST(CheckLine, FourFieldsWithFullPathsOrADash) {
  ImagingInstance instance;
  instance.device_key_path = "SYSTEM\\ControlSet001\\Enum\\USB\\VID_04F2&PID_B001";
  instance.instance_name = "6&1a2b&0&0000";
  instance.has_driver = true;
  instance.driver = "{c}\\0003";
  // The line is the state name, the device key path with HKLM, the escaped instance name, and the
  // driver key path with HKLM, separated by single spaces.
  EXPECT_EQ(CheckLine(instance, CheckState::Missing),
            "missing HKLM\\SYSTEM\\ControlSet001\\Enum\\USB\\VID_04F2&PID_B001 6&1a2b&0&0000 "
            "HKLM\\SYSTEM\\ControlSet001\\Control\\Class\\{c}\\0003");
  instance.driver = "";
  // An empty Driver prints as "-" even though has_driver is true.
  EXPECT_EQ(CheckLine(instance, CheckState::EmptyDriver),
            "empty-driver HKLM\\SYSTEM\\ControlSet001\\Enum\\USB\\VID_04F2&PID_B001 "
            "6&1a2b&0&0000 -");
  // A Driver that names no key below a class shows the path it forms.
  instance.driver = "{c}\\";
  // An invalid Driver still shows the path it forms, trailing backslash included, rather than "-".
  EXPECT_EQ(CheckLine(instance, CheckState::InvalidDriver),
            "invalid-driver HKLM\\SYSTEM\\ControlSet001\\Enum\\USB\\VID_04F2&PID_B001 "
            "6&1a2b&0&0000 HKLM\\SYSTEM\\ControlSet001\\Control\\Class\\{c}\\");
  instance.has_driver = false;
  instance.instance_name = "";
  // With no Driver and an empty instance name, both last fields print as the empty marker.
  EXPECT_EQ(CheckLine(instance, CheckState::NoDriver),
            "no-driver HKLM\\SYSTEM\\ControlSet001\\Enum\\USB\\VID_04F2&PID_B001 - -");
}

TEST(CheckVerdict, OnlyDriverKeysNotHolding16MakeItOne) {
  struct Case {
    CheckState state;
    const char* name;
    int status;
  };
  // Only Missing, OtherValue, OtherType and Unreadable need the setting and give status 1.
  // NoDriverKey, EmptyDriver, NoDriver and InvalidDriver leave the status at 0 although no 16 was
  // read.
  const Case cases[] = {
      {CheckState::Holds16, "ok", 0},
      {CheckState::Missing, "missing", 1},
      {CheckState::OtherValue, "other-value", 1},
      {CheckState::OtherType, "other-type", 1},
      {CheckState::Unreadable, "unreadable", 1},
      {CheckState::NoDriverKey, "no-driver-key", 0},
      {CheckState::EmptyDriver, "empty-driver", 0},
      {CheckState::NoDriver, "no-driver", 0},
      {CheckState::InvalidDriver, "invalid-driver", 0},
  };
  for (const Case& c : cases) {
    EXPECT_STREQ(CheckStateName(c.state), c.name);
    CheckVerdict verdict;
    // An ok line is added first so that the line named as "the first" must be the first one
    // needing the setting, not merely the first one added.
    verdict.Add(CheckState::Holds16, "ok line");
    verdict.Add(c.state, "the line");
    EXPECT_EQ(verdict.ExitStatus(), c.status) << c.name;
    EXPECT_EQ(NeedsSetting(c.state), c.status == 1) << c.name;
    // rfind with position 0 is a starts-with test: the result line begins with the status it
    // returns.
    EXPECT_EQ(verdict.ResultLine().rfind("result " + std::to_string(c.status) + ": ", 0), 0u)
        << verdict.ResultLine();
    // A verdict of 1 names the line of the first key to set at its end.
    EXPECT_EQ(verdict.ResultLine().ends_with("; the first: the line"), c.status == 1)
        << verdict.ResultLine();
  }
  CheckVerdict none;
  // An empty verdict is status 0, with its own result text instead of a count.
  EXPECT_EQ(none.ExitStatus(), CheckAllHold16);
  EXPECT_EQ(none.ResultLine(), "result 0: no imaging instance of the vendor's USB devices");
}

class CheckRunTest : public ::testing::Test {
 protected:
  // Class is always Image. std::nullopt leaves Driver absent, while "" writes an empty one, so the
  // two give the distinct states no-driver and empty-driver.
  void AddInstance(const std::string& device, const std::string& instance,
                   std::optional<std::string> driver) {
    const std::string path = kUsb + "\\" + device + "\\" + instance;
    store_.PutString(path, "Class", "Image");
    if (driver) store_.PutString(path, "Driver", *driver);
  }

  // Runs the check; its lines go to lines_. Checks that it only read.
  int Check(CheckOptions options = {}) {
    const std::string before = store_.Dump();
    // Cleared so that each Check's lines stand alone when one test runs the check twice.
    lines_.clear();
    int status = 0;
    {
      status = CheckUsbDevices(
          store_, [&](const std::string& line) { lines_.push_back(line); }, options);
    }
    ExpectOnlyRead(store_, before);
    return status;
  }

  MemoryStore store_;
  std::vector<std::string> lines_;
};

// Nine vendor instances give nine lines. Only 0001 (value 17, other-value) and 0002 (key without
// the value, missing) need the setting, hence "2 of 9". Instance 0003 names {c}\\0009, which does
// not exist, so it is no-driver-key and is not counted. The VID_0000 instance gets no line, so the
// {c}\\0003 key added below is never reported.
TEST_F(CheckRunTest, ListsEveryInstanceThenTheResult) {
  const std::string drv = "HKLM\\" + kClass + "\\{c}\\";
  const std::string dev = "HKLM\\" + kUsb + "\\VID_04F2&PID_0001 ";
  AddInstance("VID_04F2&PID_0001", "0000", "{c}\\0000");
  AddInstance("VID_04F2&PID_0001", "0001", "{c}\\0001");
  AddInstance("VID_04F2&PID_0001", "0002", "{c}\\0002");
  AddInstance("VID_04F2&PID_0001", "0003", "{c}\\0009");
  AddInstance("VID_04F2&PID_0001", "0004", "");
  AddInstance("VID_04F2&PID_0001", "0005", std::nullopt);
  AddInstance("VID_04F2&PID_0001", "0006", "\\");
  AddInstance("VID_04F2&PID_0001", "0007", "{c}\\");
  AddInstance("VID_04F2&PID_0001", "0008", "{c}\\\\0002");
  AddInstance("VID_0000&PID_0001", "0000", "{c}\\0003");
  store_.PutDword(kClass + "\\{c}\\0000", "UvcFlags", 16);
  store_.PutDword(kClass + "\\{c}\\0001", "UvcFlags", 17);
  store_.AddKey(kClass + "\\{c}\\0002");
  store_.AddKey(kClass + "\\{c}\\0003");

  // The first line needing the setting is 0001's, because 0000 is ok; the result line ends with
  // that line.
  EXPECT_EQ(Check(), CheckSomeNotHold16);
  EXPECT_EQ(lines_, (std::vector<std::string>{
                        "ok " + dev + "0000 " + drv + "0000",
                        "other-value " + dev + "0001 " + drv + "0001",
                        "missing " + dev + "0002 " + drv + "0002",
                        "no-driver-key " + dev + "0003 " + drv + "0009",
                        "empty-driver " + dev + "0004 -",
                        "no-driver " + dev + "0005 -",
                        "invalid-driver " + dev + "0006 HKLM\\" + kClass + "\\\\",
                        "invalid-driver " + dev + "0007 " + drv,
                        "invalid-driver " + dev + "0008 " + drv + "\\0002",
                        "result 1: 2 of 9 instances name a driver key not known to hold "
                        "UvcFlags = 16; the first: other-value " +
                            dev + "0001 " + drv + "0001",
                    }));
  // Not one of the class keys those Driver values form was opened.
  for (const RecordedCall& call : store_.Calls()) {
    if (call.operation == Operation::Open) {
      // The invalid-driver lines show paths ending in a backslash, yet none of those paths was
      // opened. This test checks only the trailing-backslash form.
      EXPECT_NE(call.path.back(), '\\') << call.path;
    }
  }

  // Once the two hold 16, nothing is left to set.
  store_.PutDword(kClass + "\\{c}\\0001", "UvcFlags", 16);
  store_.PutDword(kClass + "\\{c}\\0002", "UvcFlags", 16);
  // With both keys at 16, the count is still over all nine instances, including those whose states
  // never counted.
  EXPECT_EQ(Check(), CheckAllHold16);
  EXPECT_EQ(lines_.back(), "result 0: every driver key found holds UvcFlags = 16 (9 instances)");
}

TEST_F(CheckRunTest, UsbKeyMissingOrRefusedIsStatusTwo) {
  store_.AddKey(kClass);
  // Without the USB key, the only output is the result line, with status 2.
  EXPECT_EQ(Check(), CheckUsbKeyUnopened);
  EXPECT_EQ(lines_, std::vector<std::string>{
                        "result 2: cannot open HKLM\\SYSTEM\\ControlSet001\\Enum\\USB"});

  AddInstance("VID_04F2&PID_0001", "0000", "{c}\\0000");
  // Denying only enumeration on the USB key counts as failing to open it, even with an instance
  // below; again only the result line is printed.
  store_.DenyRights(kUsb, registry::KeyEnumerateSubKeys);
  EXPECT_EQ(Check(), CheckUsbKeyUnopened);
  EXPECT_EQ(lines_.size(), 1u);
}

TEST_F(CheckRunTest, NoInstanceOfTheVendorIsStatusZero) {
  AddInstance("VID_0000&PID_0001", "0000", "{c}\\0000");
  store_.AddKey(kClass + "\\{c}\\0000");
  // The other vendor's driver key lacks the value, but instances of other vendors are never
  // examined, so the status is 0.
  EXPECT_EQ(Check(), CheckAllHold16);
  EXPECT_EQ(lines_,
            std::vector<std::string>{"result 0: no imaging instance of the vendor's USB devices"});
}

TEST_F(CheckRunTest, InstancesOfOtherClassesAreListedForInformationOnly) {
  const std::string dev = "HKLM\\" + kUsb + "\\VID_04F2&PID_0002 ";
  const std::string camera = kUsb + "\\VID_04F2&PID_0002\\";
  store_.PutString(camera + "0000", "Class", "Camera");
  store_.PutString(camera + "0000", "Driver", "{ca}\\0000");
  // An other-class instance is listed with the path its Driver forms, yet its class key is never
  // opened, as the loop below asserts.
  store_.AddKey(kClass + "\\{ca}\\0000");  // lacks the value: still not to set
  store_.PutString(camera + "0001", "Class", "Other Class");
  store_.PutString(camera + "0002", "Class", "");
  store_.PutString(camera + "0002", "Driver", "");
  // With no Class value at all, this instance is neither listed nor counted among the three.
  store_.AddKey(camera + "0003");  // no Class at all: not an instance of any class
  store_.PutString(kUsb + "\\VID_0000&PID_0001\\0000", "Class", "Camera");  // another vendor
  const std::string others =
      "; 3 instances of the vendor's USB devices in another class, which uvcflags.exe passes "
      "over (other-class)";
  // The fields are state, device, instance, driver path or "-", and the class escaped like any
  // field: "Other Class" becomes Other%20Class and an empty class becomes "-".
  const std::vector<std::string> info = {
      "other-class " + dev + "0000 HKLM\\" + kClass + "\\{ca}\\0000 Camera",
      "other-class " + dev + "0001 - Other%20Class",
      "other-class " + dev + "0002 - -",
  };

  EXPECT_EQ(Check(), CheckAllHold16);
  std::vector<std::string> expected = info;
  expected.push_back("result 0: no imaging instance of the vendor's USB devices" + others);
  EXPECT_EQ(lines_, expected);
  for (const RecordedCall& call : store_.Calls()) {
    if (call.operation == Operation::Open) {
      EXPECT_EQ(call.path.find(kClass), std::string::npos) << "opened " << call.path;
    }
  }

  // Beside imaging instances, in the walk's order; the status is theirs.
  AddInstance("VID_04F2&PID_0001", "0000", "{c}\\0000");
  store_.AddKey(kClass + "\\{c}\\0000");
  const std::string missing =
      "missing HKLM\\" + kUsb + "\\VID_04F2&PID_0001 0000 HKLM\\" + kClass + "\\{c}\\0000";
  EXPECT_EQ(Check(), CheckSomeNotHold16);
  expected = {missing};
  expected.insert(expected.end(), info.begin(), info.end());
  expected.push_back(
      "result 1: 1 of 1 instances name a driver key not known to hold UvcFlags = 16" + others +
      "; the first: " + missing);
  EXPECT_EQ(lines_, expected);

  store_.PutDword(kClass + "\\{c}\\0000", "UvcFlags", 16);
  EXPECT_EQ(Check(), CheckAllHold16);
  EXPECT_EQ(lines_.back(),
            "result 0: every driver key found holds UvcFlags = 16 (1 instance)" + others);
}

// Asked for, a present line follows the line of each imaging instance whose
// key has a Control subkey, whatever its name holds; unasked, or for another
// class, or where Control is refused, none. The status stays the check's.
TEST_F(CheckRunTest, PresentLinesFollowStartedInstancesOnlyWhenAsked) {
  const std::string device = "VID_04F2&PID_0001";
  const std::string dev = "HKLM\\" + kUsb + "\\" + device + " ";
  const std::string drv = " HKLM\\" + kClass + "\\{c}\\";
  const auto started = [&](const std::string& instance) {
    store_.AddKey(kUsb + "\\" + device + "\\" + instance + "\\Control");
  };
  AddInstance(device, "0000", "{c}\\0000");  // started, to set
  AddInstance(device, "0001", "{c}\\0001");  // not started, to set
  AddInstance(device, "0002", "{c}\\0002");  // started, holds 16
  // An instance named "-" prints as %2D and sorts before "0000", since '-' orders before the
  // digits when names are compared upper-cased.
  AddInstance(device, "-", "{c}\\0003");     // started, to set
  // The name sorts last, as its upper-cased first letter comes after the digits. Only its '%' is
  // escaped: the quote and '!' stay.
  AddInstance(device, "a\"b%25!x", "{c}\\0004");
  AddInstance(device, "0005", std::nullopt);  // started, no driver
  AddInstance(device, "0006", "{c}\\0006");   // its Control refused
  // A started Camera instance gets its other-class line but no present line.
  store_.PutString(kUsb + "\\" + device + "\\0007", "Class", "Camera");
  for (const char* instance : {"0000", "0002", "-", "a\"b%25!x", "0005", "0006", "0007"}) {
    started(instance);
  }
  // Denying only value queries on 0006's Control key is enough to drop its present line; its
  // missing line still appears.
  store_.DenyRights(kUsb + "\\" + device + "\\0006\\Control", registry::KeyQueryValue);
  // A subkey named Controls does not count as started, so 0001 gets no present line.
  store_.AddKey(kUsb + "\\" + device + "\\0001\\Controls");
  for (const char* key : {"0000", "0001", "0003", "0004", "0006"}) {
    store_.AddKey(kClass + "\\{c}\\" + key);
  }
  store_.PutDword(kClass + "\\{c}\\0002", "UvcFlags", 16);
  // Current is 1, so RunCheck adds no control-set line, and its output can be compared with the
  // walk's directly below.
  store_.PutDword("SYSTEM\\Select", "Current", 1);

  EXPECT_EQ(Check(), CheckSomeNotHold16);
  const std::vector<std::string> unasked = lines_;
  EXPECT_EQ(Check({.present_lines = true}), CheckSomeNotHold16);
  // In the store's enumeration order.
  std::vector<std::string> expected = {
      "missing " + dev + "%2D" + drv + "0003",
      "present " + dev + "%2D" + drv + "0003",
      "missing " + dev + "0000" + drv + "0000",
      "present " + dev + "0000" + drv + "0000",
      "missing " + dev + "0001" + drv + "0001",
      "ok " + dev + "0002" + drv + "0002",
      "present " + dev + "0002" + drv + "0002",
      "no-driver " + dev + "0005 -",
      "present " + dev + "0005 -",
      "missing " + dev + "0006" + drv + "0006",
      "other-class " + dev + "0007 - Camera",
      "missing " + dev + "a\"b%2525!x" + drv + "0004",
      "present " + dev + "a\"b%2525!x" + drv + "0004",
  };
  // The result line is the same with and without present lines, so they change neither the counts
  // nor the status.
  expected.push_back(unasked.back());
  EXPECT_EQ(lines_, expected);
  // Unasked, the same lines without the present ones.
  std::vector<std::string> without;
  for (const std::string& line : lines_) {
    if (line.rfind("present ", 0) != 0) without.push_back(line);
  }
  EXPECT_EQ(without, unasked);

  std::vector<std::string> printed;
  {
    // RunCheck passes the options through, and the lines match the walk's exactly because Select
    // names ControlSet001.
    RunCheck(store_, [&](const std::string& line) { printed.push_back(line); },
             {.present_lines = true});
  }
  EXPECT_EQ(printed, lines_);
}

// --- the control set the machine starts --------------------------------------

TEST(ControlSetLine, NamesTheStartedSetUnlessItIsTheOneRead) {
  const std::string select = "SYSTEM\\Select";
  const std::string read_here =
      "; this check reads ControlSet001, the only set uvcflags.exe writes";
  const std::string unread =
      "control-set: HKLM\\SYSTEM\\Select\\Current cannot be read as a REG_DWORD" + read_here;
  const struct {
    const char* what;
    std::function<void(MemoryStore&)> setup;
    std::string line;
  } cases[] = {
      {"1", [&](MemoryStore& s) { s.PutDword(select, "Current", 1); }, ""},
      {"2", [&](MemoryStore& s) { s.PutDword(select, "current", 2); },
       "control-set: this machine starts ControlSet002 (HKLM\\SYSTEM\\Select\\Current = 2)" +
           read_here},
      {"12", [&](MemoryStore& s) { s.PutDword(select, "Current", 12); },
       "control-set: this machine starts ControlSet012 (HKLM\\SYSTEM\\Select\\Current = 12)" +
           read_here},
      {"no Select key", [](MemoryStore& s) { s.AddKey("SYSTEM"); }, unread},
      {"no Current", [&](MemoryStore& s) { s.PutDword(select, "Default", 1); }, unread},
      {"a string",
       [&](MemoryStore& s) { s.PutValue(select, "Current", registry::RegSz, Raw("1\0")); }, unread},
      {"one byte",
       [&](MemoryStore& s) { s.PutValue(select, "Current", registry::RegDword, Raw("\x01\0")); },
       unread},
      // Four bytes that would read as 2 if the type went unchecked.
      {"four bytes of REG_BINARY",
       [&](MemoryStore& s) {
         // Only a REG_DWORD of four bytes is read. A four-byte value of another type is
         // unreadable, not 2.
         s.PutValue(select, "Current", registry::RegBinary, Raw(std::string("\x02\0\0\0", 4)));
       },
       unread},
      {"four bytes of REG_SZ",
       [&](MemoryStore& s) {
         s.PutValue(select, "Current", registry::RegSz, Raw(std::string("\x02\0\0\0", 4)));
       },
       unread},
      // The machine runs the set Current names, whatever Default says.
      {"Current 1, Default 2",
       [&](MemoryStore& s) {
         s.PutDword(select, "Current", 1);
         // Default is never consulted: only Current decides which set the line names.
         s.PutDword(select, "Default", 2);
       },
       ""},
      {"Current 2, Default 1",
       [&](MemoryStore& s) {
         s.PutDword(select, "Current", 2);
         s.PutDword(select, "Default", 1);
       },
       "control-set: this machine starts ControlSet002 (HKLM\\SYSTEM\\Select\\Current = 2)" +
           read_here},
      {"refused",
       [&](MemoryStore& s) {
         s.PutDword(select, "Current", 1);
         // A refused query is reported like an absent value, with the same unreadable line.
         s.DenyRights(select, registry::KeyQueryValue);
       },
       unread},
  };
  for (const auto& c : cases) {
    MemoryStore store;
    c.setup(store);
    const std::string before = store.Dump();
    std::string line;
    { line = ControlSetLine(store); }
    EXPECT_EQ(line, c.line) << c.what;
    ExpectOnlyRead(store, before);
  }
}

// The line comes first and changes neither what is read nor the status.
TEST_F(CheckRunTest, ControlSetLineLeadsAndChangesNothingElse) {
  AddInstance("VID_04F2&PID_0001", "0000", "{c}\\0000");
  store_.AddKey(kClass + "\\{c}\\0000");
  // ControlSet002 holds 16, yet the check still reports missing, because it reads only
  // ControlSet001 while Select points at set 2.
  store_.PutDword("SYSTEM\\ControlSet002\\Control\\Class\\{c}\\0000", "UvcFlags", 16);
  store_.PutDword("SYSTEM\\Select", "Current", 2);
  EXPECT_EQ(Check(), CheckSomeNotHold16);
  const std::vector<std::string> walked = lines_;

  std::vector<std::string> printed;
  int status = 0;
  {
    status = RunCheck(store_, [&](const std::string& line) { printed.push_back(line); });
  }
  EXPECT_EQ(status, CheckSomeNotHold16);
  ASSERT_EQ(printed.size(), walked.size() + 1);
  EXPECT_EQ(printed[0].rfind("control-set: this machine starts ControlSet002 ", 0), 0u)
      << printed[0];
  // RunCheck prints the control-set line first, then the walk's lines unchanged, and returns the
  // walk's status.
  EXPECT_EQ(std::vector<std::string>(printed.begin() + 1, printed.end()), walked);

  store_.PutDword("SYSTEM\\Select", "Current", 1);
  printed.clear();
  {
    status = RunCheck(store_, [&](const std::string& line) { printed.push_back(line); });
  }
  EXPECT_EQ(status, CheckSomeNotHold16);
  // Once Current is back to 1, RunCheck's output equals the walk's exactly.
  EXPECT_EQ(printed, walked);
}

}  // namespace
