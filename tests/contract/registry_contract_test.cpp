// What the program relies on from the registry layer, whatever serves it.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/registry/store.h"
#include "tests/contract/contract_backend.h"

namespace {

using contract::Seed;
using contract::Value;
using registry::KeyHandle;

// The rights WriteUvcFlags asks for, so that write tests open keys as the program does.
constexpr std::uint32_t kWriteRights = registry::KeySetValue | registry::KeyCreateSubKey;
constexpr std::uint8_t kMarker = 0xCD;  // fills buffers so a short or missing write shows
constexpr std::uint32_t kBufferSize = 4096;

Value Sz(const std::string& text) {
  std::vector<std::uint8_t> data(text.begin(), text.end());
  data.push_back(0);
  return {registry::RegSz, data};
}

Value Raw(std::uint32_t type, const std::string& bytes) {
  return {type, std::vector<std::uint8_t>(bytes.begin(), bytes.end())};
}

class RegistryContractTest : public ::testing::Test {
 protected:
  void SetUp() override { backend_ = contract::MakeContractBackend(); }

  void Build(const std::vector<Seed>& seeds) { backend_->Build(seeds); }
  registry::Store& store() { return backend_->Store(); }
  // An empty key names the root itself, without a trailing backslash.
  std::string Path(const std::string& key) const {
    return key.empty() ? backend_->Root() : backend_->Root() + "\\" + key;
  }

  // Opens `key` (relative to the root), failing the calling test at its own
  // line when the open does not succeed.
  KeyHandle Open(const std::string& key, std::uint32_t access, const char* file, int line) {
    // On failure the zero handle goes back to the caller, and the EXPECT has already reported the
    // test's file and line.
    KeyHandle handle = 0;
    const registry::Status status = store().OpenKey(Path(key).c_str(), access, &handle);
    EXPECT_EQ(status, 0) << "open " << Path(key) << " from " << file << ":" << line;
    return handle;
  }

