#include "hive/check.h"

#include <unordered_map>
#include <vector>

#include "hive/format.h"
#include "hive/layout.h"
#include "hive/structure.h"

namespace hive {
namespace {

using namespace layout;

// One bit per 8-byte unit of the hive bins data: cells start only on such
// units, so a real hive's 187 MB need under 3 MB.
class CellMap {
 public:
  CellMap() = default;
  explicit CellMap(std::uint32_t bins_size)
      : words_((std::size_t{bins_size} / kCellAlignment + 63) / 64) {}
  void Set(std::uint32_t cell) {
    const std::uint32_t unit = cell / kCellAlignment;
    words_[unit / 64] |= std::uint64_t{1} << (unit % 64);
  }
  // Clears the cell's bit, and tells whether it was set.
  bool Take(std::uint32_t cell) {
    const std::uint32_t unit = cell / kCellAlignment;
    const std::uint64_t bit = std::uint64_t{1} << (unit % 64);
    std::uint64_t& word = words_[unit / 64];
    const bool was = (word & bit) != 0;
    word &= ~bit;
    return was;
  }

 private:
  std::vector<std::uint64_t> words_;
};

// The check, from the base block down. Keys wait on an explicit stack: a
// crafted hive can nest them as deep as it has room for.
class Checker {
 public:
  explicit Checker(std::span<const std::uint8_t> image) : image_(image) {}

  CheckResult Run() {
    if (!BaseBlock() || !Bins()) return result_;
    if (!ClaimKey(Load32(image_.data() + kRootCellOffset))) return result_;
    while (!pending_.empty()) {
      const std::uint32_t key = pending_.back();
      pending_.pop_back();
      if (!Key(key)) return result_;
    }
    return result_;
  }

 private:
  bool Fail(Fault fault, std::uint32_t where) {
    result_ = {fault, where};
    return false;
  }

  bool BaseBlock() {
    if (image_.size() < kBaseBlockSize) return Fail(Fault::kBaseBlock, 0);
    const std::uint8_t* base = image_.data();
    if (const auto field = BaseBlockFault(base, {kFileTypePrimary})) {
      return Fail(Fault::kBaseBlock, static_cast<std::uint32_t>(*field));
    }
    minor_ = Load32(base + kMinorVersionOffset);
    if (minor_ < 3 || minor_ > 6) return Fail(Fault::kBaseBlock, kMinorVersionOffset);
    bins_size_ = Load32(base + kBinsSizeOffset);
    if (bins_size_ == 0 || bins_size_ > image_.size() - kBaseBlockSize) {
      return Fail(Fault::kBaseBlock, kBinsSizeOffset);
    }
    bins_ = base + kBaseBlockSize;
    return true;
  }

  // Walks every bin and every cell in it, and notes where allocated cells
  // start: the only places a reference may point at (and only once).
  // Faults are reported as a walk in file order meets them.
  bool Bins() {
    unclaimed_ = CellMap(bins_size_);
    std::uint32_t bad_cell = kNoCell;
    const std::uint32_t end =
        WalkBins(bins_, bins_size_, [&](std::uint32_t bin, std::uint32_t size) {
          const std::uint32_t cells_end =
              WalkCells(bins_, bin, bin + size, [&](std::uint32_t cell, std::uint32_t raw) {
                if (CellIsAllocated(raw)) unclaimed_.Set(cell);
                return true;
              });
          if (cells_end != bin + size) bad_cell = cells_end;
          return bad_cell == kNoCell;
        });
    if (bad_cell != kNoCell) return Fail(Fault::kCell, bad_cell);
    return end == bins_size_ || Fail(Fault::kBin, end);
  }

  // Whether an allocated cell starts at `cell`, found by walking the
  // (sound) bins again: the map keeps no trace of cells already claimed,
  // and this is asked only once, of a hive being refused.
  bool StartsAllocatedCell(std::uint32_t cell) const {
    bool allocated = false;
    WalkBins(bins_, bins_size_, [&](std::uint32_t bin, std::uint32_t size) {
      if (cell >= bin + size) return true;
      WalkCells(bins_, bin, bin + size, [&](std::uint32_t at, std::uint32_t raw) {
        if (at == cell) allocated = CellIsAllocated(raw);
        return at < cell;
      });
      return false;
    });
    return allocated;
  }

  const std::uint8_t* Data(std::uint32_t cell) const { return bins_ + cell + kCellHeaderSize; }

