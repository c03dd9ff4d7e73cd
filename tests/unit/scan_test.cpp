// The run over the recording in-memory store: which keys are selected, what
// is written where, in which order, and that every key is closed.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "setting/name_buffer.h"
#include "setting/usb_scan.h"
#include "setting/uvc_flags.h"
#include "tests/support/memory_store.h"

namespace {

using registry::Bytes;
using registry::MemoryStore;
using registry::Operation;
using registry::RecordedCall;

// Root of the walk: it is opened first with KeyRead, and the names of its subkeys are the device
// names tested for the vendor prefix.
const std::string kUsb = "SYSTEM\\ControlSet001\\Enum\\USB";
// Driver values are read as paths relative to this key, and every UvcFlags write lands below it.
const std::string kClass = "SYSTEM\\ControlSet001\\Control\\Class";
// A class key name that several tests use to build driver key paths below kClass.
const std::string kCamera = "{6bdd1fc6-810f-11d0-bec7-08002be2092f}";
// Run accepts this mask and KeyRead as the only access masks for any Open; the FailureTest cases
// deny one of these bits to make a driver key's open fail.
constexpr std::uint32_t kWriteRights = registry::KeySetValue | registry::KeyCreateSubKey;
// The DWORD 16 as four little-endian bytes; Writes requires every SetValue to carry exactly these
// bytes.
const Bytes kSixteen = {0x10, 0x00, 0x00, 0x00};

// String data with its terminating zero, so Sz("Image") is six bytes; Raw below leaves the zero
// out for the no-terminator cases.
Bytes Sz(const std::string& text) {
  Bytes data(text.begin(), text.end());
  data.push_back(0);
  return data;
}

// Copies the bytes as given; embedded zeros survive only when the std::string was built with an
// explicit length, as in the multi-string cases.
Bytes Raw(const std::string& bytes) {
  return Bytes(bytes.begin(), bytes.end());
}

// Each test seeds store_, calls RUN() once or more, and then inspects the calls the store recorded
// or its contents.
class ScanTest : public ::testing::Test {
 protected:
  // A device instance with a Class and a Driver string, and its driver key.
  void AddCamera(const std::string& device, const std::string& instance,
                 const std::string& driver) {
    // An instance key is USB\<device>\<instance>; the walk reaches it through the device key.
    const std::string path = kUsb + "\\" + device + "\\" + instance;
    store_.PutString(path, "Class", "Image");
    store_.PutString(path, "Driver", driver);
    // The driver key must already exist, because the walk never creates keys and an open of a
    // missing key means no write.
    store_.AddKey(kClass + "\\" + driver);
  }

  // Runs the whole program and checks what must hold after any run: every
  // key closed, never more than four open, only the two access masks, no
  // key created, every read given the size NameBufferSize, no type asked
  // for, and no failed read's buffer used. Reports failures at the caller's line.
  int Run(const char* file, int line) {
    // Counted before the run so that any key created during it shows up as a changed count.
    const std::size_t keys_before = store_.KeyCount();
    int status = 0;
    { status = ScanUsbDevices(store_); }
    // Placed after the run so that the caller's file and line are attached to every check below in
    // this scope.
    SCOPED_TRACE(testing::Message() << "run from " << file << ":" << line);
    EXPECT_EQ(store_.OpenHandles(), 0u) << "keys left open";
    // Four is the USB key, a device, an instance and its driver key open at the same time;
    // CallsFollowTheWalkOrderOneKeyAtATime shows that this bound is reached.
    EXPECT_LE(store_.MostOpenHandles(), 4u);
    EXPECT_EQ(store_.KeyCount(), keys_before) << "a key was created";
    for (const RecordedCall& call : store_.Calls()) {
      // The store fills the buffer of a failed read: its fill byte in a
      // path means such a buffer was used after all.
      EXPECT_EQ(call.path.find(registry::kFailedReadFill), std::string::npos)
          << "a failed read's buffer reached the path " << call.path;
      if (call.operation == Operation::EnumKeyName || call.operation == Operation::QueryValue) {
        EXPECT_EQ(call.size, NameBufferSize) << "buffer size passed reading " << call.path;
      }
      EXPECT_FALSE(call.type_asked) << "the setting program never asks a value's type";
      // Only Open calls carry an access mask worth checking.
      if (call.operation != Operation::Open) continue;
      EXPECT_TRUE(call.access == registry::KeyRead || call.access == kWriteRights)
          << call.path << " opened with " << call.access;
    }
    return status;
  }

