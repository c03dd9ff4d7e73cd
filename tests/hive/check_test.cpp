// The structural check: which hives it accepts (what libhivex builds, the
// small hand-made hive, what the format allows though Windows rarely writes
// it) and which it refuses, each damage named by the fault it must be
// refused for, so that a refusal for some other, accidental reason fails.

#include "hive/check.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "hive/hive.h"
#include "tests/hive/image_helpers.h"
#include "tests/support/raw_hive.h"
#include "tests/support/split_mix.h"

namespace hive_test {
namespace {

using hive::CheckHiveImage;
using hive::Fault;
using hive::FaultName;

// The dump libhivex should give for the small hive: the root, path "", holds the three values
// Dword, Text and Big. Under it are a key with no values and a key whose one value has a non-ASCII
// name. Names are written as UTF-8 bytes.
HiveDump SmallHiveDump() {
  return {{"",
           {{"Dword", kRegDword, Dword(kSmallDword)},
            {"Text", kRegSz, SmallText()},
            {"Big", kRegBinary, SmallBig()}}},
          {"Caf\xC3\xA9", {}},
          {"Vendor \xCE\xA9", {{"Name \xCE\xA9", kRegBinary, SmallWideData()}}}};
}

// The small hive is built by hand, so it must pass both tests: the check accepts it, and libhivex
// reads back exactly SmallHiveDump from it.
TEST(HiveCheck, SmallHiveIsARealHive) {
  const SmallHive h = MakeSmallHive();
  const hive::CheckResult result = CheckHiveImage(h.image);
  EXPECT_TRUE(result.ok()) << FaultName(result.fault) << " at " << result.where;
  const TempFolder folder;
  EXPECT_TRUE(SameDump(DumpThroughLibhivex(h.image, folder), SmallHiveDump()));
}

// Each shape is a fill function run on a HiveBuilder. Every hive built through libhivex this way
// must pass the check with no fault.
TEST(HiveCheck, AcceptsHivesLibhivexBuilds) {
  const std::vector<std::pair<const char*, std::function<void(HiveBuilder&)>>> shapes = {
      {"only the root", [](HiveBuilder&) {}},
      {"values of every storage",
       [](HiveBuilder& b) {
         // The sizes sit on both sides of the 4-byte and 16,344-byte limits. The edit tests use
         // those limits for inline data and for cutting data into segments, so one key gets values
         // in inline storage, one-cell storage and segmented storage.
         for (const std::size_t size : {0u, 1u, 4u, 5u, 100u, 16344u, 16345u, 40000u}) {
           b.PutValue("Sizes", "v" + std::to_string(size), kRegBinary, Bytes(size, 0xA5));
         }
       }},
      {"names in Latin-1 and UTF-16",
       [](HiveBuilder& b) {
         // The literal is split after "\x9F" so that the next "e" is not read as a further hex
         // digit of that escape.
         b.PutDword("Caf\xC3\xA9",
                    "Gr\xC3\xB6\xC3\x9F"
                    "e",
                    1);
         b.PutString("\xCE\xA9mega", "\xCE\xA9", "text");
       }},
      {"a key with 600 subkeys",
       [](HiveBuilder& b) {
         // The one key "Many" ends up with 600 subkeys.
         for (int i = 0; i < 600; ++i) b.AddKey("Many\\Key" + std::to_string(i));
       }},
      {"deep and wide",
       [](HiveBuilder& b) {
         std::string path = "A";
         // The path grows one level per step, cycling through the names K0, K1 and K2: "A", then
         // "A\K0", then "A\K0\K1", and so on. That gives 40 nested keys, each holding its own
         // Depth value.
         for (int i = 0; i < 40; ++i) {
           b.PutDword(path, "Depth", static_cast<std::uint32_t>(i));
           path += "\\K" + std::to_string(i % 3);
         }
       }},
  };
  // Each shape gets a fresh folder and hive, and SCOPED_TRACE names the shape that failed.
  for (const auto& [name, fill] : shapes) {
    SCOPED_TRACE(name);
    const TempFolder folder;
    const BuiltHive built = BuildHive(folder, fill);
    const hive::CheckResult result = CheckHiveImage(built.image);
    EXPECT_TRUE(result.ok()) << FaultName(result.fault) << " at " << result.where;
  }
}

// A case pairs a damage with the one fault it must be refused for.
struct Case {
  const char* name;
  std::function<void(SmallHive&)> change;
  // If a case leaves the fault at kNone, it expects the damaged hive to be accepted.
  Fault fault = Fault::kNone;
};

// Every case starts from a new small hive, so one case's changes never reach the next.
void RunCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SmallHive h = MakeSmallHive();
    c.change(h);
    const hive::CheckResult result = CheckHiveImage(h.image);
    // Fault names are compared rather than enum values, so a mismatch prints both names. A hive
    // refused for some other fault fails here too.
    EXPECT_STREQ(FaultName(result.fault), FaultName(c.fault)) << "at " << result.where;
    // The loader must agree with the check: Load returns a hive only when the case expects no
    // fault.
    EXPECT_EQ(hive::Hive::Load(h.image) != nullptr, c.fault == Fault::kNone);
  }
}

