#pragma once

// SHA-256 (FIPS 180-4), for the manifest a backup writes of its files: a
// restore puts back only bytes that match what the backup copied.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

class Sha256 {
 public:
  Sha256();
  void Add(const void* data, std::size_t size);
  // The digest of everything added; the object is spent.
  std::array<std::uint8_t, 32> Finish();

 private:
  void Block(const std::uint8_t* block);

  std::array<std::uint32_t, 8> state_;
  std::array<std::uint8_t, 64> pending_{};
  std::size_t pending_size_ = 0;
  std::uint64_t total_ = 0;
};

// The digest in lower-case hex, 64 characters.
std::string HexDigest(const std::array<std::uint8_t, 32>& digest);
