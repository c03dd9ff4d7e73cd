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

// The 0 to 3 bytes left over, followed by the 0x80 end marker, as one
// little-endian word.
std::uint32_t FinalWord(const std::uint8_t* tail, std::size_t count) {
  std::uint32_t word = 0x80u << (8 * count);
  for (std::size_t i = 0; i < count; ++i) word |= static_cast<std::uint32_t>(tail[i]) << (8 * i);
  return word;
}

}  // namespace

std::uint64_t Marvin32(const std::uint8_t* data, std::size_t size, std::uint64_t seed) {
  State s{static_cast<std::uint32_t>(seed), static_cast<std::uint32_t>(seed >> 32)};
  for (; size >= 4; data += 4, size -= 4) {
    s.lo += Load32(data);
    Mix(s);
  }
  s.lo += FinalWord(data, size);
  Mix(s);
  Mix(s);
  return static_cast<std::uint64_t>(s.hi) << 32 | s.lo;
}

}  // namespace hive