// Writes a 32-bit field at a file offset, that is, in the base block.
void PutBase(SmallHive& h, std::uint32_t at, std::uint32_t v) {
  Put32(&h.image, at, v);
}
// Writes a 32-bit field at an offset into the hive bins data. Cell references and record fields
// are counted from there, not from the start of the file.
void Put(SmallHive& h, std::uint32_t cell_field, std::uint32_t v) {
  BinsPut32(&h.image, cell_field, v);
}
// Where element `i` of a value list or segment list is.
std::uint32_t Element(std::uint32_t list, std::uint32_t i) {
  // The element area begins 4 bytes in, past the cell's size field, and each element is 4 bytes.
  // Element 1 of a list at 0x1000 is therefore at 0x1008.
  return list + 4 + 4 * i;
}
// Reads the base block's field giving the length of the hive bins data.
std::uint32_t BinsSize(const SmallHive& h) {
  return Get32(h.image, raw::kBinsSize);
}

// None of these cases names a fault, so each must pass the check and load.
TEST(HiveCheck, AcceptsWhatTheFormatAllows) {
  RunCases({
      {"trailing bytes after the bins",
       [](SmallHive& h) { h.image.resize(h.image.size() + 5000, 0xEE); }},
      {"a key with no values keeping its value list",
       [](SmallHive& h) { Put(h, h.root + raw::kKeyValueCount, 0); }},
      {"fewer values than the list has room for",
       [](SmallHive& h) { Put(h, h.root + raw::kKeyValueCount, 2); }},
      {"a value without data, its data field not a reference",
       [](SmallHive& h) {
         // With a data size of zero the data field is never followed, so even a value that points
         // at no cell is accepted.
         Put(h, h.text + raw::kValueDataSize, 0);
         Put(h, h.text + raw::kValueData, 0x12345);
       }},
      {"inline data of no bytes",
       [](SmallHive& h) { Put(h, h.dword + raw::kValueDataSize, 0x80000000); }},
      {"a value stored in a cell larger than a segment",
       [](SmallHive& h) {
         // Minor version 3 hives and libhivex store any size in one cell.
         Put(h, h.big + raw::kValueDataSize, 16352 - 4);
         // segment0 is a whole segment's cell of 16,352 bytes. Its 16,348 bytes of data fill the
         // cell exactly and exceed 16,344, the most one segment holds, yet they sit in a single
         // cell.
         Put(h, h.big + raw::kValueData, h.segment0);
       }},
      {"a minor version 3 hive without big data",
       [](SmallHive& h) {
         // Minor version 3 cannot hold big data. A count of 2 drops Big, the third entry of the
         // root's value list, so the hive is accepted.
         PutBase(h, raw::kMinorVersion, 3);
         Put(h, h.root + raw::kKeyValueCount, 2);
       }},
      {"volatile subkey fields holding anything",
       [](SmallHive& h) {
         // The volatile subkey count and reference are never checked, so values that reach no cell
         // pass.
         Put(h, h.root + raw::kKeyVolatileSubkeyCount, 77);
         Put(h, h.root + raw::kKeyVolatileSubkeys, 0x4321);
       }},
      {"a class length without a class name",
       [](SmallHive& h) { BinsPut16(&h.image, h.wide + raw::kKeyClassLength, 0x40); }},
      {"a security cell counting more keys than reference it",
       [](SmallHive& h) { Put(h, h.security + raw::kSecurityReferences, 1000); }},
      {"minor version 6", [](SmallHive& h) { PutBase(h, raw::kMinorVersion, 6); }},
  });
}

