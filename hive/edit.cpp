// Setting a value: the only change the engine makes to a hive.
//
// A change is worked out first (which cells it allocates and frees, how far
// the hive could grow) and the memory for it reserved; only then is
// anything written, so that a change either happens whole or not at all.
// Cells come from the free cells of the hive, best fit first, split when
// larger; when none fits, from a hive bin appended for it. A freed cell is
// merged with the free cells beside it in its bin, as Windows does: its
// hives never hold two free cells side by side.

#include <algorithm>
#include <cstring>
#include <iterator>
#include <new>

#include "hive/hive.h"
#include "hive/layout.h"
#include "hive/structure.h"

namespace hive {

using namespace layout;

namespace {

// As Windows limits value names, in UTF-16 code units.
constexpr std::size_t kMaxValueNameLength = 16383;
// The top bit of a value's data size marks inline data.
constexpr std::uint64_t kMaxDataSize = 0x7FFFFFFF;
constexpr std::uint32_t kMaxSegments = 0xFFFF;

constexpr std::uint64_t RoundUp(std::uint64_t n, std::uint64_t unit) {
  return (n + unit - 1) / unit * unit;
}

// A whole cell, header included, for `data_size` bytes of data.
constexpr std::uint32_t CellSizeFor(std::uint64_t data_size) {
  return static_cast<std::uint32_t>(RoundUp(data_size + kCellHeaderSize, kCellAlignment));
}

// Windows stores a name in one byte per character when every character
// fits, and flags it so; an empty name is not flagged.
bool Compressible(std::u16string_view name) {
  return !name.empty() &&
         std::all_of(name.begin(), name.end(), [](char16_t c) { return c < 0x100; });
}

std::uint32_t InlineField(std::span<const std::uint8_t> data) {
  std::uint8_t field[4] = {};
  std::copy(data.begin(), data.end(), field);
  return Load32(field);
}

}  // namespace

// What a change will allocate and free, known before anything is written.
struct Hive::Planned {
  std::size_t allocations = 0;
  std::size_t frees = 0;
  // The most the hive bins data can grow: every cell in a bin of its own.
  std::uint64_t growth = 0;

  void Need(std::uint64_t data_size) {
    ++allocations;
    growth += RoundUp(CellSizeFor(data_size) + std::uint64_t{kBinHeaderSize}, kPageSize);
  }
};

bool Hive::SetValue(Cell key, Cell existing, std::u16string_view name, std::uint32_t type,
                    std::span<const std::uint8_t> data, std::uint64_t now) {
  const std::span<const std::uint8_t> node = CellData(key);
  if (node.size() < key::kName || Field16(node, 0) != kKeySignature) return false;
  if (name.size() > kMaxValueNameLength || data.size() > kMaxDataSize) return false;
  // Running out of memory throws from the planning alone, before anything
  // is written: the hive stays as it was.
  if (existing != kNoCell) return SetExisting(key, existing, name, type, data, now);
  return AddValue(key, name, type, data, now);
}

bool Hive::SetExisting(Cell key, Cell value, std::u16string_view name, std::uint32_t type,
                       std::span<const std::uint8_t> data, std::uint64_t now) {
  if (!IsValueOf(key, value)) return false;
  if (ValueType(value) == type && std::ranges::equal(ValueData(value), data)) return true;

  const std::span<const std::uint8_t> record = CellData(value);
  const std::uint32_t size = Field32(record, value::kDataSize);
  const Cell data_cell = Field32(record, value::kData);
  const Storage storage = StorageOf(size, static_cast<std::uint32_t>(CellData(data_cell).size()));
  const std::uint32_t length = size & ~value::kInlineData;
  if (ValueType(value) == type && length == data.size() &&
      (storage == Storage::kInline || storage == Storage::kCell)) {
    // Same type and size, so the data goes where the old data was.
    if (storage == Storage::kInline) {
      Put32(value, value::kData, InlineField(data));
    } else {
      PutBytes(data_cell, 0, data);
    }
    UpdateKey(key, name, data.size(), now);
    return true;
  }

  const std::vector<Cell> old_cells = DataCells(value);
  Planned plan;
  plan.frees = old_cells.size();
  if (!PlanData(data.size(), &plan) || !Prepare(plan)) return false;
  std::uint32_t size_field = 0;
  std::uint32_t data_field = 0;
  WriteData(data, &size_field, &data_field);
  Put32(value, value::kDataSize, size_field);
  Put32(value, value::kData, data_field);
  Put32(value, value::kType, type);
  for (const Cell cell : old_cells) Free(cell);
  UpdateKey(key, name, data.size(), now);
  return true;
}

bool Hive::AddValue(Cell key, std::u16string_view name, std::uint32_t type,
                    std::span<const std::uint8_t> data, std::uint64_t now) {
  const bool compressed = Compressible(name);
  const std::uint32_t name_size = static_cast<std::uint32_t>(name.size() * (compressed ? 1 : 2));
  const std::uint32_t count = ValueCount(key);
  const Cell list = Field32(CellData(key), key::kValueList);
  const bool list_has_room = list != kNoCell && ValueList(key).size() / 4 > count;

  Planned plan;
  plan.Need(value::kName + name_size);
  if (!list_has_room) {
    plan.Need(4 * (std::uint64_t{count} + 1));
    if (list != kNoCell) plan.frees = 1;
  }
  if (!PlanData(data.size(), &plan) || !Prepare(plan)) return false;

  std::uint32_t size_field = 0;
  std::uint32_t data_field = 0;
  WriteData(data, &size_field, &data_field);
  const Cell value = Allocate(value::kName + name_size);
  Put16(value, 0, kValueSignature);
  Put16(value, value::kNameLength, static_cast<std::uint16_t>(name_size));
  Put32(value, value::kDataSize, size_field);
  Put32(value, value::kData, data_field);
  Put32(value, value::kType, type);
  Put16(value, value::kFlags, compressed ? value::kCompressedName : 0);
  const std::span<std::uint8_t> name_bytes =
      Touch(kBaseBlockSize + value + kCellHeaderSize + value::kName, name_size);
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (compressed) {
      name_bytes[i] = static_cast<std::uint8_t>(name[i]);
    } else {
      Store16(name_bytes.data() + 2 * i, name[i]);
    }
  }

