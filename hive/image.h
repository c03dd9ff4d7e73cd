#pragma once

// The bytes of a hive image (large_memory.h), with room behind them to grow
// into without ever moving: the largest hive there can be. Either the hive
// file mapped privately (no copy of it is made; its pages are copied one by
// one as they are changed) or a copy of it read into fresh memory.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "hive/large_memory.h"

namespace hive {

class Image {
 public:
  // The first `size` bytes of the file `fd`; nullopt when they cannot all
  // be read. Running out of memory, here and below, throws std::bad_alloc
  // (which ends a run).
  static std::optional<Image> Read(int fd, std::size_t size);
  static Image Copy(std::span<const std::uint8_t> bytes);
  // The first `size` bytes of the file `fd` mapped. A mapped file shows
  // whatever is written to it later: the caller must keep every writer
  // away for as long as the image lives. nullopt when the system will not
  // map it.
  static std::optional<Image> Map(int fd, std::size_t size);

  std::uint8_t* data() { return memory_.data(); }
  const std::uint8_t* data() const { return memory_.data(); }
  std::size_t size() const { return size_; }
  std::span<const std::uint8_t> bytes() const { return {memory_.data(), size_}; }
  bool mapped() const { return mapped_; }

  // Makes room for `size` bytes (at most the largest hive), so that
  // growing up to it can neither fail nor move the bytes.
  void Reserve(std::size_t size);
  // Grows to `size` bytes; the new ones are zero.
  void Grow(std::size_t size);

 private:
  static Image Sized(std::size_t size);

  LargeMemory memory_;
  std::size_t size_ = 0;
  bool mapped_ = false;
};

}  // namespace hive