  // The records a list names are all read next, one after another: asked
  // for together, their fetches from memory overlap instead of queueing.
  void Prefetch(std::uint32_t cell) const {
    if (cell < bins_size_) __builtin_prefetch(bins_ + cell);
  }
  // Bytes of data the (checked) cell can hold.
  std::uint32_t Capacity(std::uint32_t cell) const {
    return CellSize(Load32(bins_ + cell)) - kCellHeaderSize;
  }

  // Takes the cell at `cell` for the one reference being followed: it must
  // start an allocated cell that holds at least `need` bytes and that no
  // other reference has taken.
  bool Claim(std::uint32_t cell, std::uint64_t need) {
    if (cell >= bins_size_ || cell % kCellAlignment != 0 || !unclaimed_.Take(cell)) {
      return Fail(StartsAllocatedCell(cell) ? Fault::kCrossLink : Fault::kDangling, cell);
    }
    return Capacity(cell) >= need || Fail(Fault::kTooSmall, cell);
  }

  bool ClaimRecord(std::uint32_t cell, std::uint32_t need, std::uint16_t signature) {
    if (!Claim(cell, need)) return false;
    if (Load16(Data(cell)) != signature) return Fail(Fault::kKind, cell);
    return true;
  }

  bool ClaimKey(std::uint32_t key) {
    if (!ClaimRecord(key, key::kName, kKeySignature)) return false;
    if (key::kName + std::uint32_t{Load16(Data(key) + key::kNameLength)} > Capacity(key)) {
      return Fail(Fault::kName, key);
    }
    pending_.push_back(key);
    return true;
  }

  bool Key(std::uint32_t key) {
    const std::uint8_t* node = Data(key);
    if (!ClaimSecurity(Load32(node + key::kSecurity))) return false;
    const std::uint32_t class_name = Load32(node + key::kClassName);
    if (class_name != kNoCell && !Claim(class_name, Load16(node + key::kClassLength))) {
      return false;
    }
    return Values(key) && Subkeys(key);
  }

  // A security cell is checked by the first key that names it, and counted
  // for every key: no more keys may share it than its reference count says.
  bool ClaimSecurity(std::uint32_t cell) {
    const auto seen = security_.find(cell);
    if (seen != security_.end()) {
      if (++seen->second > Load32(Data(cell) + security::kReferenceCount)) {
        return Fail(Fault::kCount, cell);
      }
      return true;
    }
    if (!ClaimRecord(cell, security::kDescriptor, kSecuritySignature)) return false;
    const std::uint8_t* record = Data(cell);
    if (std::uint64_t{security::kDescriptor} + Load32(record + security::kDescriptorSize) >
        Capacity(cell)) {
      return Fail(Fault::kTooSmall, cell);
    }
    if (Load32(record + security::kReferenceCount) == 0) return Fail(Fault::kCount, cell);
    security_.emplace(cell, 1);
    return true;
  }
  bool Values(std::uint32_t key) {
    const std::uint32_t count = Load32(Data(key) + key::kValueCount);
    const std::uint32_t list = Load32(Data(key) + key::kValueList);
    if (list == kNoCell) return count == 0 || Fail(Fault::kCount, key);
    if (!Claim(list, 0)) return false;
    if (Capacity(list) / 4 < count) return Fail(Fault::kCount, list);
    for (std::uint32_t i = 0; i < count; ++i) Prefetch(Load32(Data(list) + 4 * i));
    for (std::uint32_t i = 0; i < count; ++i) {
      if (!Value(Load32(Data(list) + 4 * i))) return false;
    }
    return true;
  }

  bool Value(std::uint32_t cell) {
    if (!ClaimRecord(cell, value::kName, kValueSignature)) return false;
    const std::uint8_t* record = Data(cell);
    if (value::kName + std::uint32_t{Load16(record + value::kNameLength)} > Capacity(cell)) {
      return Fail(Fault::kName, cell);
    }
    const std::uint32_t size = Load32(record + value::kDataSize);
    if ((size & value::kInlineData) != 0) {
      return (size & ~value::kInlineData) <= value::kMaxInlineSize || Fail(Fault::kData, cell);
    }
    if (size == 0) return true;  // no data: the data field is not a reference
    const std::uint32_t data = Load32(record + value::kData);
    if (!Claim(data, 0)) return false;
    if (StorageOf(size, Capacity(data)) == Storage::kCell) return true;
    return BigData(data, size);
  }