// The size cases cover three problems: bins data that is not a whole number of pages, bins data
// reaching past the file, and a size near 4 GiB that would overflow when added to the base block's
// offset.
TEST(HiveCheck, RefusesDamagedBaseBlock) {
  RunCases({
      {"signature", [](SmallHive& h) { h.image[0] = 'R'; }, Fault::kBaseBlock},
      {"major version 2", [](SmallHive& h) { PutBase(h, raw::kMajorVersion, 2); },
       Fault::kBaseBlock},
      {"minor version 2", [](SmallHive& h) { PutBase(h, raw::kMinorVersion, 2); },
       Fault::kBaseBlock},
      {"minor version 7", [](SmallHive& h) { PutBase(h, raw::kMinorVersion, 7); },
       Fault::kBaseBlock},
      {"a log's file type", [](SmallHive& h) { PutBase(h, raw::kFileType, 1); }, Fault::kBaseBlock},
      {"file format 0", [](SmallHive& h) { PutBase(h, raw::kFileFormat, 0); }, Fault::kBaseBlock},
      {"no hive bins data", [](SmallHive& h) { PutBase(h, raw::kBinsSize, 0); }, Fault::kBaseBlock},
      {"bins data size not whole pages",
       [](SmallHive& h) { PutBase(h, raw::kBinsSize, BinsSize(h) - 8); }, Fault::kBaseBlock},
      {"bins data size past the file",
       [](SmallHive& h) { PutBase(h, raw::kBinsSize, BinsSize(h) + 4096); }, Fault::kBaseBlock},
      {"bins data size of 4 GiB - 4096",
       [](SmallHive& h) { PutBase(h, raw::kBinsSize, 0xFFFFF000); }, Fault::kBaseBlock},
      {"truncated by one byte", [](SmallHive& h) { h.image.pop_back(); }, Fault::kBaseBlock},
      {"truncated inside the base block", [](SmallHive& h) { h.image.resize(100); },
       Fault::kBaseBlock},
      {"empty file", [](SmallHive& h) { h.image.clear(); }, Fault::kBaseBlock},
  });
}

// Bin and cell damage must be refused as kBin or kCell, not as a fault in the records found later.
TEST(HiveCheck, RefusesDamagedBinsAndCells) {
  RunCases({
      {"bin signature", [](SmallHive& h) { h.image[raw::kBaseBlock + h.last_bin] = 'H'; },
       Fault::kBin},
      {"bin offset field", [](SmallHive& h) { Put(h, h.last_bin + raw::kBinOffset, 0); },
       Fault::kBin},
      {"bin size not whole pages",
       [](SmallHive& h) { Put(h, h.last_bin + raw::kBinSize, 4096 + 8); }, Fault::kBin},
      {"bin size zero", [](SmallHive& h) { Put(h, raw::kBinSize, 0); }, Fault::kBin},
      {"bin past the bins data", [](SmallHive& h) { Put(h, h.last_bin + raw::kBinSize, 8192); },
       Fault::kBin},
      {"bins data size cutting a bin",
       [](SmallHive& h) { PutBase(h, raw::kBinsSize, h.first_bin_end + 4096); }, Fault::kBin},
      {"bins data size past the last bin",
       [](SmallHive& h) {
         // The file gets another page and the size field claims it. Because the file covers that
         // page, the base block passes, and the page's lack of a bin header is what gets refused.
         h.image.resize(h.image.size() + 4096);
         PutBase(h, raw::kBinsSize, BinsSize(h) + 4096);
       },
       Fault::kBin},
      {"cell size not a multiple of 8", [](SmallHive& h) { Put(h, h.free_cell, 60); },
       Fault::kCell},
      {"cell size zero", [](SmallHive& h) { Put(h, h.free_cell, 0); }, Fault::kCell},
      {"cell size 4", [](SmallHive& h) { Put(h, h.free_cell, 4); }, Fault::kCell},
      {"cell size of the most negative number",
       [](SmallHive& h) { Put(h, h.free_cell, 0x80000000); }, Fault::kCell},
      {"cell crossing the end of its bin",
       [](SmallHive& h) { Put(h, h.free_cell, h.first_bin_end - h.free_cell + 8); }, Fault::kCell},
      {"allocated cell crossing the end of its bin",
       [](SmallHive& h) { Put(h, h.segment0, 0u - 16384); }, Fault::kCell},
  });
}

