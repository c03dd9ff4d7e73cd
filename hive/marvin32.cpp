/*
 * Computes the Marvin32 hash over bytes given whole or in pieces. Add folds each complete
 * little-endian word into a two-word state through Mix and keeps 0 to 3 leftover bytes in partial_
 * between calls; Finish, which changes nothing, adds those with an end marker and mixes twice.
 */
#include "hive/marvin32.h"

#include <bit>

#include "hive/format.h"

namespace hive {
namespace {

struct State {
  std::uint32_t lo;
  std::uint32_t hi;
};

void Mix(State& s) {
  s.hi ^= s.lo;
  s.lo = std::rotl(s.lo, 20);
  s.lo += s.hi;
  s.hi = std::rotl(s.hi, 9);
  s.hi ^= s.lo;
  s.lo = std::rotl(s.lo, 27);
  s.lo += s.hi;
  s.hi = std::rotl(s.hi, 19);
}

}  // namespace

Marvin32Hasher::Marvin32Hasher(std::uint64_t seed)
    : lo_(static_cast<std::uint32_t>(seed)), hi_(static_cast<std::uint32_t>(seed >> 32)) {}

void Marvin32Hasher::Add(const std::uint8_t* data, std::size_t size) {
  State s{lo_, hi_};
  // Leftover bytes from an earlier call are completed first, so a word split across calls hashes
  // as in one buffer: 3 kept plus 1 new make one word.
  while (partial_size_ != 0 && size > 0) {
    TakeByte(*data++);
    --size;
    if (partial_size_ == 4) {
      s.lo += partial_;
      Mix(s);
      partial_ = 0;
      partial_size_ = 0;
    }
  }
  for (; size >= 4; data += 4, size -= 4) {
    s.lo += Load32(data);
    Mix(s);
  }
  // Under 4 bytes remain; they wait for the next Add or Finish.
  for (; size > 0; --size) TakeByte(*data++);
  lo_ = s.lo;
  hi_ = s.hi;
}

void Marvin32Hasher::TakeByte(std::uint8_t byte) {
  partial_ |= std::uint32_t{byte} << (8 * partial_size_);
  ++partial_size_;
}

std::uint64_t Marvin32Hasher::Finish() const {
  State s{lo_, hi_};
  // The 0 to 3 bytes left over, then the 0x80 end marker, as one word.
  s.lo += partial_ | 0x80u << (8 * partial_size_);
  Mix(s);
  Mix(s);
  // The second state word becomes the high 32 bits.
  return static_cast<std::uint64_t>(s.hi) << 32 | s.lo;
}

std::uint64_t Marvin32(const std::uint8_t* data, std::size_t size, std::uint64_t seed) {
  Marvin32Hasher hasher(seed);
  hasher.Add(data, size);
  return hasher.Finish();
}

}  // namespace hive