  // Paths of the driver keys written, in order, with the exact data.
  std::vector<std::string> Writes() const {
    std::vector<std::string> paths;
    for (const RecordedCall& call : store_.Calls()) {
      if (call.operation != Operation::SetValue) continue;
      EXPECT_EQ(call.value_name, "UvcFlags");
      EXPECT_EQ(call.type, registry::RegDword);
      EXPECT_EQ(call.data, kSixteen);
      paths.push_back(call.path);
    }
    return paths;
  }

  // Every Open in call order, including failed ones: the missing-USB-key test sees its single
  // failed open recorded.
  std::vector<std::string> Opened() const {
    std::vector<std::string> paths;
    for (const RecordedCall& call : store_.Calls()) {
      if (call.operation == Operation::Open) paths.push_back(call.path);
    }
    return paths;
  }

  MemoryStore store_;
};

// Passes the test's own file and line to Run, so failures point at the test and not at the
// fixture.
#define RUN() Run(__FILE__, __LINE__)

// A missing USB key ends the run at its first call, with status -1 and nothing else touched.
TEST_F(ScanTest, MissingUsbKeyFailsTheRunWithNoOtherAccess) {
  store_.AddKey(kClass);
  EXPECT_EQ(RUN(), -1);
  ASSERT_EQ(store_.Calls().size(), 1u);
  EXPECT_EQ(store_.Calls()[0].path, kUsb);
  EXPECT_EQ(store_.Calls()[0].access, registry::KeyRead);
}

// A USB key that exists but refuses KeyRead fails just like a missing one.
TEST_F(ScanTest, UsbKeyThatRefusesReadingFailsTheRun) {
  store_.AddKey(kUsb);
  store_.DenyRights(kUsb, registry::KeyRead);
  EXPECT_EQ(RUN(), -1);
  EXPECT_EQ(store_.Calls().size(), 1u);
}

// No devices means success with status 0 and no writes.
TEST_F(ScanTest, EmptyUsbKeySucceedsWithoutWrites) {
  store_.AddKey(kUsb);
  EXPECT_EQ(RUN(), 0);
  EXPECT_TRUE(Writes().empty());
}

// The prefix VID_04F2 must make up the first eight bytes of the device name, compared without
// regard to case; whatever follows is ignored, high bytes included. Too short a name, or a prefix
// shifted by even one byte, is not selected.
TEST_F(ScanTest, VendorPrefixIsTestedAtTheStartOfTheNameInAnyCase) {
  struct Case {
    const char* device;
    bool selected;
  };
  const Case cases[] = {
      {"VID_04F2&PID_1234", true},  {"vid_04f2&pid_5678", true},
      {"Vid_04f2&Pid_B1B2", true},  {"VID_04F2", true},
      {"VID_04F2\xe9\xff~!", true}, {"VID_04F2VID_0000", true},
      {"VID_04F", false},           {"XVID_04F2", false},
      {"VID_0000&PID_1234", false}, {" VID_04F2&PID_1234", false},
      {"VID_04F3&PID_1234", false}, {"VID-04F2&PID_1234", false},
  };
  std::vector<std::string> expected;
  int n = 0;
  for (const Case& c : cases) {
    // Distinct driver keys 1000, 1001 and so on tie each write to its device case.
    const std::string driver = kCamera + "\\" + std::to_string(1000 + n++);
    AddCamera(c.device, "0000", driver);
    if (c.selected) expected.push_back(kClass + "\\" + driver);
  }
  EXPECT_EQ(RUN(), 0);
  std::vector<std::string> written = Writes();
  // Both lists are sorted because this test is about which keys are selected, not about the order
  // of the walk.
  std::sort(written.begin(), written.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(written, expected);
}

// Names are compared case-insensitively, but every opened path must keep the bytes as stored, e.g.
// 6&aBc&0&0000 and {Mixed-Case}.
TEST_F(ScanTest, PathsHandedDownKeepTheStoredCase) {
  AddCamera("vid_04f2&pid_00e1", "6&aBc&0&0000", "{Mixed-Case}\\000a");
  EXPECT_EQ(RUN(), 0);
  const std::vector<std::string> expected = {
      kUsb,
      kUsb + "\\vid_04f2&pid_00e1",
      kUsb + "\\vid_04f2&pid_00e1\\6&aBc&0&0000",
      kClass + "\\{Mixed-Case}\\000a",
  };
  EXPECT_EQ(Opened(), expected);
}

TEST_F(ScanTest, CallsFollowTheWalkOrderOneKeyAtATime) {
  AddCamera("VID_04F2&PID_0001", "A", "{c}\\0001");
  AddCamera("VID_04F2&PID_0001", "B", "{c}\\0002");
  // The instance under VID_0000 has Class Image but no Driver; it must never be reached, because
  // its device name already fails the prefix.
  store_.PutString(kUsb + "\\VID_0000&PID_0001\\A", "Class", "Image");
  AddCamera("VID_04F2&PID_0002", "A", "{c}\\0003");
  EXPECT_EQ(RUN(), 0);

  const std::string dev1 = kUsb + "\\VID_04F2&PID_0001";
  const std::string dev2 = kUsb + "\\VID_04F2&PID_0002";
  struct Step {
    Operation operation;
    std::string path;
  };
  // The USB key and each device key get a subkey count, then one EnumKeyName per index. An
  // instance gets two QueryValue calls, Class then Driver. Its driver key is opened, written and
  // closed before the instance itself is closed.
  const std::vector<Step> expected = {
      {Operation::Open, kUsb},
      {Operation::QuerySubkeyCount, kUsb},
      {Operation::EnumKeyName, kUsb},  // VID_0000: not ours, never opened
      {Operation::EnumKeyName, kUsb},
      {Operation::Open, dev1},
      {Operation::QuerySubkeyCount, dev1},
      {Operation::EnumKeyName, dev1},
      {Operation::Open, dev1 + "\\A"},
      {Operation::QueryValue, dev1 + "\\A"},
      {Operation::QueryValue, dev1 + "\\A"},
      {Operation::Open, kClass + "\\{c}\\0001"},
      {Operation::SetValue, kClass + "\\{c}\\0001"},
      {Operation::Close, kClass + "\\{c}\\0001"},
      {Operation::Close, dev1 + "\\A"},
      {Operation::EnumKeyName, dev1},
      {Operation::Open, dev1 + "\\B"},
      {Operation::QueryValue, dev1 + "\\B"},
      {Operation::QueryValue, dev1 + "\\B"},
      {Operation::Open, kClass + "\\{c}\\0002"},
      {Operation::SetValue, kClass + "\\{c}\\0002"},
      {Operation::Close, kClass + "\\{c}\\0002"},
      {Operation::Close, dev1 + "\\B"},
      {Operation::Close, dev1},
      {Operation::EnumKeyName, kUsb},
      {Operation::Open, dev2},
      {Operation::QuerySubkeyCount, dev2},
      {Operation::EnumKeyName, dev2},
      {Operation::Open, dev2 + "\\A"},
      {Operation::QueryValue, dev2 + "\\A"},
      {Operation::QueryValue, dev2 + "\\A"},
      {Operation::Open, kClass + "\\{c}\\0003"},
      {Operation::SetValue, kClass + "\\{c}\\0003"},
      {Operation::Close, kClass + "\\{c}\\0003"},
      {Operation::Close, dev2 + "\\A"},
      {Operation::Close, dev2},
      {Operation::Close, kUsb},
  };
  const std::vector<RecordedCall>& calls = store_.Calls();
  // Asserted so that the indexed loop below cannot read past either vector.
  ASSERT_EQ(calls.size(), expected.size());
  for (std::size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].operation, expected[i].operation) << "call " << i;
    EXPECT_EQ(calls[i].path, expected[i].path) << "call " << i;
  }
  // The walk does reach four open keys, so Run's bound of four is tight.
  EXPECT_EQ(store_.MostOpenHandles(), 4u);
}

