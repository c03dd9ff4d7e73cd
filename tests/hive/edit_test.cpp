// Setting a value: every hive changed here is written to a file and read
// back through libhivex, and compared with the hive's dump before the change
// plus the change itself; the bytes are compared with the bytes before, to
// show that only the value's own cells changed and that the dirty pages
// cover every change.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "hive/check.h"
#include "hive/hive.h"
#include "tests/hive/image_helpers.h"
#include "tests/support/raw_hive.h"
#include "tests/support/split_mix.h"

namespace hive_test {
namespace {

using hive::Cell;
using hive::Hive;

constexpr std::uint64_t kNow = 0x01DA5B3C12345678;  // a FILETIME in 2024
constexpr std::uint32_t kPage = 4096;
constexpr const char* kDriverKey = "ControlSet001\\Control\\Class\\{36fc9e60}\\0000";

std::uint32_t Page(Cell cell) {
  return cell / kPage;
}

std::uint64_t Get64(ByteView image, std::size_t at) {
  return Get32(image, at) | std::uint64_t{Get32(image, at + 4)} << 32;
}

// The cells of an image as the bins lay them out.
struct RawCell {
  std::uint32_t start;
  std::uint32_t size;
  bool allocated;
};
std::vector<RawCell> CellsOf(ByteView image) {
  std::vector<RawCell> cells;
  const std::uint32_t bins_size = Get32(image, raw::kBinsSize);
  for (std::uint32_t bin = 0; bin < bins_size;) {
    const std::uint32_t end = bin + BinsGet32(image, bin + raw::kBinSize);
    for (std::uint32_t cell = bin + raw::kBinHeader; cell < end;) {
      const auto size = static_cast<std::int32_t>(BinsGet32(image, cell));
      const auto length = static_cast<std::uint32_t>(size < 0 ? -size : size);
      cells.push_back({cell, length, size < 0});
      cell += length;
    }
    bin = end;
  }
  return cells;
}

std::uint32_t LargestFreeCell(ByteView image) {
  std::uint32_t largest = 0;
  for (const RawCell& cell : CellsOf(image)) {
    if (!cell.allocated) largest = std::max(largest, cell.size);
  }
  return largest;
}

// Offsets (in the file) of the bytes that differ, the longer image's extra
// bytes included.
std::vector<std::size_t> ChangedBytes(ByteView before, ByteView after) {
  std::vector<std::size_t> changed;
  for (std::size_t i = 0; i < std::max(before.size(), after.size()); ++i) {
    if (i >= before.size() || i >= after.size() || before[i] != after[i]) changed.push_back(i);
  }
  return changed;
}

// What must hold after any change: the result passes the check, the base
// block's size field follows the bins, every page that differs from
// `original` is among the dirty pages, and every dirty page lies inside the
// hive bins data (a commit writes them in place). Past the end of the
// original bins, only whole new bins are written: bytes the file had there
// beyond them stay as they were.
void ExpectSound(const Hive& hive, ByteView original) {
  const hive::CheckResult check = hive::CheckHiveImage(hive.Bytes());
  EXPECT_TRUE(check.ok()) << hive::FaultName(check.fault) << " at " << check.where;
  EXPECT_EQ(Get32(hive.Bytes(), raw::kBinsSize), hive.BinsSize());
  EXPECT_GE(hive.Bytes().size(), raw::kBaseBlock + std::size_t{hive.BinsSize()});
  const std::vector<std::uint32_t> dirty = hive.DirtyPages();
  EXPECT_TRUE(std::is_sorted(dirty.begin(), dirty.end()));
  for (const std::uint32_t page : dirty) {
    EXPECT_LT(page, hive.BinsSize() / kPage) << "dirty page past the hive bins data";
  }
  const std::size_t bins_end = raw::kBaseBlock + std::size_t{hive.BinsSize()};
  for (const std::size_t at : ChangedBytes(original, hive.Bytes())) {
    ASSERT_LT(at, bins_end) << "written past the hive bins data";
  }
  for (std::uint32_t bin = Get32(original, raw::kBinsSize); bin < hive.BinsSize();) {
    ASSERT_EQ(BinsGet32(hive.Bytes(), bin), 0x6E696268u) << "no new bin at " << bin;  // "hbin"
    const std::uint32_t size = BinsGet32(hive.Bytes(), bin + raw::kBinSize);
    ASSERT_NE(size, 0u) << "empty bin at " << bin;
    bin += size;
  }
  for (const std::size_t at : ChangedBytes(original, hive.Bytes())) {
    if (at < raw::kBaseBlock || at >= raw::kBaseBlock + std::size_t{hive.BinsSize()}) continue;
    const auto page = static_cast<std::uint32_t>((at - raw::kBaseBlock) / kPage);
    ASSERT_TRUE(std::binary_search(dirty.begin(), dirty.end(), page))
        << "page " << page << " changed but is not dirty";
  }
}

// The written hive as libhivex reads it is the one it was built from with
// the value `name` of `key` set, and it is sound (ExpectSound). Failures
// name the caller's line.
void ExpectOneValueSet(const Hive& hive, ByteView before, std::string_view key,
                       std::string_view name, std::uint32_t type, const Bytes& data,
                       const char* file, int line) {
  SCOPED_TRACE(testing::Message() << "checked from " << file << ":" << line);
  const TempFolder folder;
  HiveDump expected = DumpThroughLibhivex(before, folder);
  PutDumpedValue(&expected, key, name, type, data);
  EXPECT_TRUE(SameDump(DumpThroughLibhivex(hive.Bytes(), folder), expected));
  ExpectSound(hive, before);
}
#define EXPECT_ONE_VALUE_SET(hive, before, key, name, type, data) \
  ExpectOneValueSet((hive), (before), (key), (name), (type), (data), __FILE__, __LINE__)

// Every byte that changed between `before` and `after` belongs to a cell
// the change owns: the key, its value list, the value record set, a cell
// that was free, or the size field of a cell it freed (merged with its free
// neighbours); or to a new bin; or,
// in the base block, to the bins size and checksum.
void ExpectOnlyOwnCellsChanged(ByteView before, ByteView after, Cell key, Cell value) {
  const std::vector<RawCell> cells = CellsOf(before);
  const Cell list = BinsGet32(before, key + raw::kKeyValues);
  const std::uint32_t old_end = Get32(before, raw::kBinsSize);
  for (const std::size_t at : ChangedBytes(before, after)) {
    if (at < raw::kBaseBlock) {
      ASSERT_TRUE((at >= raw::kBinsSize && at < raw::kBinsSize + 4) || (at >= 508 && at < 512))
          << "base block byte " << at;
      continue;
    }
    const auto offset = static_cast<std::uint32_t>(at - raw::kBaseBlock);
    if (offset >= old_end) continue;  // a new bin, over the old trailing bytes
    const auto next =
        std::upper_bound(cells.begin(), cells.end(), offset,
                         [](std::uint32_t o, const RawCell& c) { return o < c.start; });
    ASSERT_TRUE(next != cells.begin()) << "bin header byte " << offset;
    const auto cell = std::prev(next);
    ASSERT_TRUE(offset < cell->start + cell->size) << "bin header byte " << offset;
    // A freed cell's size field, merged with the free cells beside it.
    const auto now_free = static_cast<std::int32_t>(BinsGet32(after, cell->start));
    const bool freed =
        offset < cell->start + 4 && now_free >= static_cast<std::int32_t>(cell->size);
    const bool own = cell->start == key || cell->start == list || cell->start == value;
    ASSERT_TRUE(!cell->allocated || own || freed)
        << "byte " << offset << " of the allocated cell " << cell->start;
  }
}

// The data cell of a value stored in one cell, read from the raw record.
Cell DataCellOf(ByteView image, Cell value) {
  return BinsGet32(image, value + raw::kValueData);
}

bool IsFree(ByteView image, Cell cell) {
  return RawCellSize(image, cell) > 0;
}

// Free cells that follow a free cell in the same bin: Windows' own hives
// have none.
std::size_t FreeCellsSideBySide(ByteView image) {
  std::size_t pairs = 0;
  const std::vector<RawCell> cells = CellsOf(image);
  for (std::size_t i = 1; i < cells.size(); ++i) {
    const bool same_bin = cells[i - 1].start + cells[i - 1].size == cells[i].start;
    if (same_bin && !cells[i - 1].allocated && !cells[i].allocated) ++pairs;
  }
  return pairs;
}

TEST(HiveEdit, DwordChangesInPlace) {
  const TempFolder folder;
  BuiltHive built = BuildHive(folder, [](HiveBuilder& b) {
    b.PutDword(kDriverKey, "UvcFlags", 1);
    b.PutString(kDriverKey, "DriverDesc", "Vendor 0A camera");
    b.PutDword(kDriverKey, "Other", 5);
  });
  ASSERT_NE(built.hive, nullptr);
  Hive& hive = *built.hive;
  HiveDump expected = DumpHive(folder.path() + "/built");
  const Cell key = FindKey(hive, kDriverKey);
  const Cell value = FindValue(hive, key, "UvcFlags");
  ASSERT_EQ(Page(key), Page(value)) << "the fixture keeps the key and its value on one page";

  ASSERT_TRUE(hive.SetValue(key, value, u"UvcFlags", kRegDword, Dword(16), kNow));

  EXPECT_EQ(hive.DirtyPages(), std::vector<std::uint32_t>{Page(value)});
  EXPECT_EQ(FindValue(hive, key, "UvcFlags"), value);
  // The data field of the record, and the key's last-written time.
  const std::size_t data_field = raw::kBaseBlock + value + raw::kValueData;
  const std::size_t key_time = raw::kBaseBlock + key + raw::kKeyLastWritten;
  for (const std::size_t at : ChangedBytes(built.image, hive.Bytes())) {
    EXPECT_TRUE((at >= data_field && at < data_field + 4) || (at >= key_time && at < key_time + 8))
        << "byte " << at;
  }
  EXPECT_EQ(Get64(hive.Bytes(), key_time), kNow);
  PutDumpedValue(&expected, kDriverKey, "UvcFlags", kRegDword, Dword(16));
  EXPECT_TRUE(SameDump(DumpThroughLibhivex(hive.Bytes(), folder), expected));
  ExpectSound(hive, built.image);
}

// A value of another type or size gets new data; its old data cells are
// freed, its record stays where it was.
TEST(HiveEdit, OtherTypeOrSizeRewritesAndFreesOldData) {
  struct Case {
    const char* name;
    std::uint32_t old_type;
    Bytes old_data;
    std::uint32_t type;
    Bytes data;
  };
  const std::vector<Case> cases = {
      {"string to dword", kRegSz, Utf16z("a driver string"), kRegDword, Dword(16)},
      {"dword to string", kRegDword, Dword(3), kRegSz, Utf16z("now a longer string value")},
      {"longer binary", kRegBinary, Bytes(200, 0x11), kRegBinary, Bytes(300, 0x22)},
      {"same size, other type", kRegBinary, Bytes(100, 0x33), kRegMultiSz, Bytes(100, 0x44)},
      {"one large cell to dword", kRegBinary, Bytes(30000, 0x55), kRegDword, Dword(16)},
      {"cell to big data", kRegBinary, Bytes(100, 0x66), kRegBinary, Bytes(40000, 0x77)},
      {"to empty", kRegSz, Utf16z("gone"), kRegBinary, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TempFolder folder;
    BuiltHive built = BuildHive(folder, [&](HiveBuilder& b) {
      b.PutDword(kDriverKey, "Before", 1);
      b.PutValue(kDriverKey, "UvcFlags", c.old_type, c.old_data);
      b.PutDword(kDriverKey, "After", 2);
    });
    ASSERT_NE(built.hive, nullptr);
    Hive& hive = *built.hive;
    HiveDump expected = DumpHive(folder.path() + "/built");
    const Cell key = FindKey(hive, kDriverKey);
    const Cell value = FindValue(hive, key, "UvcFlags");
    const bool had_cell = c.old_data.size() > 4;

    ASSERT_TRUE(hive.SetValue(key, value, u"UvcFlags", c.type, c.data, kNow));

    EXPECT_EQ(FindValue(hive, key, "UvcFlags"), value);
    if (had_cell) {
      EXPECT_TRUE(IsFree(hive.Bytes(), DataCellOf(built.image, value)));
    }
    PutDumpedValue(&expected, kDriverKey, "UvcFlags", c.type, c.data);
    EXPECT_TRUE(SameDump(DumpThroughLibhivex(hive.Bytes(), folder), expected));
    ExpectOnlyOwnCellsChanged(built.image, hive.Bytes(), key, value);
    ExpectSound(hive, built.image);
  }
}

// A freed cell merges with the free cells right before and after it in its
// bin, as Windows frees cells: no two free cells are left side by side.
TEST(HiveEdit, FreedCellMergesWithFreeNeighbours) {
  struct Case {
    const char* name;
    std::uint32_t free_before;  // bytes of the free cell before the data cell, 0: none
    std::uint32_t free_after;
  };
  for (const Case c :
       {Case{"neither", 0, 0}, Case{"before", 16, 0}, Case{"after", 0, 24}, Case{"both", 16, 24}}) {
    SCOPED_TRACE(c.name);
    RawHive raw;
    const std::uint32_t security = raw.Add(SecurityRecord(1));
    const std::uint32_t before = c.free_before != 0 ? raw.AddFree(c.free_before) : kNone;
    const std::uint32_t data = raw.Add(Bytes(40, 0x5A));  // a 48-byte cell
    if (c.free_after != 0) raw.AddFree(c.free_after);
    const std::uint32_t value = raw.Add(ValueRecord(u"Data", kRegBinary, 40, data));
    const std::uint32_t root = raw.Add(KeyRecord(
        u"ROOT", {.security = security, .value_count = 1, .values = raw.Add(CellList({value}))}));
    const Bytes image = raw.Image(root);
    ASSERT_EQ(FreeCellsSideBySide(image), 0u);
    std::unique_ptr<Hive> hive = Hive::Load(image);
    ASSERT_NE(hive, nullptr);

    ASSERT_TRUE(hive->SetValue(root, value, u"Data", kRegDword, Dword(16), kNow));

    const Cell merged = before != kNone ? before : data;
    EXPECT_EQ(RawCellSize(hive->Bytes(), merged),
              static_cast<std::int32_t>(c.free_before + 48 + c.free_after));
    EXPECT_EQ(FreeCellsSideBySide(hive->Bytes()), 0u);
    ExpectOnlyOwnCellsChanged(image, hive->Bytes(), root, value);
    EXPECT_ONE_VALUE_SET(*hive, image, "", "Data", kRegDword, Dword(16));
    // The merged cell serves the next allocation that fits it whole.
    ASSERT_TRUE(hive->SetValue(root, hive::kNoCell, u"Next", kRegBinary,
                               Bytes(c.free_before + 48 + c.free_after - 4, 7), kNow));
    EXPECT_EQ(hive->ValueData(hive->ValueAt(root, 1)), Bytes(c.free_before + 44 + c.free_after, 7));
    EXPECT_EQ(DataCellOf(hive->Bytes(), hive->ValueAt(root, 1)), merged);
  }
}

// The lists of free cells hold the newest first. A free cell merged away
// must leave its list itself, not another cell of its size freed earlier at
// a lower offset: the one left listed would be handed out inside the
// merged cell, and the one taken out never again. Here the first value's
// 48-byte data cell is freed alone, then the second's beside a free cell of
// 48 bytes further on (before it or after it); two 48-byte cells are then
// allocated.
TEST(HiveEdit, FreeCellMergedAwayLeavesItsListAlone) {
  for (const bool free_first : {true, false}) {
    SCOPED_TRACE(free_first ? "free cell before the data" : "free cell after the data");
    RawHive raw;
    const std::uint32_t security = raw.Add(SecurityRecord(1));
    const std::uint32_t first_data = raw.Add(Bytes(40, 0xA1));  // 48-byte cells
    const std::uint32_t first = raw.Add(ValueRecord(u"First", kRegBinary, 40, first_data));
    const std::uint32_t neighbour = free_first ? raw.AddFree(48) : kNone;
    const std::uint32_t second_data = raw.Add(Bytes(40, 0xA2));
    if (!free_first) raw.AddFree(48);
    const std::uint32_t second = raw.Add(ValueRecord(u"Second", kRegBinary, 40, second_data));
    const std::uint32_t root = raw.Add(KeyRecord(
        u"ROOT",
        {.security = security, .value_count = 2, .values = raw.Add(CellList({first, second}))}));
    const Bytes image = raw.Image(root);
    ASSERT_GT(second_data, first_data);
    std::unique_ptr<Hive> hive = Hive::Load(image);
    ASSERT_NE(hive, nullptr);
    const Bytes first_again(40, 0x11);
    const Bytes second_again(40, 0x22);

    ASSERT_TRUE(hive->SetValue(root, first, u"First", kRegDword, Dword(1), kNow));
    ASSERT_TRUE(hive->SetValue(root, second, u"Second", kRegDword, Dword(2), kNow));
    EXPECT_EQ(RawCellSize(hive->Bytes(), free_first ? neighbour : second_data), 96);
    ASSERT_TRUE(hive->SetValue(root, first, u"First", kRegBinary, first_again, kNow));
    ASSERT_TRUE(hive->SetValue(root, second, u"Second", kRegBinary, second_again, kNow));

    EXPECT_EQ(hive->BinsSize(), Get32(image, raw::kBinsSize));
    EXPECT_EQ(FreeCellsSideBySide(hive->Bytes()), 0u);
    ExpectSound(*hive, image);
    const TempFolder folder;
    HiveDump expected = DumpThroughLibhivex(image, folder);
    PutDumpedValue(&expected, "", "First", kRegBinary, first_again);
    PutDumpedValue(&expected, "", "Second", kRegBinary, second_again);
    EXPECT_TRUE(SameDump(DumpThroughLibhivex(hive->Bytes(), folder), expected));
  }
}

// Big data leaves whole: the record, its segment list and every segment.
TEST(HiveEdit, BigDataReplacedFreesAllItsCells) {
  SmallHive h = MakeSmallHive();
  std::unique_ptr<Hive> hive = Hive::Load(h.image);
  ASSERT_NE(hive, nullptr);

  ASSERT_TRUE(hive->SetValue(h.root, h.big, u"Big", kRegDword, Dword(16), kNow));

  for (const Cell cell : {h.big_record, h.segment_list, h.segment0, h.segment1}) {
    EXPECT_TRUE(IsFree(hive->Bytes(), cell)) << cell;
  }
  EXPECT_EQ(hive->ValueData(h.big), Dword(16));
  EXPECT_ONE_VALUE_SET(*hive, h.image, "", "Big", kRegDword, Dword(16));
}

// Data over 16,344 bytes is cut into segments under a big data record,
// each in a whole segment's cell as Windows writes them (libhivex reads a
// segment's length from its cell), and read back whole; a hive of minor
// version 3 keeps it in one cell instead.
TEST(HiveEdit, LargeDataStoredAsTheHiveVersionWants) {
  struct Case {
    std::uint32_t minor;
    std::uint32_t size;
    std::uint32_t segments;  // 0: one cell
  };
  for (const Case c :
       {Case{5, 16345, 2}, Case{5, 50000, 4}, Case{6, 16344 * 3, 3}, Case{3, 50000, 0}}) {
    SCOPED_TRACE("minor version " + std::to_string(c.minor) + ", " + std::to_string(c.size) +
                 " bytes");
    SmallHive h = MakeSmallHive(c.minor);
    // Without the big value, which a minor version 3 hive cannot hold.
    BinsPut32(&h.image, h.root + raw::kKeyValueCount, 2);
    std::unique_ptr<Hive> hive = Hive::Load(h.image);
    ASSERT_NE(hive, nullptr);
    Bytes data(c.size);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i % 253);

    ASSERT_TRUE(hive->SetValue(h.child, hive::kNoCell, u"Large", kRegBinary, data, kNow));

    const Cell value = hive->ValueAt(h.child, 0);
    const Cell stored = DataCellOf(hive->Bytes(), value);
    EXPECT_EQ(BinsGet32(hive->Bytes(), value + raw::kValueDataSize), c.size);
    if (c.segments == 0) {
      EXPECT_GE(-RawCellSize(hive->Bytes(), stored), static_cast<std::int32_t>(c.size + 4));
    } else {
      EXPECT_EQ(BinsGet32(hive->Bytes(), stored + 4) & 0xFFFF, 0x6264u);  // "db"
      EXPECT_EQ(BinsGet32(hive->Bytes(), stored + 4) >> 16, c.segments);
      const Cell list = BinsGet32(hive->Bytes(), stored + raw::kBigDataList);
      for (std::uint32_t i = 0; i < c.segments; ++i) {
        EXPECT_EQ(RawCellSize(hive->Bytes(), BinsGet32(hive->Bytes(), list + 4 + 4 * i)), -16352);
      }
    }
    EXPECT_ONE_VALUE_SET(*hive, h.image, "Caf\xC3\xA9", "Large", kRegBinary, data);
  }
}

// A new value goes last in the key's value list: into the list's own cell
// when it has room, else into a new list, the old one freed.
TEST(HiveEdit, NewValueExtendsTheValueList) {
  struct Case {
    std::size_t values_before;
    bool list_has_room;  // with the lists libhivex writes
  };
  for (const Case c : {Case{0, false}, Case{1, false}, Case{2, true}, Case{3, false}}) {
    SCOPED_TRACE(std::to_string(c.values_before) + " values before");
    const TempFolder folder;
    BuiltHive built = BuildHive(folder, [&](HiveBuilder& b) {
      b.AddKey(kDriverKey);
      for (std::size_t i = 0; i < c.values_before; ++i) {
        b.PutString(kDriverKey, "Value " + std::to_string(i), "Vendor 0A");
      }
    });
    ASSERT_NE(built.hive, nullptr);
    Hive& hive = *built.hive;
    HiveDump expected = DumpHive(folder.path() + "/built");
    const Cell key = FindKey(hive, kDriverKey);
    const Cell list = BinsGet32(built.image, key + raw::kKeyValues);
    if (c.values_before == 0) {
      ASSERT_EQ(list, kNone);
    } else {
      const auto room = static_cast<std::size_t>(-RawCellSize(built.image, list) - 4) / 4;
      ASSERT_EQ(room > c.values_before, c.list_has_room);
    }

    ASSERT_TRUE(hive.SetValue(key, hive::kNoCell, u"UvcFlags", kRegDword, Dword(16), kNow));

    EXPECT_EQ(hive.ValueCount(key), c.values_before + 1);
    const Cell new_list = BinsGet32(hive.Bytes(), key + raw::kKeyValues);
    EXPECT_EQ(new_list == list, c.list_has_room);
    if (!c.list_has_room && list != kNone) {
      EXPECT_TRUE(IsFree(hive.Bytes(), list));
    }
    PutDumpedValue(&expected, kDriverKey, "UvcFlags", kRegDword, Dword(16));
    EXPECT_TRUE(SameDump(DumpThroughLibhivex(hive.Bytes(), folder), expected));
    ExpectOnlyOwnCellsChanged(built.image, hive.Bytes(), key, hive::kNoCell);
    ExpectSound(hive, built.image);
  }
}

// When no free cell is large enough, a hive bin is appended for the cell
// (over any bytes the file had past its bins) and the base block follows;
// the bin holds its 32-byte header and the whole cell, so a cell within 32
// bytes below a page multiple takes a page more, and one that fills the
// page after the header leaves no free cell behind it. The rest of that
// bin serves the next cells.
TEST(HiveEdit, NewBinWhenNoFreeCellFits) {
  struct Case {
    std::size_t data;      // bytes of data: a cell 4 bytes larger, rounded up to 8
    std::uint32_t bin;     // the new bin's size
    bool rest_takes_4000;  // a 4000-byte value then fits in the rest of the bin
  };
  const Case cases[] = {
      {12300, 16384, true},   // a 12,304-byte cell: 16,384 bytes with or without the header
      {4092, 8192, true},     // a cell of one page exactly
      {4084, 8192, true},     // 8 bytes below the page
      {4068, 8192, true},     // 24 bytes below
      {4060, 4096, false},    // 32 bytes below: the header and the cell fill the page
      {8188, 12288, true},    // two pages exactly
      {12276, 16384, false},  // 8 bytes below three pages
  };
  for (const Case& c : cases) {
    for (const std::size_t trailing : {0u, 6000u}) {
      SCOPED_TRACE(std::to_string(c.data) + " bytes of data, " + std::to_string(trailing) +
                   " trailing bytes");
      const TempFolder folder;
      BuiltHive built = BuildHive(folder, [](HiveBuilder& b) {
        b.PutString(kDriverKey, "DriverDesc", "Vendor 0A camera");
      });
      HiveDump expected = DumpHive(folder.path() + "/built");
      Bytes image = built.image;
      image.resize(image.size() + trailing, 0xEE);
      std::unique_ptr<Hive> hive = Hive::Load(image);
      ASSERT_NE(hive, nullptr);
      const std::uint32_t bins_size = hive->BinsSize();
      const Bytes data(c.data, 0x5A);
      const Bytes next(4000, 1);
      ASSERT_LT(LargestFreeCell(image), next.size() + 4);
      const Cell key = FindKey(*hive, kDriverKey);

      ASSERT_TRUE(hive->SetValue(key, hive::kNoCell, u"Large", kRegBinary, data, kNow));

      const std::uint32_t grown = hive->BinsSize();
      EXPECT_EQ(grown, bins_size + c.bin);
      EXPECT_EQ(hive->Bytes().size(), std::max(image.size(), raw::kBaseBlock + std::size_t{grown}));
      const std::vector<std::uint32_t> dirty = hive->DirtyPages();
      for (std::uint32_t page = bins_size / kPage; page < grown / kPage; ++page) {
        EXPECT_TRUE(std::binary_search(dirty.begin(), dirty.end(), page)) << page;
      }
      PutDumpedValue(&expected, kDriverKey, "Large", kRegBinary, data);
      if (c.rest_takes_4000) {
        // Only the rest of the new bin can take the next value's data.
        ASSERT_TRUE(hive->SetValue(key, hive::kNoCell, u"Next", kRegBinary, next, kNow));
        EXPECT_EQ(hive->BinsSize(), grown);
        PutDumpedValue(&expected, kDriverKey, "Next", kRegBinary, next);
      }
      ExpectSound(*hive, image);
      EXPECT_TRUE(SameDump(DumpThroughLibhivex(hive->Bytes(), folder), expected));
    }
  }
}

// Adding a value next to a big data value leaves every cell of it, and of
// the other values, exactly as it was.
TEST(HiveEdit, OtherValuesSurviveByteForByte) {
  SmallHive h = MakeSmallHive();
  std::unique_ptr<Hive> hive = Hive::Load(h.image);
  ASSERT_NE(hive, nullptr);

  ASSERT_TRUE(hive->SetValue(h.root, hive::kNoCell, u"UvcFlags", kRegDword, Dword(16), kNow));

  for (const Cell cell : {h.big, h.big_record, h.segment_list, h.segment0, h.segment1, h.dword,
                          h.text, h.text_data, h.security, h.subkeys}) {
    const auto size = static_cast<std::size_t>(-RawCellSize(h.image, cell));
    const auto from = static_cast<std::ptrdiff_t>(raw::kBaseBlock + cell);
    EXPECT_TRUE(std::equal(h.image.begin() + from,
                           h.image.begin() + from + static_cast<std::ptrdiff_t>(size),
                           hive->Bytes().begin() + from))
        << "cell " << cell;
  }
  ExpectOnlyOwnCellsChanged(h.image, hive->Bytes(), h.root, hive::kNoCell);
  EXPECT_ONE_VALUE_SET(*hive, h.image, "", "UvcFlags", kRegDword, Dword(16));
}

// A value set to what it holds already changes nothing, not even the key's
// time: no page is dirty.
TEST(HiveEdit, SameValueAgainChangesNothing) {
  const SmallHive h = MakeSmallHive();
  struct Case {
    const char* name;
    Cell value;
    std::u16string value_name;
    std::uint32_t type;
    Bytes data;
  };
  const std::vector<Case> cases = {
      {"inline", h.dword, u"Dword", kRegDword, Dword(kSmallDword)},
      {"one cell", h.text, u"Text", kRegSz, SmallText()},
      {"big data", h.big, u"Big", kRegBinary, SmallBig()},
      {"name in another case", h.text, u"TEXT", kRegSz, SmallText()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Hive> hive = Hive::Load(h.image);
    ASSERT_NE(hive, nullptr);
    ASSERT_TRUE(hive->SetValue(h.root, c.value, c.value_name, c.type, c.data, kNow));
    EXPECT_TRUE(hive->DirtyPages().empty());
    EXPECT_EQ(Copy(hive->Bytes()), h.image);
  }

  // And after a real change, the same change again adds nothing.
  std::unique_ptr<Hive> hive = Hive::Load(h.image);
  ASSERT_TRUE(hive->SetValue(h.root, hive::kNoCell, u"UvcFlags", kRegDword, Dword(16), kNow));
  const Bytes once = Copy(hive->Bytes());
  const std::vector<std::uint32_t> dirty = hive->DirtyPages();
  const Cell added = FindValue(*hive, h.root, "UvcFlags");
  ASSERT_TRUE(hive->SetValue(h.root, added, u"UvcFlags", kRegDword, Dword(16), kNow + 1));
  EXPECT_EQ(Copy(hive->Bytes()), once);
  EXPECT_EQ(hive->DirtyPages(), dirty);
}

// The key's last-written time is the caller's; its largest value name (in
// bytes of UTF-16, however the name is stored) and largest data size only
// ever grow. Names go one byte per character when every character fits.
TEST(HiveEdit, KeyFieldsAndNamesAsWindowsKeepsThem) {
  SmallHive h = MakeSmallHive();
  std::unique_ptr<Hive> hive = Hive::Load(h.image);
  ASSERT_NE(hive, nullptr);
  const Cell key = h.child;
  const auto max_name = [&] { return BinsGet32(hive->Bytes(), key + raw::kKeyMaxValueName); };
  const auto max_data = [&] { return BinsGet32(hive->Bytes(), key + raw::kKeyMaxValueData); };
  const auto time = [&] {
    return Get64(hive->Bytes(), raw::kBaseBlock + key + raw::kKeyLastWritten);
  };

  ASSERT_TRUE(hive->SetValue(key, hive::kNoCell, u"A rather long value name", kRegBinary,
                             Bytes(100, 9), kNow));
  EXPECT_EQ(max_name(), 48u);
  EXPECT_EQ(max_data(), 100u);
  EXPECT_EQ(time(), kNow);

  ASSERT_TRUE(
      hive->SetValue(key, hive::kNoCell, u"Gr\u00F6\u00DFe", kRegDword, Dword(1), kNow + 1));
  EXPECT_EQ(max_name(), 48u);
  EXPECT_EQ(max_data(), 100u);
  EXPECT_EQ(time(), kNow + 1);

  ASSERT_TRUE(hive->SetValue(key, hive::kNoCell, std::u16string(30, u'\u03A9'), kRegDword, Dword(2),
                             kNow + 2));
  EXPECT_EQ(max_name(), 60u);

  struct Stored {
    std::u16string name;
    std::uint16_t length;
    std::uint16_t flags;
  };
  const std::vector<Stored> stored = {{u"A rather long value name", 24, 1},
                                      {u"Gr\u00F6\u00DFe", 5, 1},
                                      {std::u16string(30, u'\u03A9'), 60, 0}};
  ASSERT_EQ(hive->ValueCount(key), stored.size());
  for (std::uint32_t i = 0; i < stored.size(); ++i) {
    const Cell value = hive->ValueAt(key, i);
    EXPECT_EQ(hive->ValueName(value), stored[i].name);
    EXPECT_EQ(BinsGet32(hive->Bytes(), value + raw::kValueNameLength) & 0xFFFF, stored[i].length);
    EXPECT_EQ(BinsGet32(hive->Bytes(), value + raw::kValueFlags) & 0xFFFF, stored[i].flags);
  }
  const TempFolder folder;
  HiveDump expected = DumpThroughLibhivex(h.image, folder);
  PutDumpedValue(&expected, "Caf\xC3\xA9", "A rather long value name", kRegBinary, Bytes(100, 9));
  PutDumpedValue(&expected, "Caf\xC3\xA9",
                 "Gr\xC3\xB6\xC3\x9F"
                 "e",
                 kRegDword, Dword(1));
  std::string omegas;
  for (int i = 0; i < 30; ++i) omegas += "\xCE\xA9";
  PutDumpedValue(&expected, "Caf\xC3\xA9", omegas, kRegDword, Dword(2));
  EXPECT_TRUE(SameDump(DumpThroughLibhivex(hive->Bytes(), folder), expected));
  ExpectSound(*hive, h.image);
}

// The largest-name and largest-data fields are each compared with their
// own size: a smaller name or smaller data set later leaves them as they
// were, even when it is larger than the other field.
TEST(HiveEdit, LargestNameAndDataFieldsNeverShrink) {
  struct Case {
    const char* field;
    std::uint32_t at;
    std::u16string first_name;
    std::size_t first_size;
    std::u16string second_name;
    std::size_t second_size;
    std::uint32_t expected;
  };
  const std::vector<Case> cases = {
      // The name field (2) lies below 50: a comparison with it would lower
      // the data field to 50.
      {"largest data", raw::kKeyMaxValueData, u"V", 100, u"V", 50, 100},
      // The data field (4) lies below 50: a comparison with it would lower
      // the name field to 50.
      {"largest name", raw::kKeyMaxValueName, std::u16string(50, u'n'), 4, std::u16string(25, u'm'),
       4, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    const SmallHive h = MakeSmallHive();
    std::unique_ptr<Hive> hive = Hive::Load(h.image);
    ASSERT_NE(hive, nullptr);
    ASSERT_TRUE(hive->SetValue(h.child, hive::kNoCell, c.first_name, kRegBinary,
                               Bytes(c.first_size, 1), kNow));
    ASSERT_EQ(BinsGet32(hive->Bytes(), h.child + c.at), c.expected);
    const Cell existing = c.first_name == c.second_name ? hive->ValueAt(h.child, 0) : hive::kNoCell;
    ASSERT_TRUE(hive->SetValue(h.child, existing, c.second_name, kRegBinary,
                               Bytes(c.second_size, 2), kNow + 1));
    EXPECT_EQ(BinsGet32(hive->Bytes(), h.child + c.at), c.expected);
    ExpectSound(*hive, h.image);
  }
}

TEST(HiveEdit, RefusesWhatCannotBeDoneWithoutChange) {
  const SmallHive h = MakeSmallHive();
  struct Case {
    const char* name;
    Cell key;
    Cell existing;
    std::u16string value_name;
  };
  const std::vector<Case> cases = {
      {"a value of another key", h.root, h.wide_value, u"Name"},
      {"a cell that is no value", h.root, h.text_data, u"Text"},
      {"a key that is no key", h.text, hive::kNoCell, u"UvcFlags"},
      {"a name of 16,384 characters", h.root, hive::kNoCell, std::u16string(16384, u'n')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Hive> hive = Hive::Load(h.image);
    ASSERT_NE(hive, nullptr);
    EXPECT_FALSE(hive->SetValue(c.key, c.existing, c.value_name, kRegDword, Dword(16), kNow));
    EXPECT_EQ(Copy(hive->Bytes()), h.image);
    EXPECT_TRUE(hive->DirtyPages().empty());
  }
}

// Setting one value again and again costs what one look through the
// key's values costs, and the space freed by each change is reused.
TEST(HiveEdit, ManySetsOnAKeyWithManyValues) {
  RawHive raw;
  const std::uint32_t security = raw.Add(SecurityRecord(1));
  std::vector<std::uint32_t> values;
  for (int i = 0; i < 8000; ++i) {
    const std::string name = "Value " + std::to_string(i);
    values.push_back(raw.Add(ValueRecord(std::u16string(name.begin(), name.end()), kRegDword,
                                         0x80000004, static_cast<std::uint32_t>(i))));
  }
  const std::uint32_t list = raw.Add(CellList(values));
  const std::uint32_t root =
      raw.Add(KeyRecord(u"ROOT", {.security = security, .value_count = 8000, .values = list}));
  const Bytes image = raw.Image(root);
  std::unique_ptr<Hive> hive = Hive::Load(image);
  ASSERT_NE(hive, nullptr);
  ASSERT_TRUE(hive->SetValue(root, hive::kNoCell, u"UvcFlags", kRegDword, Dword(16), kNow));
  const Cell flags = hive->ValueAt(root, 8000);
  const std::uint32_t bins_size = hive->BinsSize();

  Bytes data;
  for (std::uint32_t i = 0; i < 1000; ++i) {
    // In place, the same again, and a change of type and size.
    const bool as_text = i % 3 == 2;
    data = as_text ? Utf16z("sixteen") : Dword(16 + i / 2 % 2);
    ASSERT_TRUE(
        hive->SetValue(root, flags, u"UvcFlags", as_text ? kRegSz : kRegDword, data, kNow + i));
  }
  EXPECT_EQ(hive->BinsSize(), bins_size);
  EXPECT_EQ(hive->ValueData(flags), data);

  EXPECT_ONE_VALUE_SET(*hive, image, "", "UvcFlags", kRegDword, data);
}

TEST(HiveEdit, MarkedPagesJoinTheChangedOnes) {
  const SmallHive h = MakeSmallHive();
  std::unique_ptr<Hive> hive = Hive::Load(h.image);
  ASSERT_NE(hive, nullptr);
  const std::uint32_t marked[] = {2, 1, 99999};  // the last is past the hive
  hive->MarkPagesDirty(marked);
  EXPECT_EQ(hive->DirtyPages(), (std::vector<std::uint32_t>{1, 2}));
  ASSERT_TRUE(hive->SetValue(h.root, h.dword, u"Dword", kRegDword, Dword(16), kNow));
  std::set<std::uint32_t> pages = {1, 2, Page(h.dword), Page(h.root)};
  EXPECT_EQ(hive->DirtyPages(), std::vector<std::uint32_t>(pages.begin(), pages.end()));
}

// Random hives built through libhivex, random values set in random keys;
// the result read back through libhivex must be the hive's dump before,
// with the same writes applied the way a registry applies them. After
// every write only the write's own cells may differ.
TEST(HiveEdit, RandomWritesMatchTheModel) {
  const char* const key_names[] = {"Key", "Vendor 0A", "Caf\xC3\xA9", "\xCE\xA9", "Device"};
  const char* const value_names[] = {"UvcFlags",
                                     "uvcflags",
                                     "Driver",
                                     "",
                                     "Gr\xC3\xB6\xC3\x9F"
                                     "e",
                                     "\xCE\xA9 name",
                                     "Class",
                                     "Data"};
  const std::uint32_t types[] = {0,         kRegSz,      kRegExpandSz, kRegBinary,
                                 kRegDword, kRegMultiSz, 11,           0x12345};
  const std::size_t sizes[] = {0, 1, 2, 3, 4, 4, 4, 5, 8, 12, 100, 1000, 4000, 16344, 16345, 40000};

  for (std::uint64_t seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    test_support::SplitMix random(seed);
    const auto random_data = [&] {
      Bytes data(random.Pick(sizes));
      for (std::uint8_t& byte : data) byte = static_cast<std::uint8_t>(random.Next());
      return data;
    };
    const TempFolder folder;
    BuiltHive built = BuildHive(folder, [&](HiveBuilder& b) {
      std::vector<std::string> paths = {""};
      for (std::uint32_t i = 1 + random.Below(12); i > 0; --i) {
        const std::string& parent = paths[random.Below(static_cast<std::uint32_t>(paths.size()))];
        const std::string name = random.Pick(key_names) + std::to_string(random.Below(4));
        paths.push_back(parent.empty() ? name : parent + "\\" + name);
        b.AddKey(paths.back());
      }
      for (const std::string& path : paths) {
        for (std::uint32_t i = random.Below(6); i > 0; --i) {
          b.PutValue(path, random.Pick(value_names), random.Pick(types), random_data());
        }
      }
    });
    ASSERT_NE(built.hive, nullptr);
    Hive& hive = *built.hive;
    HiveDump expected = DumpHive(folder.path() + "/built");

    for (std::uint32_t op = 1 + random.Below(25); op > 0; --op) {
      const DumpedKey& target = expected[random.Below(static_cast<std::uint32_t>(expected.size()))];
      std::string name = random.Pick(value_names);
      if (!target.values.empty() && random.Percent(50)) {
        name = target.values[random.Below(static_cast<std::uint32_t>(target.values.size()))].name;
      }
      const std::uint32_t type = random.Percent(60) ? kRegDword : random.Pick(types);
      const Bytes data = type == kRegDword && random.Percent(70) ? Dword(16) : random_data();
      const Cell key = FindKey(hive, target.path);
      const Cell existing = FindValue(hive, key, name);
      const Bytes before = Copy(hive.Bytes());

      ASSERT_TRUE(hive.SetValue(key, existing, Utf16Name(name), type, data, kNow + op));

      ExpectOnlyOwnCellsChanged(before, hive.Bytes(), key, existing);
      EXPECT_LE(FreeCellsSideBySide(hive.Bytes()), FreeCellsSideBySide(before));
      PutDumpedValue(&expected, target.path, name, type, data);
    }

    EXPECT_TRUE(SameDump(DumpThroughLibhivex(hive.Bytes(), folder), expected));
    const std::unique_ptr<Hive> again = Hive::Load(Copy(hive.Bytes()));
    ASSERT_NE(again, nullptr);
    EXPECT_TRUE(SameDump(DumpImage(*again), expected));
    ExpectSound(hive, built.image);
  }
}

}  // namespace
}  // namespace hive_test
