// A hive image in memory: read whole from its file or copied, never tied to
// the file afterwards, taken in proportion to the hive, and grown (moved
// when it must) with the new bytes zero.

#include "hive/image.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "hive/format.h"
#include "tests/offline/support/empty_hive.h"
#include "tests/offline/support/temp_folder.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kMiB = std::size_t{1} << 20;

// `size` bytes that differ from their neighbours; the end falls inside a page.
Bytes Content(std::size_t size) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return bytes;
}

bool AllZero(std::span<const std::uint8_t> bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

TEST(ImageTest, ReadOrCopiedItHoldsTheBytesAndGrowsWithZeros) {
  hive_test::TempFolder folder;
  const std::string path = folder.path() + "/file";
  const Bytes content = Content(3 * 4096 + 100);
  hive_test::WriteFileBytes(path, content);
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::optional<hive::Image> read = hive::Image::Read(fd, content.size());
  // More than the file holds cannot be read.
  EXPECT_FALSE(hive::Image::Read(fd, content.size() + 1).has_value());
  close(fd);
  // The file changed or cut short afterwards changes nothing read.
  hive_test::WriteFileBytes(path, Bytes(10, 'x'));
  std::optional<hive::Image> copied = hive::Image::Copy(content);
  ASSERT_TRUE(read.has_value());

  for (hive::Image* image : {&*read, &*copied}) {
    SCOPED_TRACE(image == &*read ? "read" : "copied");
    ASSERT_EQ(Bytes(image->bytes().begin(), image->bytes().end()), content);
    // Within the room taken, growing moves nothing; past it, the bytes move
    // along. Either way the new bytes are zero.
    for (const std::size_t grown : {content.size() + 5 * 4096 + 8, std::size_t{40} * kMiB}) {
      SCOPED_TRACE(grown);
      const std::uint8_t* before = image->data();
      const bool within = grown <= image->capacity();
      image->Reserve(grown);
      const std::uint8_t* reserved = image->data();
      if (within) {
        EXPECT_EQ(reserved, before);
      }
      image->Grow(grown);
      EXPECT_EQ(image->data(), reserved) << "grown past what was reserved";
      ASSERT_EQ(image->size(), grown);
      EXPECT_TRUE(std::equal(content.begin(), content.end(), image->data()));
      EXPECT_TRUE(AllZero(image->bytes().subspan(content.size())));
    }
    // Never past the largest hive.
    const std::size_t largest = hive::kBaseBlockSize + std::size_t{0x80000000} + hive::kPageSize;
    EXPECT_THROW(image->Reserve(largest + 4096 * 4096), std::bad_alloc);
    image->data()[10] ^= 0xFF;
  }
  EXPECT_EQ(hive_test::ReadFileBytes(path), Bytes(10, 'x')) << "a change reached the file";
}

// Memory in proportion to the hive, in 2 MB pages, with a little room: not
// the largest hive there could be, which an address-space limit refuses.
TEST(ImageTest, TakesMemoryInProportionToTheHive) {
  for (const std::size_t size : {std::size_t{8192}, 3 * kMiB + 5, 37 * kMiB}) {
    SCOPED_TRACE(size);
    const hive::Image image = hive::Image::Copy(Content(size));
    const std::size_t pages = (size + 2 * kMiB - 1) / (2 * kMiB) * (2 * kMiB);
    EXPECT_GE(image.capacity(), size);
    EXPECT_LE(image.capacity(), pages + 2 * kMiB);
  }
}

}  // namespace
