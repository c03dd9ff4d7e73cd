#pragma once

// A registry hive file with nothing in it but its root key, written byte by
// byte: the starting point every test hive is filled from through libhivex,
// which can change hives but not make one.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace hive_test {

// The whole file: a 4096-byte base block and one 4096-byte bin holding the
// root key, its security cell and one free cell. Both sequence numbers are
// `sequence`, and the base block's checksum is correct.
std::vector<std::uint8_t> EmptyHiveImage(std::uint32_t sequence = 1);

// Offsets into the base block that tests damage on purpose.
inline constexpr std::size_t kPrimarySequenceOffset = 4;
inline constexpr std::size_t kSecondarySequenceOffset = 8;
inline constexpr std::size_t kHiveBinsSizeOffset = 0x28;
inline constexpr std::size_t kChecksumOffset = 0x1FC;
inline constexpr std::size_t kBaseBlockSize = 4096;

// XOR of the base block's first 127 little-endian dwords, with the two
// results the format reserves (0 and 0xFFFFFFFF) moved aside.
std::uint32_t BaseBlockChecksum(const std::vector<std::uint8_t>& image);
// Stores the checksum of `image`'s base block in it.
void SealBaseBlock(std::vector<std::uint8_t>* image);

void WriteFileBytes(const std::string& path, const std::vector<std::uint8_t>& bytes);
std::vector<std::uint8_t> ReadFileBytes(const std::string& path);

// The names of a SYSTEM hive and its logs.
inline constexpr const char* kHiveFileNames[] = {"SYSTEM", "SYSTEM.LOG", "SYSTEM.LOG1",
                                                 "SYSTEM.LOG2"};
// A folder's hive and logs as file name -> bytes (absent: not there).
using HiveFiles = std::map<std::string, std::optional<std::vector<std::uint8_t>>>;
HiveFiles ReadHiveFiles(const std::string& folder);

}  // namespace hive_test
