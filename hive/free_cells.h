#pragma once

// The free cells of a hive, found by size, for the writer to allocate from.
// Cells of up to 16 KiB (every record, value list and data segment Windows
// writes) sit in one list per exact size, so the best fit is found in a
// few word operations whatever the hive's size; larger ones share a list
// searched whole, since a hive has few of them.

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace hive {

class FreeCells {
 public:
  FreeCells();

  // `size`: the whole cell's, a multiple of 8.
  void Add(std::uint32_t cell, std::uint32_t size);

  struct Found {
    std::uint32_t cell = 0;
    std::uint32_t size = 0;  // 0: nothing fits
  };
  // Takes out the smallest free cell of at least `size` bytes.
  Found Take(std::uint32_t size);
  // Takes out the free cell at `cell` of `size` bytes (one that was added),
  // when it merges with a neighbour freed next to it; nothing when there
  // is none. The list of its size is walked to find it: a change frees a
  // few cells, and no list holds more than the hive's free cells.
  void Remove(std::uint32_t cell, std::uint32_t size);

  // After this, the next `adds` calls of Add allocate no memory, so that a
  // change, once started, cannot be stopped half-way by a failed allocation.
  void Reserve(std::size_t adds);

 private:
  static constexpr std::uint32_t kEnd = 0xFFFFFFFF;
  static constexpr std::uint32_t kLargestExact = 16384;
  static constexpr std::uint32_t kLargeList = kLargestExact / 8 + 1;
  static constexpr std::uint32_t kLists = kLargeList + 1;

  struct Node {
    std::uint32_t cell;
    std::uint32_t size;
    std::uint32_t next;
  };

  static std::uint32_t ListOf(std::uint32_t size);
  std::uint32_t FirstExactList(std::uint32_t from) const;
  Found Unlink(std::uint32_t list, std::uint32_t previous, std::uint32_t node);

  std::vector<Node> nodes_;
  std::uint32_t spare_ = kEnd;  // nodes taken out, for reuse
  std::array<std::uint32_t, kLists> heads_;
  std::array<std::uint64_t, (kLists + 63) / 64> occupied_{};  // lists that are not empty
};

}  // namespace hive
