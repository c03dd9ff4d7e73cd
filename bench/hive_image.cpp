// Cell layouts (offsets within the cell, after its 4-byte size; all
// numbers little-endian; every offset stored in a cell counts from the
// first bin, file offset 4096):
//   nk  key:  0x02 flags, 0x04 time, 0x10 parent, 0x14 subkey count,
//             0x1C subkey list, 0x20 volatile list, 0x24 value count,
//             0x28 value list, 0x2C security cell, 0x30 class name,
//             0x34 longest subkey name, 0x3C longest value name,
//             0x40 largest value data, 0x48 name length, 0x4C name.
//   vk  value: 0x02 name length, 0x04 data size (top bit: data held in
//             the next field itself, for 4 bytes or fewer), 0x08 data
//             cell, 0x0C type, 0x10 flags (1: one-byte name), 0x14 name.
//   lh  subkey list: 0x02 count, then per subkey its nk cell and the hash
//             of its upper-cased name (h = h * 37 + c).
//   ri  list of lh lists: 0x02 count, then the lh cells. Long subkey lists
//             are split so every cell fits one 4096-byte bin, as Windows
//             does.
//   value list: the vk cells, nothing else.

#include "bench/hive_image.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "tests/offline/support/empty_hive.h"

namespace bench {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kBase = hive_test::kBaseBlockSize;
constexpr std::size_t kBinSize = 4096;
constexpr std::size_t kBinHeader = 0x20;
constexpr std::uint32_t kNone = 0xFFFFFFFF;
constexpr std::uint16_t kCompressedName = 0x0020;
constexpr std::size_t kListChunk = 500;  // 8 + 500 * 8 bytes: one bin
// 2024-01-01 00:00:00 UTC as a FILETIME.
constexpr std::uint64_t kTimestamp = 133485408000000000ULL;

class CellWriter {
 public:
  explicit CellWriter(Bytes image) : image_(std::move(image)) {
    cursor_ = image_.size();
    bin_end_ = image_.size();
  }

  // A new cell with room for `payload` bytes; returns its offset.
  std::uint32_t Allocate(std::size_t payload) {
    const std::size_t size = (4 + payload + 7) & ~std::size_t{7};
    if (cursor_ + size > bin_end_) NewBin(size);
    const std::size_t at = cursor_;
    cursor_ += size;
    Put32(at, static_cast<std::uint32_t>(-static_cast<std::int32_t>(size)));
    return static_cast<std::uint32_t>(at - kBase);
  }

  // Payload position of the cell at `cell`, as a file offset.
  std::size_t At(std::uint32_t cell) const { return kBase + cell + 4; }

  void Put16(std::size_t at, std::uint16_t v) {
    image_[at] = static_cast<std::uint8_t>(v);
    image_[at + 1] = static_cast<std::uint8_t>(v >> 8);
  }
  void Put32(std::size_t at, std::uint32_t v) {
    for (std::size_t i = 0; i < 4; ++i) image_[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  }
  void Put64(std::size_t at, std::uint64_t v) {
    Put32(at, static_cast<std::uint32_t>(v));
    Put32(at + 4, static_cast<std::uint32_t>(v >> 32));
  }
  void PutBytes(std::size_t at, const void* data, std::size_t size) {
    if (size != 0) std::memcpy(image_.data() + at, data, size);
  }
  std::uint32_t Get32(std::size_t at) const {
    std::uint32_t v = 0;
    for (std::size_t i = 4; i-- > 0;) v = (v << 8) | image_[at + i];
    return v;
  }

  // Closes the last bin and the base block.
  Bytes Finish() {
    CloseBin();
    Put32(hive_test::kHiveBinsSizeOffset, static_cast<std::uint32_t>(image_.size() - kBase));
    hive_test::SealBaseBlock(&image_);
    return std::move(image_);
  }

 private:
  void NewBin(std::size_t cell_size) {
    CloseBin();
    const std::size_t size =
        std::max(kBinSize, (cell_size + kBinHeader + kBinSize - 1) & ~(kBinSize - 1));
    const std::size_t start = image_.size();
    image_.resize(start + size, 0);
    PutBytes(start, "hbin", 4);
    Put32(start + 4, static_cast<std::uint32_t>(start - kBase));
    Put32(start + 8, static_cast<std::uint32_t>(size));
    cursor_ = start + kBinHeader;
    bin_end_ = start + size;
  }

  // What is left of a bin is one free cell (positive size).
  void CloseBin() {
    if (cursor_ < bin_end_) Put32(cursor_, static_cast<std::uint32_t>(bin_end_ - cursor_));
    cursor_ = bin_end_;
  }

  Bytes image_;
  std::size_t cursor_;
  std::size_t bin_end_;
};

std::uint32_t NameHash(const std::string& name) {
  std::uint32_t hash = 0;
  for (char signed_c : name) {
    const auto c = static_cast<unsigned char>(signed_c);
    hash = hash * 37 + static_cast<std::uint32_t>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  }
  return hash;
}

class TreeWriter {
 public:
  explicit TreeWriter(Bytes empty_hive) : cells_(std::move(empty_hive)) {
    root_ = cells_.Get32(0x24);
    security_ = cells_.Get32(cells_.At(root_) + 0x2C);
  }

  Bytes Write(const Key& root) {
    FillKey(root_, root);
    // Every key refers to the one security cell.
    cells_.Put32(cells_.At(security_) + 0x0C, keys_ + 1);
    return cells_.Finish();
  }

 private:
  struct Entry {
    std::uint32_t cell;
    std::uint32_t hash;
  };