  bool BigData(std::uint32_t cell, std::uint32_t size) {
    if (minor_ < big::kFirstMinorVersion || Capacity(cell) < big::kSize ||
        Load16(Data(cell)) != kBigDataSignature) {
      return Fail(Fault::kData, cell);
    }
    const std::uint32_t count = Load16(Data(cell) + big::kSegmentCount);
    if (count != SegmentCount(size)) return Fail(Fault::kCount, cell);
    const std::uint32_t list = Load32(Data(cell) + big::kSegmentList);
    if (!Claim(list, 0)) return false;
    if (Capacity(list) / 4 < count) return Fail(Fault::kCount, list);
    std::uint32_t left = size;
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::uint32_t part = left < big::kSegmentSize ? left : big::kSegmentSize;
      if (!Claim(Load32(Data(list) + 4 * i), part)) return false;
      left -= part;
    }
    return true;
  }

  // A key's subkey list is a leaf, or an index root over leaves; the
  // elements of all its leaves together must be exactly its subkeys.
  bool Subkeys(std::uint32_t key) {
    const std::uint32_t count = Load32(Data(key) + key::kSubkeyCount);
    const std::uint32_t list = Load32(Data(key) + key::kSubkeyList);
    if (list == kNoCell) return count == 0 || Fail(Fault::kCount, key);
    if (!Claim(list, list::kElements)) return false;
    const std::uint16_t signature = Load16(Data(list));
    std::uint64_t found = 0;
    if (signature == kIndexRootSignature) {
      const std::uint32_t leaves = Load16(Data(list) + list::kCount);
      if (Capacity(list) < list::kElements + std::uint64_t{4} * leaves) {
        return Fail(Fault::kCount, list);
      }
      for (std::uint32_t i = 0; i < leaves; ++i) {
        const std::uint32_t leaf = Load32(Data(list) + list::kElements + 4 * i);
        if (!Claim(leaf, list::kElements) || !Leaf(leaf, &found)) return false;
      }
    } else if (!Leaf(list, &found)) {
      return false;
    }
    return found == count || Fail(Fault::kCount, key);
  }

  // `leaf` is claimed already; claims the keys it lists.
  bool Leaf(std::uint32_t leaf, std::uint64_t* found) {
    const std::uint16_t signature = Load16(Data(leaf));
    if (!IsSubkeyLeaf(signature)) return Fail(Fault::kKind, leaf);
    const std::uint32_t count = Load16(Data(leaf) + list::kCount);
    const std::uint32_t element = SubkeyElementSize(signature);
    if (Capacity(leaf) < list::kElements + std::uint64_t{element} * count) {
      return Fail(Fault::kCount, leaf);
    }
    for (std::uint32_t i = 0; i < count; ++i) {
      Prefetch(Load32(Data(leaf) + list::kElements + element * i));
    }
    for (std::uint32_t i = 0; i < count; ++i) {
      if (!ClaimKey(Load32(Data(leaf) + list::kElements + element * i))) return false;
    }
    *found += count;
    return true;
  }

  std::span<const std::uint8_t> image_;
  const std::uint8_t* bins_ = nullptr;
  std::uint32_t bins_size_ = 0;
  std::uint32_t minor_ = 0;
  CellMap unclaimed_;                   // allocated cells no reference has taken yet
  std::vector<std::uint32_t> pending_;  // keys claimed, their contents not yet checked
  // Security cells met, and how many keys use each.
  std::unordered_map<std::uint32_t, std::uint64_t> security_;
  CheckResult result_;
};

}  // namespace

CheckResult CheckHiveImage(std::span<const std::uint8_t> image) {
  return Checker(image).Run();
}

const char* FaultName(Fault fault) {
  switch (fault) {
    case Fault::kNone:
      return "none";
    case Fault::kBaseBlock:
      return "base block field";
    case Fault::kBin:
      return "hive bin header";
    case Fault::kCell:
      return "cell size";
    case Fault::kDangling:
      return "reference to no allocated cell";
    case Fault::kTooSmall:
      return "cell too small";
    case Fault::kKind:
      return "wrong kind of record";
    case Fault::kCrossLink:
      return "cell referenced twice";
    case Fault::kCount:
      return "count disagrees";
    case Fault::kName:
      return "name past its cell";
    case Fault::kData:
      return "value data size";
  }
  return "unknown";
}

}  // namespace hive