// Names a parameterised case after its description.
template <typename Info>
std::string CaseName(const Info& info) {
  // Turns the description into a test name by replacing each non-alphanumeric byte with '_', e.g.
  // "one byte over the buffer" gives one_byte_over_the_buffer.
  std::string name;
  for (const char ch : std::string(info.param.what)) {
    name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
  }
  return name;
}

// One instance below a vendor device, with the given Class and Driver data
// (type and bytes; no entry: value missing).
struct InstanceCase {
  const char* what;
  // Type and bytes stored as the instance's Class value; nullopt leaves the value out.
  std::optional<std::pair<std::uint32_t, Bytes>> class_value;
  // Same for the Driver value.
  std::optional<std::pair<std::uint32_t, Bytes>> driver_value;
  // The driver key path below the class key that must be written, or empty
  // for no write.
  std::string written;
};

// Makes gtest print only the description for a failing parameter, not the byte vectors.
void PrintTo(const InstanceCase& c, std::ostream* out) {
  *out << c.what;
}

class InstanceSelectionTest : public ScanTest,
                              public ::testing::WithParamInterface<InstanceCase> {};

// The instance key is added bare, so the only values it holds are those the case supplies.
TEST_P(InstanceSelectionTest, WritesExactlyWhenClassIsImageAndDriverIsReadable) {
  const InstanceCase& c = GetParam();
  const std::string instance = kUsb + "\\VID_04F2&PID_0001\\0000";
  store_.AddKey(instance);
  if (c.class_value)
    store_.PutValue(instance, "Class", c.class_value->first, c.class_value->second);
  if (c.driver_value) {
    store_.PutValue(instance, "Driver", c.driver_value->first, c.driver_value->second);
  }
  // Two existing driver keys, so the Driver text alone decides which one, if any, gets the write.
  store_.AddKey(kClass + "\\" + kCamera + "\\0000");
  store_.AddKey(kClass + "\\{CamelCase}\\0007");
  // A full snapshot, so the no-write cases can prove that not a single byte of the store changed.
  const std::string before = store_.Dump();

  EXPECT_EQ(RUN(), 0);
  if (c.written.empty()) {
    EXPECT_TRUE(Writes().empty());
    EXPECT_EQ(store_.Dump(), before) << "nothing may change";
  } else {
    EXPECT_EQ(Writes(), std::vector<std::string>{kClass + "\\" + c.written});
    EXPECT_EQ(store_.GetValue(kClass + "\\" + c.written, "UvcFlags"),
              (registry::StoredValue{registry::RegDword, kSixteen}));
  }
}