  std::unique_ptr<contract::ContractBackend> backend_;
};

// Passes the line of the test that calls it, so a failed open is reported where it was asked for.
#define OPEN(key, access) Open((key), (access), __FILE__, __LINE__)

TEST_F(RegistryContractTest, OpenFindsKeysWithoutRegardToCaseAndCreatesNothing) {
  Build({{"Devices\\VID_04F2&PID_0001\\0000", "", std::nullopt}});

  for (const char* spelling : {"Devices\\VID_04F2&PID_0001", "devices\\vid_04f2&pid_0001\\0000",
                               "DEVICES\\Vid_04F2&Pid_0001"}) {
    KeyHandle key = OPEN(spelling, registry::KeyRead);
    EXPECT_EQ(store().CloseKey(key), 0) << spelling;
  }

  // A sentinel value: if it is still there after the failed opens, the handle was left untouched.
  KeyHandle untouched = 0x5A5A;
  for (const char* missing : {"Devices\\VID_0000", "Devices\\VID_04F2&PID_0001\\0000\\Nope"}) {
    EXPECT_NE(store().OpenKey(Path(missing).c_str(), registry::KeyRead, &untouched), 0);
    // Tried with write rights too, since an open for writing must not create the missing key
    // either.
    EXPECT_NE(store().OpenKey(Path(missing).c_str(), kWriteRights, &untouched), 0);
    EXPECT_EQ(untouched, 0x5A5Au) << "a failed open must leave the handle alone";
    EXPECT_FALSE(backend_->HasKey(missing)) << "an open must never create " << missing;
  }
}

TEST_F(RegistryContractTest, TrailingSeparatorOpensTheKeyItself) {
  // This is why an empty driver reference must never reach an open: the
  // path "...\Class\" names the class root.
  Build({{"Class", "Marker", Sz("root")}});
  // With the trailing backslash the path still opens "Class" itself, which the marker value
  // proves.
  KeyHandle key = OPEN("Class\\", registry::KeyRead);
  std::uint8_t data[kBufferSize];
  std::uint32_t size = kBufferSize;
  EXPECT_EQ(store().QueryValue(key, "Marker", data, &size, nullptr), 0);
  store().CloseKey(key);
}

TEST_F(RegistryContractTest, EnumerationNamesEverySubkeyOnceAndEachNameOpens) {
  const std::vector<std::string> names = {"vid_04f2&pid_00e1", "VID_04F2&PID_0002", "ROOT_HUB30",
                                          "VID_0000&PID_1234"};
  std::vector<Seed> seeds;
  for (const std::string& name : names) seeds.push_back({"USB\\" + name, "", std::nullopt});
  Build(seeds);

  KeyHandle usb = OPEN("USB", registry::KeyRead);
  // Starts at a sentinel, so a call that reports success without writing the count shows in the
  // assertion below.
  std::uint32_t count = 0xFFFFFFFF;
  EXPECT_EQ(store().QuerySubkeyCount(usb, &count), 0);
  ASSERT_EQ(count, names.size());

  std::vector<std::string> seen;
  for (std::uint32_t index = 0; index < count; ++index) {
    char name[kBufferSize];
    // Filling with the marker shows whether EnumKeyName wrote a terminator, since a marker-filled
    // buffer has no zero byte.
    std::memset(name, kMarker, sizeof name);
    ASSERT_EQ(store().EnumKeyName(usb, index, name, kBufferSize), 0) << index;
    ASSERT_NE(std::memchr(name, 0, sizeof name), nullptr) << "name " << index << " not terminated";
    seen.emplace_back(name);
    KeyHandle child = OPEN("USB\\" + seen.back(), registry::KeyRead);  // stored case opens
    store().CloseKey(child);
  }
  char beyond[kBufferSize];
  // The index equal to the count lies past the last subkey and must fail.
  EXPECT_NE(store().EnumKeyName(usb, count, beyond, kBufferSize), 0);
  store().CloseKey(usb);

  // The system's order: by upper-cased name.
  EXPECT_EQ(seen, (std::vector<std::string>{"ROOT_HUB30", "VID_0000&PID_1234", "VID_04F2&PID_0002",
                                            "vid_04f2&pid_00e1"}));
}

TEST_F(RegistryContractTest, ValuesComeBackAsStoredWhateverTheirType) {
  // Two embedded NULs and a final one: the explicit length keeps all 14 bytes.
  const std::string multi("Image\0Camera\0\0", 14);
  const std::string binary("\x01\x00\xff", 3);
  Build({{"Inst", "Class", Sz("Image")},
         {"Inst", "Multi", Raw(registry::RegMultiSz, multi)},
         {"Inst", "Bin", Raw(registry::RegBinary, binary)},
         {"Inst", "Dword", Raw(registry::RegDword, std::string("\x11\x00\x00\x00", 4))},
         {"Inst", "Empty", Raw(registry::RegSz, "")}});
  KeyHandle key = OPEN("Inst", registry::KeyRead);

  struct Case {
    const char* name;
    std::string bytes;
  };
  // "CLASS" finds "Class": value names match without regard to case.
  for (const Case& c :
       {Case{"Class", std::string("Image\0", 6)}, Case{"CLASS", std::string("Image\0", 6)},
        Case{"Multi", multi}, Case{"Bin", binary},
        Case{"Dword", std::string("\x11\x00\x00\x00", 4)}, Case{"Empty", ""}}) {
    std::uint8_t data[kBufferSize];
    std::memset(data, kMarker, sizeof data);
    std::uint32_t size = kBufferSize;
    ASSERT_EQ(store().QueryValue(key, c.name, data, &size, nullptr), 0) << c.name;
    EXPECT_EQ(std::string(reinterpret_cast<char*>(data), size), c.bytes) << c.name;
    // The byte just past the returned size must still hold the marker. For "Empty", size 0 means
    // data[0] must be untouched.
    EXPECT_EQ(data[size], kMarker) << c.name << ": wrote past the data";
  }
  store().CloseKey(key);
}

TEST_F(RegistryContractTest, TypeComesBackWhenAskedFor) {
  // The read-only check tells a REG_DWORD 16 from the same bytes of another
  // type by it.
  const std::string sixteen("\x10\x00\x00\x00", 4);
  Build({{"Drv", "Dword", Raw(registry::RegDword, sixteen)},
         {"Drv", "Binary", Raw(registry::RegBinary, sixteen)},
         {"Drv", "Qword", Raw(11, sixteen + sixteen)},
         {"Drv", "Text", Sz("16")},
         {"Drv", "Multi", Raw(registry::RegMultiSz, std::string("16\0\0", 4))}});
  KeyHandle key = OPEN("Drv", registry::KeyRead);
  struct Case {
    const char* name;
    std::uint32_t type;
  };
  for (const Case& c : {Case{"Dword", registry::RegDword}, Case{"DWORD", registry::RegDword},
                        Case{"Binary", registry::RegBinary}, Case{"Qword", 11},
                        Case{"Text", registry::RegSz}, Case{"Multi", registry::RegMultiSz}}) {
    std::uint8_t data[kBufferSize];
    std::uint32_t size = kBufferSize;
    // A sentinel, so a type that is never written fails the comparison.
    std::uint32_t type = 0xA5A5;
    ASSERT_EQ(store().QueryValue(key, c.name, data, &size, &type), 0) << c.name;
    EXPECT_EQ(type, c.type) << c.name;
  }
  store().CloseKey(key);
}

TEST_F(RegistryContractTest, StringWithoutTerminatorYieldsExactlyItsText) {
  Build({{"Inst", "Class", Raw(registry::RegSz, "Image")}});
  KeyHandle key = OPEN("Inst", registry::KeyRead);
  std::uint8_t data[kBufferSize];
  std::memset(data, kMarker, sizeof data);
  std::uint32_t size = kBufferSize;
  ASSERT_EQ(store().QueryValue(key, "Class", data, &size, nullptr), 0);
  // Windows may add the missing terminator when there is room; either way
  // the text within the bytes returned is exactly the stored one.
  const std::string returned(reinterpret_cast<char*>(data), size);
  // Both forms hold exactly "Image" up to the first NUL, which is all that ReadValueText in
  // imaging_instances.cpp keeps.
  EXPECT_TRUE(returned == "Image" || returned == std::string("Image\0", 6)) << returned;
  store().CloseKey(key);
}

TEST_F(RegistryContractTest, MissingOrOversizedValuesFailWithoutWritingPastTheBuffer) {
  Build({{"Inst", "Fits", Raw(registry::RegBinary, std::string(kBufferSize, 'a'))},
         {"Inst", "TooBig", Raw(registry::RegBinary, std::string(kBufferSize + 1, 'a'))},
         {"Inst", "Large", Sz(std::string(kBufferSize, 'b'))}});
  KeyHandle key = OPEN("Inst", registry::KeyRead);

  // What a failed read leaves in the buffer is undefined (Windows may fill
  // part of it); only the bytes past the size given must stay as they were.
  constexpr std::size_t kGuard = 64;
  // "Large" is a REG_SZ of 4096 characters, whose terminator makes it 4097 bytes: one too many,
  // like "TooBig".
  for (const char* name : {"TooBig", "Large", "Missing"}) {
    std::vector<std::uint8_t> data(kBufferSize + kGuard, kMarker);
    std::uint32_t size = kBufferSize;
    EXPECT_NE(store().QueryValue(key, name, data.data(), &size, nullptr), 0) << name;
    // Only the guard bytes past kBufferSize are checked, because what a failed read leaves inside
    // the buffer is not fixed.
    EXPECT_TRUE(std::all_of(data.begin() + kBufferSize, data.end(),
                            [](std::uint8_t b) { return b == kMarker; }))
        << name << ": a failed read wrote past the size given";
  }
  std::uint8_t data[kBufferSize];
  std::uint32_t size = kBufferSize;
  // Exactly kBufferSize bytes still fit: the limit is inclusive.
  EXPECT_EQ(store().QueryValue(key, "Fits", data, &size, nullptr), 0);
  EXPECT_EQ(size, kBufferSize);
  store().CloseKey(key);
}

TEST_F(RegistryContractTest, DwordWriteCreatesOrReplacesWhateverWasThere) {
  // 0000 has no value, 0001 holds a string, and 0002 holds a DWORD under a differently cased name.
  // That covers creating a value, replacing its type, and replacing it by a case-insensitive name.
  Build({{"Drv\\0000", "", std::nullopt},
         {"Drv\\0001", "UvcFlags", Sz("17")},
         {"Drv\\0002", "uvcflags", Raw(registry::RegDword, std::string("\x11\x00\x00\x00", 4))}});
  const std::uint8_t sixteen[4] = {0x10, 0, 0, 0};
  for (const char* driver : {"Drv\\0000", "Drv\\0001", "Drv\\0002"}) {
    KeyHandle key = OPEN(driver, kWriteRights);
    EXPECT_EQ(store().SetValue(key, "UvcFlags", registry::RegDword, sixteen, 4), 0) << driver;
    EXPECT_EQ(store().CloseKey(key), 0);
  }
  for (const char* driver : {"Drv\\0000", "Drv\\0001", "Drv\\0002"}) {
    // All three read back under "UvcFlags" as the DWORD 16, so the lower-case value in 0002 was
    // replaced, not joined by a second one.
    EXPECT_EQ(backend_->ReadValue(driver, "UvcFlags"), (Value{registry::RegDword, {0x10, 0, 0, 0}}))
        << driver;
  }
}

TEST_F(RegistryContractTest, WriteThroughAReadOnlyHandleIsRefused) {
  Build({{"Drv\\0000", "", std::nullopt}});
  const std::uint8_t sixteen[4] = {0x10, 0, 0, 0};
  KeyHandle key = OPEN("Drv\\0000", registry::KeyRead);
  // A handle opened with KeyRead alone must not set values, as the read-only checks rely on.
  EXPECT_NE(store().SetValue(key, "UvcFlags", registry::RegDword, sixteen, 4), 0);
  store().CloseKey(key);
  // Read by the backend's own means, which confirms the refused write left nothing behind.
  EXPECT_EQ(backend_->ReadValue("Drv\\0000", "UvcFlags"), std::nullopt);
}

}  // namespace
