#include "hive/marvin32.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace {

struct Vector {
  std::uint64_t seed;
  const char* hex;
  std::uint64_t hash;
};

std::vector<std::uint8_t> FromHex(const std::string& hex) {
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return bytes;
}

// Published Marvin32 vectors. The seed's low half is the first state word, as
// in the registry's own seed: lengths 0 to 7 cover every tail, with and
// without a whole 4-byte word before it, and the two seeds differ only in the
// high half's top bit.
TEST(Marvin32, MatchesPublishedVectors) {
  const Vector vectors[] = {
      {0x004FB61A001BDBCC, "", 0x30ED35C100CD3C7D},
      {0x004FB61A001BDBCC, "af", 0x48E73FC77D75DDC1},
      {0x004FB61A001BDBCC, "e70f", 0xB5F6E1FC485DBFF8},
      {0x004FB61A001BDBCC, "37f495", 0xF0B07C789B8CF7E8},
      {0x004FB61A001BDBCC, "8642dc59", 0x7008F2E87E9CF556},
      {0x004FB61A001BDBCC, "153fb79826", 0xE6C08C6DA2AFA997},
      {0x004FB61A001BDBCC, "0932e6246c47", 0x6F04BF1A5EA24060},
      {0x004FB61A001BDBCC, "ab427ea8d10fc7", 0xE11847E4F0678C41},
      {0x804FB61A001BDBCC, "", 0x10A9D5D3996FD65D},
      {0x804FB61A001BDBCC, "af", 0x68201F91960EBF91},
      {0x804FB61A001BDBCC, "e70f", 0x64B581631F6AB378},
      {0x804FB61A001BDBCC, "37f495", 0xE1F2DFA6E5131408},
      {0x804FB61A001BDBCC, "8642dc59", 0x36289D9654FB49F6},
      {0x804FB61A001BDBCC, "153fb79826", 0x0A06114B13464DBD},
      {0x804FB61A001BDBCC, "0932e6246c47", 0xD6DD5E40AD1BC2ED},
      {0x804FB61A001BDBCC, "ab427ea8d10fc7", 0xE203987DBA252FB3},
  };
  for (const Vector& v : vectors) {
    const std::vector<std::uint8_t> data = FromHex(v.hex);
    EXPECT_EQ(hive::Marvin32(data.data(), data.size(), v.seed), v.hash)
        << "seed " << std::hex << v.seed << " data '" << v.hex << "'";
  }
}

// Each length in its own exact-size allocation, so a read past the end shows
// under the address sanitizer; and every byte must count.
TEST(Marvin32, ReadsExactlyTheGivenBytes) {
  for (std::size_t size = 1; size <= 17; ++size) {
    auto data = std::make_unique<std::uint8_t[]>(size);
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>(i * 37 + 1);
    const std::uint64_t whole = hive::Marvin32(data.get(), size, hive::kLogHashSeed);
    data[size - 1] ^= 0x80;
    EXPECT_NE(hive::Marvin32(data.get(), size, hive::kLogHashSeed), whole) << size;
    EXPECT_NE(hive::Marvin32(data.get(), size - 1, hive::kLogHashSeed), whole) << size;
  }
}

// Given in pieces (the log's pages are hashed where they lie), the hash is
// the same as of the bytes in one piece, wherever the cuts fall.
TEST(Marvin32, PiecesHashAsTheWhole) {
  std::vector<std::uint8_t> data(23);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 91 + 7);
  for (std::size_t size = 0; size <= data.size(); ++size) {
    const std::uint64_t whole = hive::Marvin32(data.data(), size, hive::kLogHashSeed);
    for (std::size_t first = 0; first <= size; ++first) {
      for (std::size_t second = first; second <= size; ++second) {
        hive::Marvin32Hasher hasher(hive::kLogHashSeed);
        hasher.Add(data.data(), first);
        hasher.Add(data.data() + first, second - first);
        hasher.Add(data.data() + second, size - second);
        ASSERT_EQ(hasher.Finish(), whole) << size << " cut at " << first << ", " << second;
      }
    }
  }
}

}  // namespace
