#pragma once

// Memory for the hive image, read all over and in no order. Taken straight from the
// system as much as is asked for, no more, in 2 MB pages where it has them
// (one address-cache entry then covers what would take 512 of 4 KB). Fresh
// memory is zero, so nothing is filled twice. It grows by being moved to a
// larger place: whoever keeps a place in it keeps an offset, not a pointer.

#include <cstddef>
#include <cstdint>
#include <optional>

namespace hive {

class LargeMemory {
 public:
  // `size` usable bytes, zero. nullopt when the system will not give them.
  static std::optional<LargeMemory> Reserve(std::size_t size);
  LargeMemory() = default;
  ~LargeMemory();
  LargeMemory(LargeMemory&& other) noexcept;
  LargeMemory& operator=(LargeMemory&& other) noexcept;
  LargeMemory(const LargeMemory&) = delete;
  LargeMemory& operator=(const LargeMemory&) = delete;

  std::uint8_t* data() const { return data_; }
  std::size_t capacity() const { return size_; }
  // Makes at least the first `size` bytes usable (those that were not are
  // zero), moving the memory when it has to grow: data() may change. False
  // when the memory cannot be had; it is then as it was.
  bool Use(std::size_t size);
  // Puts the pages of `size` usable bytes from `from` in place now, in one
  // call, rather than one fault at a time on first use (only advice).
  void Prefault(std::size_t from, std::size_t size) const;

 private:
  void Release();

  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;  // of the mapping at data_
};

}  // namespace hive
