#pragma once

// Memory for the large arrays of a run that are read all over, in no order:
// the hive image and the check's maps of its cells. Taken straight from the
// system, in 2 MB pages where it has them (one address-cache entry then
// covers what would take 512 of 4 KB), with address space reserved behind
// it to grow into without moving. Fresh memory is zero, so nothing is
// filled twice. Its start may instead map a file privately: the file's
// cached pages, shared until changed, changes never reaching the file.

#include <cstddef>
#include <cstdint>
#include <optional>

namespace hive {

class LargeMemory {
 public:
  // Address space for `room` bytes, none of it usable yet, nor counted as
  // memory in use. nullopt when the system will not give it.
  static std::optional<LargeMemory> Reserve(std::size_t room);
  LargeMemory() = default;
  ~LargeMemory();
  LargeMemory(LargeMemory&& other) noexcept;
  LargeMemory& operator=(LargeMemory&& other) noexcept;
  LargeMemory(const LargeMemory&) = delete;
  LargeMemory& operator=(const LargeMemory&) = delete;

  std::uint8_t* data() const { return data_; }
  // Makes the first `size` bytes usable (those that were not are zero).
  // False when `size` is beyond the room or the memory cannot be had.
  bool Use(std::size_t size);
  // Puts the pages of `size` usable bytes from `from` in place now, in one
  // call, rather than one fault at a time on first use (only advice).
  void Prefault(std::size_t from, std::size_t size) const;
  // Maps the first `size` bytes of the file `fd` (open for reading) over
  // the start of the room, where nothing is usable yet, and makes them
  // usable. False when the system will not; the memory is then not to be
  // used.
  bool MapFile(int fd, std::size_t size);

 private:
  void Release();

  std::uint8_t* base_ = nullptr;  // of the mapping; data_ is aligned in it
  std::size_t mapped_ = 0;
  std::uint8_t* data_ = nullptr;
  std::size_t room_ = 0;
  std::size_t usable_ = 0;
};

}  // namespace hive