  if (list_has_room) {
    Put32(list, 4 * count, value);
  } else {
    const Cell grown = Allocate(4 * (count + 1));
    const std::span<const std::uint8_t> old_list = ValueList(key);
    if (count != 0) PutBytes(grown, 0, old_list.first(4 * std::size_t{count}));
    Put32(grown, 4 * count, value);
    if (list != kNoCell) Free(list);
    Put32(key, key::kValueList, grown);
  }
  Put32(key, key::kValueCount, count + 1);
  UpdateKey(key, name, data.size(), now);
  return true;
}

bool Hive::IsValueOf(Cell key, Cell value) const {
  const std::span<const std::uint8_t> list = ValueList(key);
  const std::uint32_t count = ValueCount(key);
  for (std::uint32_t i = 0; i < count && 4 * std::size_t{i} + 4 <= list.size(); ++i) {
    if (Load32(list.data() + 4 * i) == value) return true;
  }
  return false;
}

// The cells a value's data occupies: none when inline, else its data cell,
// or its big data record, segment list and segments.
std::vector<Cell> Hive::DataCells(Cell value) const {
  const std::span<const std::uint8_t> record = CellData(value);
  const Cell data_cell = Field32(record, value::kData);
  const std::span<const std::uint8_t> data = CellData(data_cell);
  const Storage storage =
      StorageOf(Field32(record, value::kDataSize), static_cast<std::uint32_t>(data.size()));
  if (storage == Storage::kNone || storage == Storage::kInline) return {};
  if (storage == Storage::kCell) return {data_cell};
  const Cell list = Field32(data, big::kSegmentList);
  std::vector<Cell> cells = {data_cell, list};
  const std::span<const std::uint8_t> segments = CellData(list);
  const std::uint32_t count = Field16(data, big::kSegmentCount);
  for (std::uint32_t i = 0; i < count; ++i) cells.push_back(Field32(segments, 4 * i));
  return cells;
}

// How `size` bytes of data will be stored: inline, in one cell, or cut into
// segments under a big data record (hives of minor version 3 have none, and
// keep any size in one cell).
bool Hive::PlanData(std::uint64_t size, Planned* plan) const {
  if (size <= value::kMaxInlineSize) return true;
  if (size <= big::kSegmentSize || minor_version_ < big::kFirstMinorVersion) {
    plan->Need(size);
    return true;
  }
  const std::uint32_t segments = SegmentCount(static_cast<std::uint32_t>(size));
  if (segments > kMaxSegments) return false;
  plan->Need(big::kSize);
  plan->Need(4 * std::uint64_t{segments});
  for (std::uint32_t i = 0; i < segments; ++i) plan->Need(big::kSegmentSize);
  return true;
}

