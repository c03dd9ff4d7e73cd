// A hive image in memory: read whole from its file, copied, or the file
// mapped (changes staying out of the file), grown in place into the room
// behind it, the new bytes zero, and never moved.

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

// Three whole pages and a part: the end falls inside a page.
Bytes Content() {
  Bytes bytes(3 * 4096 + 100);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return bytes;
}

TEST(ImageTest, ReadOrCopiedItGrowsInPlaceWithZeros) {
  hive_test::TempFolder folder;
  const std::string path = folder.path() + "/file";
  const Bytes content = Content();
  hive_test::WriteFileBytes(path, content);
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::optional<hive::Image> read = hive::Image::Read(fd, content.size());
  // More than the file holds cannot be read.
  EXPECT_FALSE(hive::Image::Read(fd, content.size() + 1).has_value());
  std::optional<hive::Image> mapped = hive::Image::Map(fd, content.size());
  close(fd);  // a mapping outlives its descriptor
  std::optional<hive::Image> copied = hive::Image::Copy(content);
  ASSERT_TRUE(read.has_value());
  ASSERT_TRUE(mapped.has_value());
  EXPECT_TRUE(mapped->mapped());
  EXPECT_FALSE(read->mapped());

  for (hive::Image* image : {&*read, &*mapped, &*copied}) {
    SCOPED_TRACE(image == &*read ? "read" : image == &*mapped ? "mapped" : "copied");
    ASSERT_EQ(Bytes(image->bytes().begin(), image->bytes().end()), content);
    const std::uint8_t* before = image->data();
    const std::size_t grown = content.size() + 5 * 4096 + 8;
    image->Reserve(grown);
    image->Grow(grown);
    EXPECT_EQ(image->data(), before);
    ASSERT_EQ(image->size(), grown);
    EXPECT_TRUE(std::equal(content.begin(), content.end(), image->data()));
    const auto tail = image->bytes().subspan(content.size());
    EXPECT_TRUE(std::all_of(tail.begin(), tail.end(), [](std::uint8_t b) { return b == 0; }));
    // Never past the largest hive.
    const std::size_t largest = hive::kBaseBlockSize + std::size_t{0x80000000} + hive::kPageSize;
    EXPECT_THROW(image->Reserve(largest + 4096 * 4096), std::bad_alloc);
    EXPECT_EQ(image->data(), before);
    image->data()[10] ^= 0xFF;
  }
  EXPECT_EQ(hive_test::ReadFileBytes(path), content) << "a change reached the file";
}

}  // namespace
