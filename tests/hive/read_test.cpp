// Reading keys and values from the raw bytes, against what the hand-made
// hive holds and against libhivex's reading of hives it built itself.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "hive/hive.h"
#include "tests/hive/image_helpers.h"
#include "tests/support/raw_hive.h"

namespace hive_test {
namespace {

using hive::Cell;
using hive::Hive;

TEST(HiveRead, SmallHiveThroughEveryKindOfList) {
  const SmallHive h = MakeSmallHive();
  const std::unique_ptr<Hive> hive = Hive::Load(h.image);
  ASSERT_NE(hive, nullptr);

  EXPECT_EQ(hive->Root(), h.root);
  EXPECT_EQ(hive->KeyName(h.root), u"ROOT");
  // An index root over a fast leaf and a hash leaf, in that order.
  EXPECT_EQ(hive->Subkeys(h.root), (std::vector<Cell>{h.child, h.wide}));
  EXPECT_EQ(hive->KeyName(h.child), u"Caf\u00E9");     // one byte per character
  EXPECT_EQ(hive->KeyName(h.wide), u"Vendor \u03A9");  // UTF-16
  EXPECT_TRUE(hive->Subkeys(h.child).empty());
  EXPECT_EQ(hive->ValueCount(h.child), 0u);

  ASSERT_EQ(hive->ValueCount(h.root), 3u);
  EXPECT_EQ(hive->ValueAt(h.root, 0), h.dword);
  EXPECT_EQ(hive->ValueAt(h.root, 2), h.big);
  EXPECT_EQ(hive->ValueAt(h.root, 3), hive::kNoCell);
  EXPECT_EQ(hive->ValueName(h.dword), u"Dword");
  EXPECT_EQ(hive->ValueType(h.dword), kRegDword);
  EXPECT_EQ(hive->ValueData(h.dword), Dword(kSmallDword));  // inline
  EXPECT_EQ(hive->ValueType(h.text), kRegSz);
  EXPECT_EQ(hive->ValueData(h.text), SmallText());  // one cell
  EXPECT_EQ(hive->ValueData(h.big), SmallBig());    // two segments of big data
  EXPECT_EQ(hive->ValueName(h.wide_value), u"Name \u03A9");
  EXPECT_EQ(hive->ValueData(h.wide_value), SmallWideData());
}

// The same name stored either way reads the same; a byte of 0xE9 is é
// (Latin-1), not some code page's character.
TEST(HiveRead, NamesStoredEitherWay) {
  struct Case {
    std::u16string name;
    bool compressed;
  };
  const std::vector<Case> cases = {
      {u"Plain", true},
      {u"Plain", false},
      {u"Caf\u00E9 \u00FF\u0080", true},
      {u"Caf\u00E9 \u00FF\u0080", false},
      {u"\u03A9 \u4E2D \U0001F600", false},  // a surrogate pair stays two units
      {u"", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Utf8(c.name) + (c.compressed ? " compressed" : " UTF-16"));
    RawHive raw;
    const std::uint32_t security = raw.Add(SecurityRecord(2));
    const std::uint32_t value =
        raw.Add(ValueRecord(c.name, kRegDword, 0x80000004, 7, c.compressed));
    const std::uint32_t values = raw.Add(CellList({value}));
    const std::uint32_t key = raw.Add(KeyRecord(
        c.name, {.security = security, .value_count = 1, .values = values}, c.compressed));
    const std::uint32_t leaf = raw.Add(SubkeyList("lh", {key}));
    const std::uint32_t root =
        raw.Add(KeyRecord(u"R", {.security = security, .subkey_count = 1, .subkeys = leaf}));
    const std::unique_ptr<Hive> hive = Hive::Load(raw.Image(root));
    ASSERT_NE(hive, nullptr);
    ASSERT_EQ(hive->Subkeys(root), std::vector<Cell>{key});
    EXPECT_EQ(hive->KeyName(key), c.name);
    EXPECT_EQ(hive->ValueName(hive->ValueAt(key, 0)), c.name);
  }
}

// libhivex reads back what it wrote, and the engine must read the same:
// names in Latin-1 and UTF-16, data of every size around the storage
// limits (libhivex keeps even 40,000 bytes in one cell), lists of li, lh
// and many elements.
TEST(HiveRead, ReadsWhatLibhivexReads) {
  const TempFolder folder;
  const BuiltHive built = BuildHive(folder, [](HiveBuilder& b) {
    for (const std::size_t size :
         {0u, 1u, 2u, 3u, 4u, 5u, 8u, 100u, 16343u, 16344u, 16345u, 40000u}) {
      Bytes data(size);
      for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>(i * 13 + size);
      b.PutValue("Sizes", "Size " + std::to_string(size), static_cast<std::uint32_t>(size % 12),
                 data);
    }
    b.PutString("Names\\Caf\xC3\xA9",
                "Gr\xC3\xB6\xC3\x9F"
                "e",
                "Vendor 0A");
    b.PutDword("Names\\\xCE\xA9mega", "\xCE\xA9", 1);
    b.PutValue("Names", "", kRegSz, Utf16z("default value"));
    for (int i = 0; i < 300; ++i) b.AddKey("Many\\Device " + std::to_string(i * 7919 % 300));
  });
  ASSERT_NE(built.hive, nullptr);
  const std::string written = folder.path() + "/built";
  EXPECT_TRUE(SameDump(DumpImage(*built.hive), DumpHive(written)));
}

}  // namespace
}  // namespace hive_test
