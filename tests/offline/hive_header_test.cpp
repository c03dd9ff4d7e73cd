// The base-block checks that come before libhivex sees a file: some of what
// they refuse, libhivex would open.

#include "platform/registry/hive_header.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "tests/offline/support/empty_hive.h"

namespace {

using registry::HiveHeaderCheck;
using Bytes = std::vector<std::uint8_t>;

// Each case starts from its own empty hive image, applies one damage, and expects
// CheckHiveHeader's verdict for the whole buffer. The case name goes with any mismatch so the
// failing row is plain.
TEST(HiveHeader, EachDamageHasItsVerdict) {
  struct Case {
    const char* name;
    std::function<void(Bytes&)> damage;
    HiveHeaderCheck expected;
  };
  // Reseals the base block after the change so its checksum is valid again. A case built this way
  // reaches the check it aims at instead of stopping at BadChecksum.
  auto sealed = [](std::function<void(Bytes&)> change) {
    return [change](Bytes& b) {
      change(b);
      hive_test::SealBaseBlock(&b);
    };
  };
  // Growing the file by a page stays Clean while shrinking it by a page is Truncated: the file may
  // run past its bins but never fall short of them.
  const std::vector<Case> cases = {
      {"clean", [](Bytes&) {}, HiveHeaderCheck::Clean},
      {"larger file than its bins", [](Bytes& b) { b.resize(b.size() + 4096); },
       HiveHeaderCheck::Clean},
      {"short", [](Bytes& b) { b.resize(4095); }, HiveHeaderCheck::TooShort},
      {"signature", sealed([](Bytes& b) { b[3] = 'g'; }), HiveHeaderCheck::NotAHive},
      {"major version", sealed([](Bytes& b) { b[0x14] = 2; }), HiveHeaderCheck::NotAHive},
      {"log file", sealed([](Bytes& b) { b[0x1C] = 2; }), HiveHeaderCheck::NotAHive},
      {"format", sealed([](Bytes& b) { b[0x20] = 2; }), HiveHeaderCheck::NotAHive},
      {"checksum", [](Bytes& b) { b[0x1FC] ^= 0x80; }, HiveHeaderCheck::BadChecksum},
      {"a byte before the checksum", [](Bytes& b) { b[0x1F8] ^= 1; }, HiveHeaderCheck::BadChecksum},
      {"dirty", sealed([](Bytes& b) { b[hive_test::kPrimarySequenceOffset] += 1; }),
       HiveHeaderCheck::Dirty},
      {"bins beyond the end", [](Bytes& b) { b.resize(b.size() - 4096); },
       HiveHeaderCheck::Truncated},
      {"bins not whole pages", sealed([](Bytes& b) { b[hive_test::kHiveBinsSizeOffset] = 1; }),
       HiveHeaderCheck::Truncated},
      {"root outside the bins", sealed([](Bytes& b) { b[0x26] = 1; }), HiveHeaderCheck::Truncated},
  };
  for (const Case& c : cases) {
    // A fresh image per case, so one case's damage never carries into the next.
    Bytes image = hive_test::EmptyHiveImage(7);
    c.damage(image);
    EXPECT_EQ(registry::CheckHiveHeader(image, image.size()), c.expected) << c.name;
  }
}

TEST(HiveHeader, ChecksumAvoidsTheReservedValues) {
  // Fields chosen so the XOR of the other dwords comes to 0, then to
  // 0xFFFFFFFF: the format stores 1 and 0xFFFFFFFE instead.
  for (const auto& [target, stored] :
       {std::pair<std::uint32_t, std::uint32_t>{0, 1}, {0xFFFFFFFF, 0xFFFFFFFE}}) {
    Bytes image = hive_test::EmptyHiveImage();
    image[0x1FC] = image[0x1FD] = image[0x1FE] = image[0x1FF] = 0;
    std::uint32_t sum = 0;
    // Running XOR of the little-endian dwords before the checksum field, from offset 0 up to and
    // including 0x1F8.
    for (std::size_t at = 0; at < 0x1FC; at += 4) {
      for (std::size_t byte = 0; byte < 4; ++byte) {
        sum ^= static_cast<std::uint32_t>(image[at + byte]) << (8 * byte);
      }
    }
    // XORing `fix` into the dword at 0x70 changes the total by `fix`, so the new XOR is sum ^ fix,
    // which is target. For example, a sum of 0x1234 with target 0 gives fix 0x1234.
    const std::uint32_t fix = sum ^ target;  // into a reserved dword, 0x70
    for (int i = 0; i < 4; ++i)
      image[0x70 + static_cast<std::size_t>(i)] ^= static_cast<std::uint8_t>(fix >> (8 * i));
    // Writes the substitute value, not the computed one; the check must still take the header as
    // Clean.
    for (int i = 0; i < 4; ++i)
      image[0x1FC + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(stored >> (8 * i));
    EXPECT_EQ(registry::CheckHiveHeader(image, image.size()), HiveHeaderCheck::Clean) << target;
  }
}

}  // namespace