// Driver data naming the seeded key kCamera\0000, with its terminator.
const auto kDriver =
    std::make_pair(registry::RegSz, Sz("{6bdd1fc6-810f-11d0-bec7-08002be2092f}\\0000"));
// The same text without the terminator: the path below kClass that the accepted cases expect
// written.
const std::string kDriverKey = "{6bdd1fc6-810f-11d0-bec7-08002be2092f}\\0000";

std::pair<std::uint32_t, Bytes> Typed(std::uint32_t type, Bytes bytes) {
  return {type, bytes};
}

// Class cases. The value's type is never checked, so binary data and a raw type number are
// accepted. Case is ignored, but the text up to the first zero must be exactly Image, and only the
// first string of a multi-string counts. A missing terminator is accepted. Six plus 4090 bytes
// fill the buffer and are accepted; one byte more makes the read fail, so the instance is skipped.
INSTANTIATE_TEST_SUITE_P(
    Class, InstanceSelectionTest,
    ::testing::Values(
        InstanceCase{"Image", Typed(registry::RegSz, Sz("Image")), kDriver, kDriverKey},
        InstanceCase{"IMAGE", Typed(registry::RegSz, Sz("IMAGE")), kDriver, kDriverKey},
        InstanceCase{"image", Typed(registry::RegSz, Sz("image")), kDriver, kDriverKey},
        InstanceCase{"IMAGES", Typed(registry::RegSz, Sz("IMAGES")), kDriver, ""},
        InstanceCase{"Imag", Typed(registry::RegSz, Sz("Imag")), kDriver, ""},
        InstanceCase{"trailing space", Typed(registry::RegSz, Sz("Image ")), kDriver, ""},
        InstanceCase{"leading space", Typed(registry::RegSz, Sz(" Image")), kDriver, ""},
        InstanceCase{"empty", Typed(registry::RegSz, Sz("")), kDriver, ""},
        InstanceCase{"no data", Typed(registry::RegSz, {}), kDriver, ""},
        InstanceCase{"Camera", Typed(registry::RegSz, Sz("Camera")), kDriver, ""},
        InstanceCase{"missing", std::nullopt, kDriver, ""},
        InstanceCase{"multi-string Image first",
                     Typed(registry::RegMultiSz, Raw(std::string("Image\0Camera\0\0", 14))),
                     kDriver, kDriverKey},
        InstanceCase{"multi-string Image second",
                     Typed(registry::RegMultiSz, Raw(std::string("Camera\0Image\0\0", 14))),
                     kDriver, ""},
        InstanceCase{"no terminator", Typed(registry::RegSz, Raw("Image")), kDriver, kDriverKey},
        InstanceCase{"binary", Typed(registry::RegBinary, Raw("iMaGe")), kDriver, kDriverKey},
        InstanceCase{"qword bytes", Typed(11, Raw(std::string("image\0\0\0", 8))), kDriver,
                     kDriverKey},
        InstanceCase{
            "fills the buffer",
            Typed(registry::RegSz, Raw(std::string("Image\0", 6) + std::string(4090, 'x'))),
            kDriver, kDriverKey},
        InstanceCase{
            "one byte over the buffer",
            Typed(registry::RegSz, Raw(std::string("Image\0", 6) + std::string(4091, 'x'))),
            kDriver, ""}),
    CaseName<testing::TestParamInfo<InstanceCase>>);