  std::uint32_t WriteKey(const Key& key, std::uint32_t parent) {
    const std::uint32_t nk = cells_.Allocate(0x4C + key.name.size());
    const std::size_t at = cells_.At(nk);
    cells_.PutBytes(at, "nk", 2);
    cells_.Put16(at + 0x02, kCompressedName);
    cells_.Put64(at + 0x04, kTimestamp);
    cells_.Put32(at + 0x10, parent);
    cells_.Put32(at + 0x2C, security_);
    cells_.Put32(at + 0x30, kNone);
    cells_.Put16(at + 0x48, static_cast<std::uint16_t>(key.name.size()));
    cells_.PutBytes(at + 0x4C, key.name.data(), key.name.size());
    ++keys_;
    FillKey(nk, key);
    return nk;
  }

  // Values and subkeys of the key whose nk cell is `nk`.
  void FillKey(std::uint32_t nk, const Key& key) {
    std::uint32_t value_list = kNone;
    std::uint32_t longest_value_name = 0;
    std::uint32_t largest_data = 0;
    if (!key.values.empty()) {
      std::vector<std::uint32_t> vks;
      for (const Value& value : key.values) {
        vks.push_back(WriteValue(value));
        longest_value_name =
            std::max(longest_value_name, 2 * static_cast<std::uint32_t>(value.name.size()));
        largest_data = std::max(largest_data, static_cast<std::uint32_t>(value.data.size()));
      }
      value_list = cells_.Allocate(4 * vks.size());
      for (std::size_t i = 0; i < vks.size(); ++i)
        cells_.Put32(cells_.At(value_list) + 4 * i, vks[i]);
    }

    std::vector<Entry> entries;
    std::uint32_t longest_subkey_name = 0;
    for (const auto& child : key.children) {
      entries.push_back({WriteKey(*child, nk), NameHash(child->name)});
      longest_subkey_name =
          std::max(longest_subkey_name, 2 * static_cast<std::uint32_t>(child->name.size()));
    }
    const std::uint32_t subkey_list = entries.empty() ? kNone : WriteSubkeyList(entries);

    const std::size_t at = cells_.At(nk);
    cells_.Put32(at + 0x14, static_cast<std::uint32_t>(entries.size()));
    cells_.Put32(at + 0x1C, subkey_list);
    cells_.Put32(at + 0x20, kNone);
    cells_.Put32(at + 0x24, static_cast<std::uint32_t>(key.values.size()));
    cells_.Put32(at + 0x28, value_list);
    cells_.Put32(at + 0x34, longest_subkey_name);
    cells_.Put32(at + 0x3C, longest_value_name);
    cells_.Put32(at + 0x40, largest_data);
  }

  std::uint32_t WriteValue(const Value& value) {
    const auto size = static_cast<std::uint32_t>(value.data.size());
    std::uint32_t data_cell = 0;
    if (size > 4) {
      data_cell = cells_.Allocate(size);
      cells_.PutBytes(cells_.At(data_cell), value.data.data(), size);
    }
    const std::uint32_t vk = cells_.Allocate(0x14 + value.name.size());
    const std::size_t at = cells_.At(vk);
    cells_.PutBytes(at, "vk", 2);
    cells_.Put16(at + 0x02, static_cast<std::uint16_t>(value.name.size()));
    if (size <= 4) {
      cells_.Put32(at + 0x04, size | 0x80000000u);
      cells_.PutBytes(at + 0x08, value.data.data(), size);
    } else {
      cells_.Put32(at + 0x04, size);
      cells_.Put32(at + 0x08, data_cell);
    }
    cells_.Put32(at + 0x0C, value.type);
    cells_.Put16(at + 0x10, 1);
    cells_.PutBytes(at + 0x14, value.name.data(), value.name.size());
    return vk;
  }

  std::uint32_t WriteHashList(const Entry* entries, std::size_t count) {
    const std::uint32_t lh = cells_.Allocate(4 + 8 * count);
    const std::size_t at = cells_.At(lh);
    cells_.PutBytes(at, "lh", 2);
    cells_.Put16(at + 2, static_cast<std::uint16_t>(count));
    for (std::size_t i = 0; i < count; ++i) {
      cells_.Put32(at + 4 + 8 * i, entries[i].cell);
      cells_.Put32(at + 8 + 8 * i, entries[i].hash);
    }
    return lh;
  }

  std::uint32_t WriteSubkeyList(const std::vector<Entry>& entries) {
    if (entries.size() <= kListChunk) return WriteHashList(entries.data(), entries.size());
    std::vector<std::uint32_t> lists;
    for (std::size_t first = 0; first < entries.size(); first += kListChunk) {
      lists.push_back(
          WriteHashList(entries.data() + first, std::min(kListChunk, entries.size() - first)));
    }
    const std::uint32_t ri = cells_.Allocate(4 + 4 * lists.size());
    const std::size_t at = cells_.At(ri);
    cells_.PutBytes(at, "ri", 2);
    cells_.Put16(at + 2, static_cast<std::uint16_t>(lists.size()));
    for (std::size_t i = 0; i < lists.size(); ++i) cells_.Put32(at + 4 + 4 * i, lists[i]);
    return ri;
  }

  CellWriter cells_;
  std::uint32_t root_;
  std::uint32_t security_;
  std::uint32_t keys_ = 0;
};

}  // namespace

std::vector<std::uint8_t> HiveImage(const Key& root) {
  return TreeWriter(hive_test::EmptyHiveImage()).Write(root);
}

}  // namespace bench
