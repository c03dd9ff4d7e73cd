#pragma once

// The bytes of a hive image (large_memory.h): the hive file read into the
// run's own memory, taken in proportion to the hive, with a little room
// behind it to grow into. Nothing else can change these bytes once read,
// whatever happens to the file, and reading them can never fail.
//
// Growing past the room moves the bytes: whoever keeps a place in the image
// across a call to Reserve or Grow keeps an offset, not a pointer.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "hive/large_memory.h"

namespace hive {

class Image {
 public:
  // The first `size` bytes of the file `fd`; nullopt when they cannot all
  // be read (the file is shorter, or reading it fails). Running out of
  // memory, here and below, throws std::bad_alloc.
  static std::optional<Image> Read(int fd, std::size_t size);
  static Image Copy(std::span<const std::uint8_t> bytes);

  std::uint8_t* data() { return memory_.data(); }
  const std::uint8_t* data() const { return memory_.data(); }
  std::size_t size() const { return size_; }
  std::span<const std::uint8_t> bytes() const { return {memory_.data(), size_}; }
  // The memory taken for it: its size and the room behind it.
  std::size_t capacity() const { return memory_.capacity(); }

  // Makes room for `size` bytes (at most the largest hive), so that growing
  // up to it can neither fail nor move the bytes; making it may move them.
  void Reserve(std::size_t size);
  // Grows to `size` bytes; the new ones are zero.
  void Grow(std::size_t size);

 private:
  static Image Sized(std::size_t size);

  LargeMemory memory_;
  std::size_t size_ = 0;
};

}  // namespace hive