// Driver cases. The stored case is kept in the path, and a missing terminator is accepted. An
// empty, zero-length or too long Driver is skipped. A Driver naming a key that does not exist
// gives no write, since the open fails and Run forbids creating keys.
INSTANTIATE_TEST_SUITE_P(
    Driver, InstanceSelectionTest,
    ::testing::Values(
        InstanceCase{"missing", Typed(registry::RegSz, Sz("Image")), std::nullopt, ""},
        InstanceCase{"stored case kept", Typed(registry::RegSz, Sz("Image")),
                     Typed(registry::RegSz, Sz("{CamelCase}\\0007")), "{CamelCase}\\0007"},
        InstanceCase{"no terminator", Typed(registry::RegSz, Sz("Image")),
                     Typed(registry::RegSz, Raw("{CamelCase}\\0007")), "{CamelCase}\\0007"},
        InstanceCase{"names a missing key", Typed(registry::RegSz, Sz("Image")),
                     Typed(registry::RegSz, Sz("{CamelCase}\\0008")), ""},
        InstanceCase{"empty", Typed(registry::RegSz, Sz("Image")), Typed(registry::RegSz, Sz("")),
                     ""},
        InstanceCase{"no data", Typed(registry::RegSz, Sz("Image")), Typed(registry::RegSz, {}),
                     ""},
        InstanceCase{"one byte over the buffer", Typed(registry::RegSz, Sz("Image")),
                     Typed(registry::RegSz, Sz(kDriverKey + std::string(4096, '0'))), ""}),
    CaseName<testing::TestParamInfo<InstanceCase>>);

