/*
 * Keeps free cells as nodes in one vector, threaded into a singly linked list per exact size up to
 * 16384 bytes plus one shared list for larger cells, with a bit per list marking it non-empty.
 * Take searches those bits for the first fitting exact list and otherwise walks the large list for
 * the best fit. Every removed node goes onto a spare chain that Add reuses before growing the
 * vector.
 */
#include "hive/free_cells.h"

#include <bit>

namespace hive {

FreeCells::FreeCells() {
  // kEnd in every head marks every list empty, matching occupied_, which starts all zero.
  heads_.fill(kEnd);
}

std::uint32_t FreeCells::ListOf(std::uint32_t size) {
  // Sizes are multiples of 8, so each exact size gets its own list: 24 goes to list 3, 16384 to
  // list 2048, and anything larger to kLargeList (2049).
  return size <= kLargestExact ? size / 8 : kLargeList;
}

void FreeCells::Add(std::uint32_t cell, std::uint32_t size) {
  std::uint32_t node = spare_;
  if (node != kEnd) {
    spare_ = nodes_[node].next;
  } else {
    node = static_cast<std::uint32_t>(nodes_.size());
    nodes_.push_back({});
  }
  const std::uint32_t list = ListOf(size);
  nodes_[node] = {cell, size, heads_[list]};
  heads_[list] = node;
  occupied_[list / 64] |= std::uint64_t{1} << (list % 64);
}

void FreeCells::Reserve(std::size_t adds) {
  nodes_.reserve(nodes_.size() + adds);
}

// The first non-empty list of exact sizes at or after `from`, or kEnd.
std::uint32_t FreeCells::FirstExactList(std::uint32_t from) const {
  for (std::uint32_t word = from / 64; word < occupied_.size(); ++word) {
    std::uint64_t bits = occupied_[word];
    // Bits of lists below `from` in its own word are masked off; a hit on the large list's bit is
    // not an exact size and gives kEnd.
    if (word == from / 64) bits &= ~std::uint64_t{0} << (from % 64);
    if (bits == 0) continue;
    const std::uint32_t list = word * 64 + static_cast<std::uint32_t>(std::countr_zero(bits));
    return list < kLargeList ? list : kEnd;
  }
  return kEnd;
}

FreeCells::Found FreeCells::Unlink(std::uint32_t list, std::uint32_t previous, std::uint32_t node) {
  const Node taken = nodes_[node];
  if (previous == kEnd) {
    heads_[list] = taken.next;
  } else {
    nodes_[previous].next = taken.next;
  }
  // The bit is cleared only once the list is empty, so FirstExactList never lands on an empty
  // list.
  if (heads_[list] == kEnd) occupied_[list / 64] &= ~(std::uint64_t{1} << (list % 64));
  nodes_[node].next = spare_;
  spare_ = node;
  return {taken.cell, taken.size};
}

void FreeCells::Remove(std::uint32_t cell, std::uint32_t size) {
  const std::uint32_t list = ListOf(size);
  for (std::uint32_t previous = kEnd, node = heads_[list]; node != kEnd;
       previous = node, node = nodes_[node].next) {
    if (nodes_[node].cell == cell) {
      Unlink(list, previous, node);
      return;
    }
  }
}

FreeCells::Found FreeCells::Take(std::uint32_t size) {
  if (size <= kLargestExact) {
    const std::uint32_t list = FirstExactList(size / 8);
    if (list != kEnd) return Unlink(list, kEnd, heads_[list]);
  }
  // The smallest large cell that fits.
  std::uint32_t best = kEnd;
  std::uint32_t best_previous = kEnd;
  for (std::uint32_t previous = kEnd, node = heads_[kLargeList]; node != kEnd;
       previous = node, node = nodes_[node].next) {
    if (nodes_[node].size >= size && (best == kEnd || nodes_[node].size < nodes_[best].size)) {
      best = node;
      best_previous = previous;
    }
  }
  if (best == kEnd) return {};
  return Unlink(kLargeList, best_previous, best);
}

}  // namespace hive