// Each reference here points to no cell start inside an allocated cell: it points into a bin
// header, into the middle of a cell, into a free cell, or past the bins.
TEST(HiveCheck, RefusesReferencesToNoCell) {
  RunCases({
      {"root is no cell", [](SmallHive& h) { PutBase(h, raw::kRootCell, kNone); },
       Fault::kDangling},
      {"root in a bin header", [](SmallHive& h) { PutBase(h, raw::kRootCell, 0); },
       Fault::kDangling},
      {"value in the middle of a cell",
       [](SmallHive& h) { Put(h, Element(h.values, 1), h.text + 8); }, Fault::kDangling},
      {"unaligned value", [](SmallHive& h) { Put(h, Element(h.values, 1), h.text + 4); },
       Fault::kDangling},
      {"data in a free cell", [](SmallHive& h) { Put(h, h.text + raw::kValueData, h.free_cell); },
       Fault::kDangling},
      {"data past the bins",
       [](SmallHive& h) { Put(h, h.text + raw::kValueData, BinsSize(h) + 4096); },
       Fault::kDangling},
      {"data past 2 GiB", [](SmallHive& h) { Put(h, h.text + raw::kValueData, 0x80000020); },
       Fault::kDangling},
      {"key without security", [](SmallHive& h) { Put(h, h.child + raw::kKeySecurity, kNone); },
       Fault::kDangling},
      {"segment is no cell", [](SmallHive& h) { Put(h, Element(h.segment_list, 1), kNone); },
       Fault::kDangling},
      {"subkey in the middle of a key",
       [](SmallHive& h) { Put(h, h.hash_leaf + raw::kListElements, h.wide + 16); },
       Fault::kDangling},
  });
}

// Every reference here points at a real cell that holds the wrong kind of record, so only the
// record kind can be at fault.
TEST(HiveCheck, RefusesRecordsOfTheWrongKind) {
  // h.spare is the cell each bad reference is aimed at.
  const auto junk = [](SmallHive& h) { return h.spare; };
  RunCases({
      {"root is no key", [](SmallHive& h) { PutBase(h, raw::kRootCell, h.spare); }, Fault::kKind},
      {"key signature",
       [](SmallHive& h) { h.image[raw::kBaseBlock + h.child + raw::kSignature + 1] = 'K'; },
       Fault::kKind},
      {"value list names a non-value",
       [junk](SmallHive& h) { Put(h, Element(h.values, 1), junk(h)); }, Fault::kKind},
      {"security is no security record",
       [junk](SmallHive& h) { Put(h, h.wide + raw::kKeySecurity, junk(h)); }, Fault::kKind},
      {"subkey list of no known kind",
       [junk](SmallHive& h) {
         // The count is zeroed so that no count mismatch is raised. Even so, the check still reads
         // the listed cell and refuses it by its kind.
         Put(h, h.child + raw::kKeySubkeys, junk(h));
         Put(h, h.child + raw::kKeySubkeyCount, 0);
       },
       Fault::kKind},
      {"index root under an index root",
       [](SmallHive& h) { BinsPut16(&h.image, h.fast_leaf + raw::kSignature, 0x6972 /* "ri" */); },
       Fault::kKind},
      {"leaf names a non-key",
       [junk](SmallHive& h) { Put(h, h.fast_leaf + raw::kListElements, junk(h)); }, Fault::kKind},
      {"value with a key's signature",
       [](SmallHive& h) { BinsPut16(&h.image, h.text + raw::kSignature, 0x6B6E /* "nk" */); },
       Fault::kKind},
  });
}

