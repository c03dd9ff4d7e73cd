/*
 * Reads a checked hive image in place. Every accessor reads through CellData, Field32 and Field16,
 * which turn an offset or field that does not fit into an empty span, kNoCell or 0, so a chain of
 * lookups that starts from a bad cell ends in nothing rather than a read outside the image. Load
 * runs the whole-image check before building a Hive. A bitmap of dirty pages records what a commit
 * must write back.
 */
#include "hive/hive.h"

#include <algorithm>
#include <bit>

#include "hive/check.h"
#include "hive/layout.h"
#include "hive/structure.h"

namespace hive {

using namespace layout;

namespace {

std::u16string DecodeName(StoredName stored) {
  std::u16string name(stored.size(), u'\0');
  for (std::size_t i = 0; i < name.size(); ++i) name[i] = stored[i];
  return name;
}

// The `length` bytes at `at` in `data`, cut short where `data` ends.
std::span<const std::uint8_t> Clamp(std::span<const std::uint8_t> data, std::size_t at,
                                    std::size_t length) {
  if (at >= data.size()) return {};
  return data.subspan(at, std::min(length, data.size() - at));
}

}  // namespace

std::unique_ptr<Hive> Hive::Load(Image image, CheckResult* checked) {
  const CheckResult result = CheckHiveImage(image.bytes());
  if (checked != nullptr) *checked = result;
  if (!result.ok()) return nullptr;
  // The constructor is private, so std::make_unique cannot reach it.
  return std::unique_ptr<Hive>(new Hive(std::move(image)));
}

// bytes_ is declared first, so it is moved in before the fields that read it; dirty_ is one bit
// per page rounded up to whole words: 8 MiB of bins is 2048 pages, 32 words.
Hive::Hive(Image bytes)
    : bytes_(std::move(bytes)),
      minor_version_(Load32(bytes_.data() + kMinorVersionOffset)),
      root_(Load32(bytes_.data() + kRootCellOffset)),
      dirty_((BinsSize() / kPageSize + 63) / 64) {}

std::uint32_t Hive::BinsSize() const {
  return Load32(bytes_.data() + kBinsSizeOffset);
}

// The bins and cells were checked by Load: this walk only collects. It
// waits for the first change, which a run with nothing to write never
// makes.
void Hive::IndexFreeCells() {
  if (free_indexed_) return;
  free_indexed_ = true;
  const std::uint8_t* bins = bytes_.data() + kBaseBlockSize;
  WalkBins(bins, BinsSize(), [&](std::uint32_t bin, std::uint32_t size) {
    bin_starts_.push_back(bin);
    WalkCells(bins, bin, bin + size, [&](std::uint32_t cell, std::uint32_t raw) {
      // Only free cells go into the index, each added with its raw size word.
      if (!CellIsAllocated(raw)) free_.Add(cell, raw);
      return true;
    });
    return true;
  });
}

std::span<const std::uint8_t> Hive::CellData(Cell cell) const {
  const std::uint32_t bins_size = BinsSize();
  // kNoCell, a misaligned offset, or one past the bins gives an empty span, as does a free cell or
  // a size running past the bins; `bins_size - cell` cannot wrap, since cell < bins_size is known
  // by then.
  if (cell % kCellAlignment != 0 || cell >= bins_size) return {};
  const std::uint8_t* at = bytes_.data() + kBaseBlockSize + cell;
  const std::uint32_t raw = Load32(at);
  const std::uint32_t size = CellSize(raw);
  if (!CellIsAllocated(raw) || size < kCellHeaderSize || size > bins_size - cell) return {};
  return {at + kCellHeaderSize, size - kCellHeaderSize};
}

std::uint32_t Hive::Field32(std::span<const std::uint8_t> data, std::uint32_t at) const {
  // The bound is computed in size_t so that an `at` near 2^32 cannot wrap; a short span yields
  // kNoCell, which CellData maps in turn to an empty span.
  return std::size_t{at} + 4 <= data.size() ? Load32(data.data() + at) : kNoCell;
}

std::uint16_t Hive::Field16(std::span<const std::uint8_t> data, std::uint32_t at) const {
  return std::size_t{at} + 2 <= data.size() ? Load16(data.data() + at) : 0;
}

std::vector<Cell> Hive::Subkeys(Cell key) const {
  std::vector<Cell> keys;
  const auto append_leaf = [&](std::span<const std::uint8_t> leaf) {
    const std::uint16_t signature = Field16(leaf, 0);
    // Anything that is not a leaf, including the empty span of a key with no subkey list, adds
    // nothing.
    if (!IsSubkeyLeaf(signature)) return;
    const std::uint32_t element = SubkeyElementSize(signature);
    const std::uint32_t count = Field16(leaf, list::kCount);
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::uint32_t at = list::kElements + element * i;
      // A count larger than the cell yields only the elements that fit.
      if (std::size_t{at} + 4 > leaf.size()) return;
      keys.push_back(Load32(leaf.data() + at));
    }
  };
  const std::span<const std::uint8_t> top = CellData(Field32(CellData(key), key::kSubkeyList));
  // Only one level of index root is followed; its elements are read as leaves.
  if (Field16(top, 0) != kIndexRootSignature) {
    append_leaf(top);
    return keys;
  }
  const std::uint32_t leaves = Field16(top, list::kCount);
  for (std::uint32_t i = 0; i < leaves; ++i) {
    const std::uint32_t at = list::kElements + 4 * i;
    if (std::size_t{at} + 4 > top.size()) break;
    append_leaf(CellData(Load32(top.data() + at)));
  }
  return keys;
}

