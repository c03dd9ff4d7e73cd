// The installation's build number, read from its SOFTWARE hive along the
// path to it alone: found through each kind of subkey list, and nothing
// read past a reference that does not hold, however the hive is crafted.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "hive/log_choice.h"
#include "tests/support/raw_hive.h"

namespace {

using hive_test::Bytes;
using hive_test::KeyFields;
using hive_test::RawHive;
namespace raw = hive_test::raw;

constexpr std::uint32_t kRegSz = 1;

// A SOFTWARE hive with Microsoft\Windows NT\CurrentVersion holding
// CurrentBuildNumber = "7601", its subkey lists of kind `kind` (an index
// root holds one leaf each), and where its cells are.
struct Software {
  Bytes image;
  std::uint32_t root, root_list, current_version, values, value;
};

// With `repeats`, the root's index root lists first a leaf that names one
// other key `repeats` times, then the leaf that holds Microsoft.
Software MakeSoftware(std::string_view kind = "lf", std::uint32_t repeats = 0) {
  RawHive hive;
  Software s{};
  const std::uint32_t data = hive.Add(hive_test::Utf16Bytes(u"7601"));
  s.value = hive.Add(hive_test::ValueRecord(u"CurrentBuildNumber", kRegSz, 10, data));
  const std::uint32_t other = hive.Add(hive_test::ValueRecord(u"ProductName", kRegSz, 0, 0));
  s.values = hive.Add(hive_test::CellList({other, s.value}));
  s.current_version =
      hive.Add(hive_test::KeyRecord(u"CurrentVersion", {.value_count = 2, .values = s.values}));
  const auto list_of = [&](std::uint32_t key) {
    if (kind != "ri") return hive.Add(hive_test::SubkeyList(kind, {key}));
    return hive.Add(hive_test::SubkeyList("ri", {hive.Add(hive_test::SubkeyList("li", {key}))}));
  };
  std::uint32_t key = s.current_version;
  for (const char16_t* name : {u"wINDOWS nt", u"Microsoft"}) {
    key = hive.Add(hive_test::KeyRecord(name, {.subkey_count = 1, .subkeys = list_of(key)}));
  }
  s.root_list = list_of(key);
  if (repeats > 0) {
    const std::uint32_t decoy = hive.Add(hive_test::KeyRecord(u"Other", {}));
    const std::uint32_t repeated =
        hive.Add(hive_test::SubkeyList("li", std::vector<std::uint32_t>(repeats, decoy)));
    s.root_list = hive.Add(
        hive_test::SubkeyList("ri", {repeated, hive.Add(hive_test::SubkeyList("li", {key}))}));
  }
  s.root = hive.Add(hive_test::KeyRecord(u"ROOT", {.subkey_count = 1, .subkeys = s.root_list}));
  s.image = hive.Image(s.root);
  return s;
}

std::optional<std::uint32_t> BuildOf(const Bytes& image) {
  char path[] = "/tmp/installed_build_test.XXXXXX";
  const int fd = mkstemp(path);
  unlink(path);
  EXPECT_EQ(write(fd, image.data(), image.size()), static_cast<ssize_t>(image.size()));
  const std::optional<std::uint32_t> build = hive::InstalledBuild(fd);
  close(fd);
  return build;
}

TEST(InstalledBuild, IsFoundThroughEveryKindOfSubkeyList) {
  for (const char* kind : {"li", "lf", "lh", "ri"}) {
    SCOPED_TRACE(kind);
    EXPECT_EQ(BuildOf(MakeSoftware(kind).image), 7601u);
  }
}

// Each crafted reference or count ends the search without a build (or,
// where the value is still reachable, with it), never a read outside the
// hive bins data the base block names.
TEST(InstalledBuild, ACraftedReferenceEndsTheSearch) {
  struct Case {
    std::string name;
    std::function<void(const Software&, Bytes*)> craft;
    std::optional<std::uint32_t> build;
  };
  const std::uint32_t bins = hive_test::Get32(MakeSoftware().image, raw::kBinsSize);
  const std::vector<Case> cases = {
      {"root past the bins",
       [&](const Software&, Bytes* image) {
         hive_test::Put32(image, raw::kRootCell, bins);
         hive_test::Put32(image, 508, 0);  // the checksum is not judged
       },
       std::nullopt},
      {"subkey list past the bins",
       [&](const Software& s, Bytes* image) {
         hive_test::BinsPut32(image, s.root + raw::kKeySubkeys, 0xFFFFFFF8);
       },
       std::nullopt},
      {"subkey list not on a cell boundary",
       [](const Software& s, Bytes* image) {
         hive_test::BinsPut32(image, s.root + raw::kKeySubkeys, s.root_list + 2);
       },
       std::nullopt},
      {"a cell whose size runs past the bins",
       [&](const Software& s, Bytes* image) {
         hive_test::BinsPut32(image, s.root_list, 0u - (bins & ~7u));
       },
       std::nullopt},
      {"a subkey count far above the list's room",
       [](const Software& s, Bytes* image) {
         hive_test::BinsPut16(image, s.root_list + raw::kListCount, 0xFFFF);
       },
       7601},
      {"a value count far above the list's room",
       [](const Software& s, Bytes* image) {
         hive_test::BinsPut32(image, s.current_version + raw::kKeyValueCount, 0xFFFFFFFF);
       },
       7601},
      {"value data larger than its cell",
       [](const Software& s, Bytes* image) {
         hive_test::BinsPut32(image, s.value + raw::kValueDataSize, 0x7FFFFFF0);
       },
       std::nullopt},
      {"no hive", [](const Software&, Bytes* image) { (*image)[0] = 'x'; }, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Software s = MakeSoftware();
    Bytes image = s.image;
    c.craft(s, &image);
    EXPECT_EQ(BuildOf(image), c.build);
  }
}

// The cells read are counted: an index root whose first leaf lists one
// key over and over spends them all before the leaf that holds the path,
// where the same hive with fewer repeats is read to its build.
TEST(InstalledBuild, ALeafThatRepeatsOneKeySpendsTheSearch) {
  const struct {
    std::uint32_t repeats;
    std::optional<std::uint32_t> build;
  } cases[] = {{1000, 7601}, {65535, std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.repeats);
    EXPECT_EQ(BuildOf(MakeSoftware("ri", c.repeats).image), c.build);
  }
}

// An index root may hold leaves only; one that lists itself is not
// followed round.
TEST(InstalledBuild, AnIndexRootInsideAnIndexRootIsNotFollowed) {
  const Software s = MakeSoftware("ri");
  Bytes image = s.image;
  hive_test::BinsPut32(&image, s.root_list + raw::kListElements, s.root_list);
  EXPECT_EQ(BuildOf(image), std::nullopt);
}

}  // namespace
