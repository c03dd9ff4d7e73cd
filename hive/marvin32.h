#pragma once

// Marvin32, the keyed hash Windows seals each new-format log entry with
// (Hash-1 over the entry's pages, Hash-2 over its header).

#include <cstddef>
#include <cstdint>

namespace hive {

// The registry's key. Its low half starts the first state word and its high
// half the second; swapping them makes every entry Windows wrote fail.
inline constexpr std::uint64_t kLogHashSeed = 0x82EF4D887A4E55C5;

std::uint64_t Marvin32(const std::uint8_t* data, std::size_t size, std::uint64_t seed);

// The same hash over bytes given in pieces, as if they were one.
class Marvin32Hasher {
 public:
  explicit Marvin32Hasher(std::uint64_t seed);
  void Add(const std::uint8_t* data, std::size_t size);
  std::uint64_t Finish() const;

 private:
  void TakeByte(std::uint8_t byte);

  std::uint32_t lo_;
  std::uint32_t hi_;
  // The bytes of a word not yet complete, little-endian, kept in a word
  // rather than a byte array (0 to 3 of them between calls).
  std::uint32_t partial_ = 0;
  std::size_t partial_size_ = 0;
};

}  // namespace hive
