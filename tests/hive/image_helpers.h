#pragma once

// What the hive image tests share: the tree as the engine reads it, in the
// form libhivex's dump has (so the two readers can be compared), lookups by
// name as a caller of the engine makes them, and the round trip of an
// image through a file and libhivex.

#include <gtest/gtest.h>

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "hive/hive.h"
#include "tests/offline/support/empty_hive.h"
#include "tests/offline/support/hive_builder.h"
#include "tests/offline/support/temp_folder.h"

namespace hive_test {

using ByteView = std::span<const std::uint8_t>;  // a Bytes, or a hive's own bytes

std::string Utf8(std::u16string_view text);
std::u16string Utf16Name(std::string_view utf8);

// Every key and value read through the engine, depth first in the hive's
// order, names in UTF-8: the same shape as DumpHive's.
HiveDump DumpImage(const hive::Hive& hive);

// Names compared ignoring ASCII case, as PutDumpedValue matches them;
// kNoCell when missing. `path` as in HiveDump, "" for the root.
hive::Cell FindKey(const hive::Hive& hive, std::string_view path);
hive::Cell FindValue(const hive::Hive& hive, hive::Cell key, std::string_view name);

// Success when both dumps are equal; else the first lines that differ,
// long data cut short, with the line number.
testing::AssertionResult SameDump(const HiveDump& actual, const HiveDump& expected);

// Writes `image` to a file in `folder` and reads it back through libhivex.
HiveDump DumpThroughLibhivex(ByteView image, const TempFolder& folder);

// A hive built through libhivex by `fill`, saved in `folder`, and loaded
// into the engine; `image` is the file as libhivex wrote it.
struct BuiltHive {
  Bytes image;
  std::unique_ptr<hive::Hive> hive;
};
template <typename Fill>
BuiltHive BuildHive(const TempFolder& folder, Fill fill) {
  const std::string path = folder.path() + "/built";
  {
    HiveBuilder builder(path);
    fill(builder);
    builder.Save();
  }
  BuiltHive built{ReadFileBytes(path), nullptr};
  built.hive = hive::Hive::Load(built.image);
  return built;
}

// The cell's data size and whether it is allocated, from its raw size field.
std::int32_t RawCellSize(ByteView image, hive::Cell cell);

}  // namespace hive_test
