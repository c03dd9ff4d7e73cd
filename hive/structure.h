#pragma once

// The shape of a hive file judged the one way every part of the engine
// judges it: the base block's fields that say what the file is, and the
// walk over the hive bins and the cells in them. The check of a whole hive,
// recovery from logs, the reading of logs and the index of free cells all
// go through these.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>

#include "hive/format.h"
#include "hive/layout.h"

namespace hive {

// The first field of a base block (only its first sector is read) that no
// Windows would load for a file of one of `file_types`: the signature, the
// major version, the file type, the format, a hive bins data size in whole
// pages below 2 GiB. nullopt when they all hold. Sequence numbers, the
// checksum and the minor version are each caller's own to judge.
inline std::optional<std::size_t> BaseBlockFault(const std::uint8_t* block,
                                                 std::initializer_list<std::uint32_t> file_types) {
  if (Load32(block + kSignatureOffset) != kRegfSignature) return kSignatureOffset;
  if (Load32(block + kMajorVersionOffset) != kMajorVersion) return kMajorVersionOffset;
  bool known_type = false;
  for (const std::uint32_t type : file_types) known_type |= Load32(block + kFileTypeOffset) == type;
  if (!known_type) return kFileTypeOffset;
  if (Load32(block + kFileFormatOffset) != kDirectLoadFormat) return kFileFormatOffset;
  const std::uint32_t bins_size = Load32(block + kBinsSizeOffset);
  if (bins_size % kPageSize != 0 || bins_size > kMaxBinsSize) return kBinsSizeOffset;
  return std::nullopt;
}

// Walks the bins of the hive bins data `bins` (`bins_size` bytes), calling
// `visit(offset, size)` for each whose header is sound: its signature, its
// own offset, a size in whole pages that stays inside the data. Returns
// where the walk stopped: `bins_size` when every bin is sound, else the
// offset of the first that is not. `visit` may stop the walk early by
// returning false (the walk then returns that bin's offset).
template <typename Visit>
std::uint32_t WalkBins(const std::uint8_t* bins, std::uint32_t bins_size, Visit visit) {
  std::uint32_t at = 0;
  while (at < bins_size) {
    const layout::BinHeader header{bins + at};
    const std::uint32_t size = header.size();
    if (header.signature() != kBinSignature || header.offset() != at || size == 0 ||
        size % kPageSize != 0 || size > bins_size - at || !visit(at, size)) {
      return at;
    }
    at += size;
  }
  return at;
}

// Walks the cells of the bin from `bin` to `bin_end` (a sound bin),
// calling `visit(cell, raw_size_field)` for each whose size is sound: at
// least 8, a multiple of 8, inside the bin. Returns `bin_end` when every
// cell is sound, else the offset of the first that is not. `visit` may stop
// the walk early by returning false (the walk then returns that cell).
template <typename Visit>
std::uint32_t WalkCells(const std::uint8_t* bins, std::uint32_t bin, std::uint32_t bin_end,
                        Visit visit) {
  std::uint32_t cell = bin + layout::kBinHeaderSize;
  while (cell < bin_end) {
    const std::uint32_t raw = Load32(bins + cell);
    const std::uint32_t size = layout::CellSize(raw);
    if (size < layout::kCellAlignment || size % layout::kCellAlignment != 0 ||
        size > bin_end - cell || !visit(cell, raw)) {
      return cell;
    }
    cell += size;
  }
  return cell;
}

}  // namespace hive