// A Driver text that names no key below a class would, written literally,
// set the flag on the class root or on a class key: passed over, each of
// these keys existing and open to writing. A Driver below a driver key
// still counts.
TEST_F(ScanTest, DriverNamingNoKeyBelowAClassIsPassedOver) {
  const std::string instance = kUsb + "\\VID_04F2&PID_0001\\0000";
  store_.PutString(instance, "Class", "Image");
  // Only this key is added, yet the root, {c} and {c}\0000 are all expected to exist and to be
  // writable, as the written cases show.
  store_.AddKey(kClass + "\\{c}\\0000\\sub");
  const struct {
    const char* driver;
    const char* written;  // below the class root; empty: none
  } cases[] = {
      {"", ""},
      {"\\", ""},
      {"\\\\", ""},
      {"{c}", ""},
      {"{c}\\", ""},
      {"\\{c}\\0000", ""},
      {"{c}\\\\0000", ""},
      {"{c}\\0000\\", ""},
      {"{c}\\0000\\\\sub", ""},
      {"{c}\\0000", "{c}\\0000"},
      {"{c}\\0000\\sub", "{c}\\0000\\sub"},
  };
  // One store for every case: the Driver value is overwritten each time, and the calls are cleared
  // so that Writes and Opened see only the current run.
  for (const auto& c : cases) {
    store_.PutString(instance, "Driver", c.driver);
    const std::string before = store_.Dump();
    store_.ClearCalls();
    EXPECT_EQ(RUN(), 0);
    // With no write expected, no key below the class root may even be opened; rfind(kClass, 0) is
    // a starts-with test.
    if (*c.written == '\0') {
      EXPECT_TRUE(Writes().empty()) << c.driver;
      EXPECT_EQ(store_.Dump(), before) << c.driver;
      for (const std::string& path : Opened()) {
        EXPECT_EQ(path.rfind(kClass, 0), std::string::npos) << c.driver << ": opened " << path;
      }
    } else {
      EXPECT_EQ(Writes(), std::vector<std::string>{kClass + "\\" + c.written}) << c.driver;
    }
    // Appending "" and "\{c}" checks the class root and the {c} key themselves, neither of which
    // may ever receive UvcFlags.
    for (const char* key : {"", "\\{c}"}) {
      EXPECT_EQ(store_.GetValue(kClass + key, "UvcFlags"), std::nullopt) << c.driver;
    }
  }
}

// A string UvcFlags, a DWORD 17 stored under the lower-case name and an existing DWORD 16 must all
// end up as the DWORD 16, while other values stay as they were.
TEST_F(ScanTest, EarlierUvcFlagsOfAnyTypeBecomeTheDword16) {
  AddCamera("VID_04F2&PID_0001", "0000", "{c}\\0000");
  AddCamera("VID_04F2&PID_0001", "0001", "{c}\\0001");
  AddCamera("VID_04F2&PID_0001", "0002", "{c}\\0002");
  store_.PutString(kClass + "\\{c}\\0000", "UvcFlags", "16");
  store_.PutDword(kClass + "\\{c}\\0001", "uvcflags", 17);
  store_.PutDword(kClass + "\\{c}\\0002", "UvcFlags", 16);
  store_.PutString(kClass + "\\{c}\\0002", "Other", "kept");
  EXPECT_EQ(RUN(), 0);
  for (const char* key : {"{c}\\0000", "{c}\\0001", "{c}\\0002"}) {
    EXPECT_EQ(store_.GetValue(kClass + "\\" + key, "UvcFlags"),
              (registry::StoredValue{registry::RegDword, kSixteen}))
        << key;
  }
  EXPECT_EQ(store_.GetValue(kClass + "\\{c}\\0002", "Other"),
            (registry::StoredValue{registry::RegSz, Sz("kept")}));

  // A second run writes again and changes nothing further.
  const std::string after_first = store_.Dump();
  // All three keys are written again on the second run, even those already holding 16; the store's
  // contents come out identical.
  store_.ClearCalls();
  EXPECT_EQ(RUN(), 0);
  EXPECT_EQ(Writes().size(), 3u);
  EXPECT_EQ(store_.Dump(), after_first);
}

// Instances are not de-duplicated by driver key: each one that is selected writes, so a shared key
// is written once per instance.
TEST_F(ScanTest, TwoInstancesNamingOneDriverKeyWriteItTwice) {
  AddCamera("VID_04F2&PID_0001", "0000", "{c}\\0000");
  AddCamera("VID_04F2&PID_0001", "0001", "{c}\\0000");
  EXPECT_EQ(RUN(), 0);
  EXPECT_EQ(Writes(), (std::vector<std::string>{kClass + "\\{c}\\0000", kClass + "\\{c}\\0000"}));
}