// Each cell may be reached by one reference only. Whether the second path is shared, looped or
// repeated in one list, it must be refused as a cross-link.
TEST(HiveCheck, RefusesCellsReferencedTwice) {
  RunCases({
      {"value record shared by two keys",
       [](SmallHive& h) { Put(h, Element(h.wide_values, 0), h.dword); }, Fault::kCrossLink},
      {"value list shared by two keys",
       [](SmallHive& h) {
         // The wide key takes the root's value list with the root's count of 3. The counts fit, so
         // the only fault is that one list is reached twice.
         Put(h, h.wide + raw::kKeyValues, h.values);
         Put(h, h.wide + raw::kKeyValueCount, 3);
       },
       Fault::kCrossLink},
      {"data cell shared by two keys",
       [](SmallHive& h) { Put(h, h.wide_value + raw::kValueData, h.text_data); },
       Fault::kCrossLink},
      {"value data in a key record",
       [](SmallHive& h) { Put(h, h.text + raw::kValueData, h.child); }, Fault::kCrossLink},
      {"value data in a subkey list",
       [](SmallHive& h) { Put(h, h.text + raw::kValueData, h.subkeys); }, Fault::kCrossLink},
      {"value data in a security record",
       [](SmallHive& h) { Put(h, h.text + raw::kValueData, h.security); }, Fault::kCrossLink},
      {"value list naming one record twice",
       [](SmallHive& h) { Put(h, Element(h.values, 1), h.dword); }, Fault::kCrossLink},
      {"two values sharing one data cell",
       [](SmallHive& h) {
         // At 12 bytes Big's data is a single cell. Pointing it at Text's data cell makes two
         // values share that cell.
         Put(h, h.big + raw::kValueDataSize, 12);
         Put(h, h.big + raw::kValueData, h.text_data);
       },
       Fault::kCrossLink},
      {"value data in its own record",
       [](SmallHive& h) { Put(h, h.text + raw::kValueData, h.text); }, Fault::kCrossLink},
      {"big data segment used twice",
       [](SmallHive& h) {
         // A size of 2 × 16,344 needs exactly the two listed segments, so the count passes. The
         // only fault left is that both entries name the same segment.
         Put(h, Element(h.segment_list, 1), h.segment0);
         Put(h, h.big + raw::kValueDataSize, 2 * 16344);
       },
       Fault::kCrossLink},
      {"key listed in two leaves",
       [](SmallHive& h) { Put(h, h.hash_leaf + raw::kListElements, h.child); }, Fault::kCrossLink},
      {"leaf shared by two keys",
       [](SmallHive& h) {
         Put(h, h.child + raw::kKeySubkeys, h.hash_leaf);
         Put(h, h.child + raw::kKeySubkeyCount, 1);
       },
       Fault::kCrossLink},
      {"subkey loop back to the root",
       [](SmallHive& h) {
         // This writes an "li" list naming the root over spare's body, after its size field, and
         // hangs it under the child. The walk then reaches the root a second time.
         const Bytes leaf = SubkeyList("li", {h.root});
         std::copy(leaf.begin(), leaf.end(),
                   h.image.begin() + raw::kBaseBlock + h.spare + raw::kSignature);
         Put(h, h.child + raw::kKeySubkeys, h.spare);
         Put(h, h.child + raw::kKeySubkeyCount, 1);
       },
       Fault::kCrossLink},
      {"security record used as a value list",
       [](SmallHive& h) {
         // A count of zero still makes the security record the key's value list, so that cell is
         // now referenced twice.
         Put(h, h.child + raw::kKeyValues, h.security);
         Put(h, h.child + raw::kKeyValueCount, 0);
       },
       Fault::kCrossLink},
      {"class name in a value record",
       [](SmallHive& h) { Put(h, h.child + raw::kKeyClassName, h.wide_value); }, Fault::kCrossLink},
  });
}