std::u16string Hive::KeyName(Cell key) const {
  return DecodeName(KeyNameStored(key));
}

StoredName Hive::KeyNameStored(Cell key) const {
  const std::span<const std::uint8_t> node = CellData(key);
  return {Clamp(node, key::kName, Field16(node, key::kNameLength)),
          (Field16(node, key::kFlags) & key::kCompressedName) != 0};
}

std::uint32_t Hive::ValueCount(Cell key) const {
  const std::span<const std::uint8_t> node = CellData(key);
  // A key whose value list is kNoCell has no values, whatever its count says; an unreadable key
  // also reads kNoCell here.
  return Field32(node, key::kValueList) == kNoCell ? 0 : Field32(node, key::kValueCount);
}

std::span<const std::uint8_t> Hive::ValueList(Cell key) const {
  return CellData(Field32(CellData(key), key::kValueList));
}

Cell Hive::ValueAt(Cell key, std::uint32_t index) const {
  if (index >= ValueCount(key)) return kNoCell;
  return Field32(ValueList(key), 4 * index);
}

std::u16string Hive::ValueName(Cell value) const {
  return DecodeName(ValueNameStored(value));
}

StoredName Hive::ValueNameStored(Cell value) const {
  const std::span<const std::uint8_t> record = CellData(value);
  return {Clamp(record, value::kName, Field16(record, value::kNameLength)),
          (Field16(record, value::kFlags) & value::kCompressedName) != 0};
}

std::uint32_t Hive::ValueType(Cell value) const {
  return Field32(CellData(value), value::kType);
}

std::vector<std::span<const std::uint8_t>> Hive::DataParts(Cell value) const {
  const std::span<const std::uint8_t> record = CellData(value);
  const std::uint32_t size = Field32(record, value::kDataSize);
  const std::span<const std::uint8_t> data = CellData(Field32(record, value::kData));
  // The form is chosen from the size field and the data length of the cell it points to.
  switch (StorageOf(size, static_cast<std::uint32_t>(data.size()))) {
    case Storage::kNone:
      return {};
    case Storage::kInline:
      return {
          Clamp(record, value::kData, std::min(size & ~value::kInlineData, value::kMaxInlineSize))};
    case Storage::kCell:
      return {data.first(size)};
    case Storage::kBig:
      break;
  }
  std::vector<std::span<const std::uint8_t>> parts;
  std::size_t found = 0;
  const std::span<const std::uint8_t> segments = CellData(Field32(data, big::kSegmentList));
  const std::uint32_t count = Field16(data, big::kSegmentCount);
  // Each segment gives at most kSegmentSize bytes of what remains, cut to its cell, so short or
  // missing segments make the parts add up to less than the size field.
  for (std::uint32_t i = 0; i < count && found < size; ++i) {
    parts.push_back(Clamp(CellData(Field32(segments, 4 * i)), 0,
                          std::min<std::size_t>(big::kSegmentSize, size - found)));
    found += parts.back().size();
  }
  return parts;
}

std::vector<std::uint8_t> Hive::ValueData(Cell value, std::size_t most) const {
  std::vector<std::uint8_t> out;
  for (const std::span<const std::uint8_t> part : DataParts(value)) {
    // This cannot underflow: the loop breaks as soon as out reaches most.
    const std::size_t taken = std::min(part.size(), most - out.size());
    out.insert(out.end(), part.begin(), part.begin() + static_cast<std::ptrdiff_t>(taken));
    if (out.size() == most) break;
  }
  return out;
}

std::size_t Hive::ValueSize(Cell value) const {
  std::size_t size = 0;
  for (const std::span<const std::uint8_t> part : DataParts(value)) size += part.size();
  return size;
}

std::vector<std::uint32_t> Hive::DirtyPages() const {
  std::vector<std::uint32_t> pages;
  for (std::uint32_t word = 0; word < dirty_.size(); ++word) {
    // bits &= bits - 1 clears the lowest set bit, so pages come out ascending: word 1 holding
    // 0b101 gives pages 64 and 66.
    for (std::uint64_t bits = dirty_[word]; bits != 0; bits &= bits - 1) {
      pages.push_back(word * 64 + static_cast<std::uint32_t>(std::countr_zero(bits)));
    }
  }
  return pages;
}

void Hive::MarkPagesDirty(std::span<const std::uint32_t> pages) {
  const std::uint32_t page_count = BinsSize() / kPageSize;
  for (const std::uint32_t page : pages) {
    if (page < page_count) dirty_[page / 64] |= std::uint64_t{1} << (page % 64);
  }
}

}  // namespace hive
