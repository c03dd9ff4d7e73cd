#pragma once

// Where the records inside cells keep their fields. Offsets are into a
// cell's data, which starts right after the cell's 4-byte size; every cell
// reference is an offset into the hive bins data (format.h).

#include <cstdint>

#include "hive/format.h"

namespace hive::layout {

// Defined with the base block's fields (format.h); named here too for the
// code that reads cells.
using hive::kMaxBinsSize;

// Hive bin header: every bin starts on a page and holds whole pages.
namespace bin {
inline constexpr std::uint32_t kSignature = 0;  // "hbin"
inline constexpr std::uint32_t kOffset = 4;     // the bin's own offset in the hive bins data
inline constexpr std::uint32_t kSize = 8;
inline constexpr std::uint32_t kTimestamp = 20;  // FILETIME, kept in the first bin only
}  // namespace bin
inline constexpr std::uint32_t kBinHeaderSize = 32;

// The fields of the bin header at `at`.
struct BinHeader {
  const std::uint8_t* at;
  std::uint32_t signature() const { return Load32(at + bin::kSignature); }
  std::uint32_t offset() const { return Load32(at + bin::kOffset); }
  std::uint32_t size() const { return Load32(at + bin::kSize); }
  std::uint64_t timestamp() const { return Load64(at + bin::kTimestamp); }
};
// A new bin's header at `at` (its other fields zero already).
inline void WriteBinHeader(std::uint8_t* at, std::uint32_t offset, std::uint32_t size) {
  Store32(at + bin::kSignature, kBinSignature);
  Store32(at + bin::kOffset, offset);
  Store32(at + bin::kSize, size);
}

// A cell begins with its size as a signed 32-bit number: negative while
// allocated, positive while free.
inline constexpr std::uint32_t kCellHeaderSize = 4;
inline constexpr std::uint32_t kCellAlignment = 8;

constexpr std::uint16_t Signature(char first, char second) {
  return static_cast<std::uint16_t>(static_cast<std::uint8_t>(first) |
                                    static_cast<std::uint8_t>(second) << 8);
}
inline constexpr std::uint16_t kKeySignature = Signature('n', 'k');
inline constexpr std::uint16_t kValueSignature = Signature('v', 'k');
inline constexpr std::uint16_t kSecuritySignature = Signature('s', 'k');
inline constexpr std::uint16_t kBigDataSignature = Signature('d', 'b');
inline constexpr std::uint16_t kIndexLeafSignature = Signature('l', 'i');
inline constexpr std::uint16_t kFastLeafSignature = Signature('l', 'f');
inline constexpr std::uint16_t kHashLeafSignature = Signature('l', 'h');
inline constexpr std::uint16_t kIndexRootSignature = Signature('r', 'i');

// Key node ("nk").
namespace key {
inline constexpr std::uint32_t kFlags = 2;
inline constexpr std::uint32_t kLastWritten = 4;
inline constexpr std::uint32_t kSubkeyCount = 20;
inline constexpr std::uint32_t kSubkeyList = 28;
inline constexpr std::uint32_t kValueCount = 36;
inline constexpr std::uint32_t kValueList = 40;
inline constexpr std::uint32_t kSecurity = 44;
inline constexpr std::uint32_t kClassName = 48;
inline constexpr std::uint32_t kMaxValueNameLength = 60;
inline constexpr std::uint32_t kMaxValueDataSize = 64;
inline constexpr std::uint32_t kNameLength = 72;
inline constexpr std::uint32_t kClassLength = 74;
inline constexpr std::uint32_t kName = 76;
inline constexpr std::uint16_t kCompressedName = 0x0020;
}  // namespace key

// Key value ("vk").
namespace value {
inline constexpr std::uint32_t kNameLength = 2;
inline constexpr std::uint32_t kDataSize = 4;
inline constexpr std::uint32_t kData = 8;
inline constexpr std::uint32_t kType = 12;
inline constexpr std::uint32_t kFlags = 16;
inline constexpr std::uint32_t kName = 20;
inline constexpr std::uint16_t kCompressedName = 0x0001;
// Set in the data size: the data (at most 4 bytes) sits in the data field.
inline constexpr std::uint32_t kInlineData = 0x80000000;
inline constexpr std::uint32_t kMaxInlineSize = 4;
}  // namespace value

// Key security ("sk").
namespace security {
inline constexpr std::uint32_t kReferenceCount = 12;
inline constexpr std::uint32_t kDescriptorSize = 16;
inline constexpr std::uint32_t kDescriptor = 20;
}  // namespace security

// Big data ("db"): data too large for one cell, cut into segments.
namespace big {
inline constexpr std::uint32_t kSegmentCount = 2;
inline constexpr std::uint32_t kSegmentList = 4;
inline constexpr std::uint32_t kSize = 8;
// Every segment but the last holds exactly this much.
inline constexpr std::uint32_t kSegmentSize = 16344;
// Hives of minor version 3 predate big data records.
inline constexpr std::uint32_t kFirstMinorVersion = 4;
}  // namespace big

// Subkey lists: index leaf, fast leaf, hash leaf, index root.
namespace list {
inline constexpr std::uint32_t kCount = 2;
inline constexpr std::uint32_t kElements = 4;
}  // namespace list

// Bytes per element of a subkey list with this signature: leaves with name
// hints or hashes carry 4 more bytes after each key reference.
constexpr std::uint32_t SubkeyElementSize(std::uint16_t signature) {
  return signature == kFastLeafSignature || signature == kHashLeafSignature ? 8 : 4;
}
constexpr bool IsSubkeyLeaf(std::uint16_t signature) {
  return signature == kIndexLeafSignature || signature == kFastLeafSignature ||
         signature == kHashLeafSignature;
}

// The size of a cell from its raw size field, whether allocated or free.
constexpr std::uint32_t CellSize(std::uint32_t raw) {
  return (raw & 0x80000000) != 0 ? 0u - raw : raw;
}
constexpr bool CellIsAllocated(std::uint32_t raw) {
  return (raw & 0x80000000) != 0;
}

// How a value's data is stored, decided the same way by the check, the
// reader and the writer. A value whose data cell is too small for its data
// holds a big data record instead; one whose cell holds all of it is read
// from that cell even when larger than a segment, as libhivex writes it
// and as hives of minor version 3 have it.
enum class Storage { kNone, kInline, kCell, kBig };
constexpr Storage StorageOf(std::uint32_t size_field, std::uint32_t data_cell_capacity) {
  if ((size_field & value::kInlineData) != 0) return Storage::kInline;
  if (size_field == 0) return Storage::kNone;
  return size_field <= data_cell_capacity ? Storage::kCell : Storage::kBig;
}
constexpr std::uint32_t SegmentCount(std::uint32_t size) {
  return static_cast<std::uint32_t>((std::uint64_t{size} + big::kSegmentSize - 1) /
                                    big::kSegmentSize);
}

}  // namespace hive::layout