// Each case breaks a count, a number set against the list, the cell or the data it describes, so
// that the refusal comes from the count itself.
TEST(HiveCheck, RefusesCountsThatDisagree) {
  RunCases({
      {"one subkey more than listed",
       [](SmallHive& h) { Put(h, h.root + raw::kKeySubkeyCount, 3); }, Fault::kCount},
      {"one subkey fewer than listed",
       [](SmallHive& h) { Put(h, h.root + raw::kKeySubkeyCount, 1); }, Fault::kCount},
      {"subkeys counted without a list",
       [](SmallHive& h) { Put(h, h.child + raw::kKeySubkeyCount, 1); }, Fault::kCount},
      {"huge subkey count", [](SmallHive& h) { Put(h, h.root + raw::kKeySubkeyCount, 0xFFFFFFFF); },
       Fault::kCount},
      {"values past the value list's cell",
       [](SmallHive& h) { Put(h, h.root + raw::kKeyValueCount, 4); }, Fault::kCount},
      {"huge value count", [](SmallHive& h) { Put(h, h.root + raw::kKeyValueCount, 0x40000000); },
       Fault::kCount},
      {"values counted without a list",
       [](SmallHive& h) { Put(h, h.child + raw::kKeyValueCount, 1); }, Fault::kCount},
      {"leaf count past its cell",
       [](SmallHive& h) { BinsPut16(&h.image, h.fast_leaf + raw::kListCount, 9); }, Fault::kCount},
      {"index root count past its cell",
       [](SmallHive& h) { BinsPut16(&h.image, h.subkeys + raw::kListCount, 0xFFFF); },
       Fault::kCount},
      {"one big data segment too many",
       [](SmallHive& h) { BinsPut16(&h.image, h.big_record + raw::kListCount, 3); }, Fault::kCount},
      {"one big data segment too few",
       [](SmallHive& h) { BinsPut16(&h.image, h.big_record + raw::kListCount, 1); }, Fault::kCount},
      {"big data size needing more segments",
       [](SmallHive& h) { Put(h, h.big + raw::kValueDataSize, 3 * 16344); }, Fault::kCount},
      {"security shared by more keys than it counts",
       [](SmallHive& h) { Put(h, h.security + raw::kSecurityReferences, 2); }, Fault::kCount},
      {"security counting no keys",
       [](SmallHive& h) { Put(h, h.security + raw::kSecurityReferences, 0); }, Fault::kCount},
  });
}

// Each length or size here reaches past the cell holding it. Names are refused as kName, data as
// kData, and the other fields as kTooSmall.
TEST(HiveCheck, RefusesSizesPastTheirCells) {
  RunCases({
      {"key name past its cell",
       [](SmallHive& h) { BinsPut16(&h.image, h.child + raw::kKeyNameLength, 13); }, Fault::kName},
      {"value name past its cell",
       [](SmallHive& h) { BinsPut16(&h.image, h.text + raw::kValueNameLength, 9); }, Fault::kName},
      {"class name past its cell",
       [](SmallHive& h) { BinsPut16(&h.image, h.child + raw::kKeyClassLength, 19 + 8); },
       Fault::kTooSmall},
      {"inline data of 5 bytes",
       [](SmallHive& h) { Put(h, h.dword + raw::kValueDataSize, 0x80000005); }, Fault::kData},
      {"inline data size with every bit set",
       [](SmallHive& h) { Put(h, h.dword + raw::kValueDataSize, 0xFFFFFFFF); }, Fault::kData},
      {"data larger than its cell, not big data",
       [](SmallHive& h) { Put(h, h.text + raw::kValueDataSize, 13 + 4); }, Fault::kData},
      {"huge data size", [](SmallHive& h) { Put(h, h.text + raw::kValueDataSize, 0x7FFFFFFF); },
       Fault::kData},
      {"big data in a minor version 3 hive",
       [](SmallHive& h) { PutBase(h, raw::kMinorVersion, 3); }, Fault::kData},
      {"big data signature",
       [](SmallHive& h) { h.image[raw::kBaseBlock + h.big_record + 4] = 'D'; }, Fault::kData},
      {"last segment smaller than its part",
       [](SmallHive& h) { Put(h, h.big + raw::kValueDataSize, 16344 + 3664 - 4 + 1); },
       Fault::kTooSmall},
      {"security descriptor past its cell",
       [](SmallHive& h) { Put(h, h.security + raw::kSecurityDescriptorSize, 25); },
       Fault::kTooSmall},
      {"value record too small for its fields",
       [](SmallHive& h) {
         // The tiny cell is relabelled with a value signature and put into the root's value list.
         // It is then read as a value record too short for a value's fields.
         BinsPut16(&h.image, h.tiny + raw::kSignature, 0x6B76);  // "vk"
         Put(h, Element(h.values, 1), h.tiny);
       },
       Fault::kTooSmall},
  });
}