// Makes sure the hive may grow as far as `plan` could take it, and that no
// step of the change will need to allocate memory.
bool Hive::Prepare(const Planned& plan) {
  const std::uint64_t bins_limit = BinsSize() + plan.growth;
  if (bins_limit > kMaxBinsSize) return false;
  bytes_.Reserve(std::max<std::size_t>(bytes_.size(), kBaseBlockSize + bins_limit));
  dirty_.reserve((bins_limit / kPageSize + 63) / 64);
  IndexFreeCells();
  bin_starts_.reserve(bin_starts_.size() + plan.allocations);
  free_.Reserve(plan.frees + 2 * plan.allocations);
  return true;
}

void Hive::WriteData(std::span<const std::uint8_t> data, std::uint32_t* size_field,
                     std::uint32_t* data_field) {
  const auto size = static_cast<std::uint32_t>(data.size());
  *size_field = size;
  if (size <= value::kMaxInlineSize) {
    *size_field = size | value::kInlineData;
    *data_field = InlineField(data);
    return;
  }
  if (size <= big::kSegmentSize || minor_version_ < big::kFirstMinorVersion) {
    *data_field = Allocate(size);
    PutBytes(*data_field, 0, data);
    return;
  }
  // Every segment gets a whole segment's cell, the last one too: Windows
  // writes them so, and readers (libhivex among them) take a segment's
  // length from its cell's size.
  const std::uint32_t segments = SegmentCount(size);
  const Cell list = Allocate(4 * segments);
  for (std::uint32_t i = 0; i < segments; ++i) {
    const auto part = data.subspan(std::size_t{i} * big::kSegmentSize)
                          .first(std::min<std::size_t>(
                              big::kSegmentSize, data.size() - std::size_t{i} * big::kSegmentSize));
    const Cell segment = Allocate(big::kSegmentSize);
    PutBytes(segment, 0, part);
    Put32(list, 4 * i, segment);
  }
  const Cell record = Allocate(big::kSize);
  Put16(record, 0, kBigDataSignature);
  Put16(record, big::kSegmentCount, static_cast<std::uint16_t>(segments));
  Put32(record, big::kSegmentList, list);
  *data_field = record;
}

// The key's last-written time, and its largest value name (in bytes of
// UTF-16, however the name is stored) and data sizes, which Windows only
// ever raises.
void Hive::UpdateKey(Cell key, std::u16string_view name, std::size_t data_size, std::uint64_t now) {
  Put64(key, key::kLastWritten, now);
  const std::span<const std::uint8_t> node = CellData(key);
  const auto name_size = static_cast<std::uint32_t>(2 * name.size());
  if (Field32(node, key::kMaxValueNameLength) < name_size) {
    Put32(key, key::kMaxValueNameLength, name_size);
  }
  if (Field32(node, key::kMaxValueDataSize) < data_size) {
    Put32(key, key::kMaxValueDataSize, static_cast<std::uint32_t>(data_size));
  }
}

Cell Hive::Allocate(std::uint32_t data_size) {
  const std::uint32_t size = CellSizeFor(data_size);
  const FreeCells::Found found = free_.Take(size);
  Cell cell = found.cell;
  if (found.size == 0) {
    cell = AppendBin(size);
  } else if (found.size > size) {
    PutCellSize(cell + size, found.size - size);
    free_.Add(cell + size, found.size - size);
  }
  const std::span<std::uint8_t> bytes = Touch(kBaseBlockSize + cell, size);
  std::fill(bytes.begin(), bytes.end(), 0);
  Store32(bytes.data(), 0u - size);
  return cell;
}

// A hive bin at the end of the hive bins data (over any trailing bytes the
// file had there) with room for a cell of `cell_size`, which it returns;
// the rest of the bin becomes a free cell.
Cell Hive::AppendBin(std::uint32_t cell_size) {
  const std::uint32_t bin = BinsSize();
  const auto bin_size = static_cast<std::uint32_t>(RoundUp(cell_size + kBinHeaderSize, kPageSize));
  const std::uint32_t end = bin + bin_size;
  bytes_.Grow(kBaseBlockSize + end);
  dirty_.resize((end / kPageSize + 63) / 64);

  const std::span<std::uint8_t> header = Touch(kBaseBlockSize + bin, bin_size);
  std::fill(header.begin(), header.end(), 0);
  WriteBinHeader(header.data(), bin, bin_size);
  bin_starts_.push_back(bin);
  Store32(Touch(kBinsSizeOffset, 4).data(), end);
  Store32(Touch(kChecksumOffset, 4).data(), BaseBlockChecksum(bytes_.data()));

  const Cell cell = bin + kBinHeaderSize;
  const std::uint32_t rest = bin_size - kBinHeaderSize - cell_size;
  if (rest != 0) {
    PutCellSize(cell + cell_size, rest);
    free_.Add(cell + cell_size, rest);
  }
  return cell;
}