// Failures below the USB key skip only their own item; the rest of the walk
// still happens and the run still succeeds.
struct FailureCase {
  const char* what;
  // Applied to the seeded store just before the run, to make one chosen call fail.
  std::function<void(MemoryStore&)> inject;
  std::vector<std::string> written;  // driver keys below {c}, in order
  // No case sets this, so every failure listed expects status 0; only the open of the USB key
  // itself fails the run.
  int status = 0;
};

void PrintTo(const FailureCase& c, std::ostream* out) {
  *out << c.what;
}

class FailureTest : public ScanTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FailureTest, SkipsOnlyWhatFailed) {
  // Enumeration order: USB: PID_0001, PID_0002; PID_0001: A, B.
  AddCamera("VID_04F2&PID_0001", "A", "{c}\\1A");
  AddCamera("VID_04F2&PID_0001", "B", "{c}\\1B");
  AddCamera("VID_04F2&PID_0002", "A", "{c}\\2A");
  // Injected after seeding, so the failures target keys that already exist.
  GetParam().inject(store_);
  EXPECT_EQ(RUN(), GetParam().status);
  std::vector<std::string> expected;
  for (const std::string& driver : GetParam().written)
    expected.push_back(kClass + "\\{c}\\" + driver);
  EXPECT_EQ(Writes(), expected);
}

const std::string kDev1 = kUsb + "\\VID_04F2&PID_0001";
const std::string kDev2 = kUsb + "\\VID_04F2&PID_0002";

// A failed USB subkey count stops the walk but still returns 0. A failed name or open skips only
// that device or instance. A driver key refusing either write bit fails its open with
// kWriteRights, so it is skipped. A failed SetValue is still recorded, so Writes lists it, and the
// walk goes on.
INSTANTIATE_TEST_SUITE_P(
    Walk, FailureTest,
    ::testing::Values(
        FailureCase{"nothing", [](MemoryStore&) {}, {"1A", "1B", "2A"}},
        FailureCase{"usb count", [](MemoryStore& s) { s.FailSubkeyCount(kUsb); }, {}},
        FailureCase{"usb name 0", [](MemoryStore& s) { s.FailEnumIndex(kUsb, 0); }, {"2A"}},
        FailureCase{"usb name 1", [](MemoryStore& s) { s.FailEnumIndex(kUsb, 1); }, {"1A", "1B"}},
        FailureCase{
            "device open", [](MemoryStore& s) { s.DenyRights(kDev1, registry::KeyRead); }, {"2A"}},
        FailureCase{"device count", [](MemoryStore& s) { s.FailSubkeyCount(kDev1); }, {"2A"}},
        FailureCase{
            "instance name 0", [](MemoryStore& s) { s.FailEnumIndex(kDev1, 0); }, {"1B", "2A"}},
        FailureCase{
            "instance name 1", [](MemoryStore& s) { s.FailEnumIndex(kDev1, 1); }, {"1A", "2A"}},
        FailureCase{"instance open",
                    [](MemoryStore& s) { s.DenyRights(kDev1 + "\\A", registry::KeyRead); },
                    {"1B", "2A"}},
        FailureCase{
            "driver key refuses writing",
            [](MemoryStore& s) { s.DenyRights(kClass + "\\{c}\\1A", registry::KeySetValue); },
            {"1B", "2A"}},
        FailureCase{
            "driver key refuses subkey creation",
            [](MemoryStore& s) { s.DenyRights(kClass + "\\{c}\\1B", registry::KeyCreateSubKey); },
            {"1A", "2A"}},
        FailureCase{"write fails",
                    [](MemoryStore& s) { s.FailSetValue(kClass + "\\{c}\\1A"); },
                    {"1A", "1B", "2A"}}),  // attempted, failed, walk goes on
    CaseName<testing::TestParamInfo<FailureCase>>);

// The store keeps no value from the failed SetValue, and the run still reports 0.
TEST_F(ScanTest, FailedWriteLeavesTheValueAloneAndTheRunSucceeds) {
  AddCamera("VID_04F2&PID_0001", "A", "{c}\\1A");
  store_.FailSetValue(kClass + "\\{c}\\1A");
  EXPECT_EQ(RUN(), 0);
  EXPECT_EQ(store_.GetValue(kClass + "\\{c}\\1A", "UvcFlags"), std::nullopt);
}

}  // namespace