// Cut anywhere, the hive is refused (nothing past the cut may be read).
TEST(HiveCheck, RefusesEveryTruncation) {
  const SmallHive h = MakeSmallHive();
  // A step of 509 is neither a multiple of 8 nor of a page, so the cuts land at many offsets
  // inside headers, records and data. Every one must be refused.
  for (std::size_t size = 0; size < h.image.size(); size += 509) {
    // Copies only the first `size` bytes, so nothing past the cut exists in the image being
    // checked.
    const Bytes cut(h.image.begin(), h.image.begin() + static_cast<std::ptrdiff_t>(size));
    EXPECT_FALSE(CheckHiveImage(cut).ok()) << "cut at " << size;
  }
}

// Nesting as deep as the hive has room for: the check keeps its own stack.
TEST(HiveCheck, DeepNestingNeedsNoRecursion) {
  // The hive is 100,000 keys deep. Checking it by recursion would need a call frame per level.
  const Bytes deep = DeepHive(100000);
  const hive::CheckResult result = CheckHiveImage(deep);
  EXPECT_TRUE(result.ok()) << FaultName(result.fault) << " at " << result.where;
  // With the flag set, the deep hive is refused as a cross-link, both at full depth and at one
  // level.
  EXPECT_EQ(CheckHiveImage(DeepHive(100000, true)).fault, Fault::kCrossLink);
  EXPECT_EQ(CheckHiveImage(DeepHive(1, true)).fault, Fault::kCrossLink);
}

// Random damage to the small hive: never a read outside the image (the
// sanitizer build watches), and whatever the check lets through can be
// read whole, changed, and checked again.
TEST(HiveCheck, RandomDamageIsRefusedOrHarmless) {
  const SmallHive h = MakeSmallHive();
  // Where the records are: the first bin, and the last bin from the
  // segment list on; the rest is big data's bytes.
  const std::uint32_t records_end = h.first_bin_end;
  // The segment list lies in the last bin, and records follow it. Everything between the first
  // bin's end and the segment list is big data's bytes.
  const std::uint32_t tail = h.segment_list;
  // The small hive's image ends where its bins end, so this length equals the bins size.
  const auto bins_size = static_cast<std::uint32_t>(h.image.size() - raw::kBaseBlock);
  // A fixed seed repeats the same damage on every run, so a failure can be reproduced.
  test_support::SplitMix random(20240611);
  int accepted = 0;
  constexpr int kRuns = 5000;
  for (int run = 0; run < kRuns; ++run) {
    Bytes image = h.image;
    // Each run damages between 1 and 3 bytes.
    const std::uint32_t flips = 1 + random.Below(3);
    for (std::uint32_t i = 0; i < flips; ++i) {
      // One damage in twenty stays at this spot among the first 64 bytes of the base block.
      std::size_t at = random.Below(64);  // now and then the base block
      if (random.Percent(95)) {
        // The other damages fall half in the first bin's records and half between the segment list
        // and the end of the bins.
        at = raw::kBaseBlock + (random.Percent(50) ? random.Below(records_end)
                                                   : tail + random.Below(bins_size - tail));
      }
      // Half the time the byte is replaced by a random value, and half the time only its top bit
      // is flipped.
      image[at] = static_cast<std::uint8_t>(random.Percent(50) ? random.Next() : image[at] ^ 0x80);
    }
    std::unique_ptr<hive::Hive> loaded = hive::Hive::Load(image);
    // The loader and the check must agree on every damaged image.
    EXPECT_EQ(CheckHiveImage(image).ok(), loaded != nullptr) << "run " << run;
    if (loaded == nullptr) continue;
    ++accepted;
    // Whatever gets through must still be readable whole, give a non-empty dump, and accept a new
    // value on its root.
    ASSERT_FALSE(DumpImage(*loaded).empty());
    ASSERT_TRUE(
        loaded->SetValue(loaded->Root(), hive::kNoCell, u"UvcFlags", kRegDword, Dword(16), 1));
    // After the edit the hive must pass the check again, so accepted damage never leads an edit to
    // write a broken hive.
    const hive::CheckResult again = CheckHiveImage(loaded->Bytes());
    EXPECT_TRUE(again.ok()) << "run " << run << ": " << FaultName(again.fault);
  }
  // Flips in free space, names, times and data leave a valid hive: both
  // outcomes are exercised.
  EXPECT_GT(accepted, kRuns / 10);
  // The bounds make sure the damage is neither almost always fatal nor almost always harmless.
  EXPECT_LT(accepted, kRuns * 9 / 10);
}

}  // namespace
}  // namespace hive_test