// Marks `cell` free, merged with a free cell right after it and one right
// before it in its bin.
void Hive::Free(Cell cell) {
  if (CellData(cell).empty()) return;
  const std::uint8_t* bins = bytes_.data() + kBaseBlockSize;
  const auto next_bin = std::upper_bound(bin_starts_.begin(), bin_starts_.end(), cell);
  const std::uint32_t bin_end = next_bin == bin_starts_.end() ? BinsSize() : *next_bin;
  Cell start = cell;
  std::uint32_t size = CellSize(Load32(bins + cell));
  if (cell + size < bin_end) {
    const std::uint32_t next = Load32(bins + cell + size);
    if (!CellIsAllocated(next)) {
      free_.Remove(cell + size, next);
      size += next;
    }
  }
  const Cell before = FreeCellBefore(cell);
  if (before != kNoCell) {
    const std::uint32_t before_size = Load32(bins + before);
    free_.Remove(before, before_size);
    start = before;
    size += before_size;
  }
  PutCellSize(start, size);
  free_.Add(start, size);
}

// The free cell that ends where `cell` starts, or kNoCell: cells record
// only their own size, so the bin is walked from its start.
Cell Hive::FreeCellBefore(Cell cell) const {
  const std::uint8_t* bins = bytes_.data() + kBaseBlockSize;
  const Cell bin = *std::prev(std::upper_bound(bin_starts_.begin(), bin_starts_.end(), cell));
  Cell before = kNoCell;
  WalkCells(bins, bin, cell, [&](std::uint32_t at, std::uint32_t) {
    before = at;
    return true;
  });
  return before != kNoCell && !CellIsAllocated(Load32(bins + before)) ? before : kNoCell;
}

void Hive::StampWritten(std::uint64_t now) {
  Store64(Touch(kLastWrittenOffset, 8).data(), now);
  Store64(Touch(kBaseBlockSize + bin::kTimestamp, 8).data(), now);
  Store32(Touch(kChecksumOffset, 4).data(), BaseBlockChecksum(bytes_.data()));
}

std::span<std::uint8_t> Hive::Touch(std::size_t image_offset, std::size_t size) {
  if (size != 0 && image_offset + size > kBaseBlockSize) {
    const std::size_t first = (std::max(image_offset, kBaseBlockSize) - kBaseBlockSize) / kPageSize;
    const std::size_t last = (image_offset + size - 1 - kBaseBlockSize) / kPageSize;
    for (std::size_t page = first; page <= last; ++page) {
      const std::uint64_t bit = std::uint64_t{1} << (page % 64);
      if (keeper_ != nullptr && (dirty_[page / 64] & bit) == 0) {
        const std::size_t at = kBaseBlockSize + page * kPageSize;
        keeper_->BeforeFirstChange(
            static_cast<std::uint32_t>(page),
            {bytes_.data() + at, std::min<std::size_t>(kPageSize, bytes_.size() - at)});
      }
      dirty_[page / 64] |= bit;
    }
  }
  return {bytes_.data() + image_offset, size};
}

void Hive::PutCellSize(Cell cell, std::uint32_t free_size) {
  Store32(Touch(kBaseBlockSize + cell, 4).data(), free_size);
}

void Hive::Put16(Cell cell, std::uint32_t at, std::uint16_t v) {
  Store16(Touch(kBaseBlockSize + cell + kCellHeaderSize + at, 2).data(), v);
}

void Hive::Put32(Cell cell, std::uint32_t at, std::uint32_t v) {
  Store32(Touch(kBaseBlockSize + cell + kCellHeaderSize + at, 4).data(), v);
}

void Hive::Put64(Cell cell, std::uint32_t at, std::uint64_t v) {
  Store64(Touch(kBaseBlockSize + cell + kCellHeaderSize + at, 8).data(), v);
}

void Hive::PutBytes(Cell cell, std::uint32_t at, std::span<const std::uint8_t> bytes) {
  const std::span<std::uint8_t> target =
      Touch(kBaseBlockSize + cell + kCellHeaderSize + at, bytes.size());
  std::memmove(target.data(), bytes.data(), bytes.size());
}

}  // namespace hive
