#include "hive/check.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "hive/format.h"
#include "hive/large_memory.h"
#include "hive/layout.h"
#include "hive/two_threads.h"

namespace hive {
namespace {

using namespace layout;

// Hives smaller than this are checked by one thread: a second one would
// cost more to start than it saves.
constexpr std::uint32_t kTwoThreadsFrom = 8u << 20;
std::uint32_t two_threads_from = kTwoThreadsFrom;

// One bit per 8-byte unit of the hive bins data: cells start only on such
// units, so a real hive's 187 MB need under 3 MB.
class CellMap {
 public:
  CellMap() = default;
  explicit CellMap(std::uint32_t bins_size) {
    const std::size_t bytes = (std::size_t{bins_size} / kCellAlignment + 63) / 64 * 8;
    std::optional<LargeMemory> memory = LargeMemory::Reserve(bytes);
    if (!memory || !memory->Use(bytes)) throw std::bad_alloc();
    memory->Prefault(0, bytes);
    memory_ = std::move(*memory);
  }
  // Not safe for two threads on one 64-bit word (512 bytes of the hive).
  void Set(std::uint32_t cell) {
    const std::uint32_t unit = cell / kCellAlignment;
    Words()[unit / 64] |= std::uint64_t{1} << (unit % 64);
  }
  // Clears the cell's bit, and tells whether it was set: safe for any
  // number of threads.
  bool Take(std::uint32_t cell) {
    const std::uint32_t unit = cell / kCellAlignment;
    const std::uint64_t bit = std::uint64_t{1} << (unit % 64);
    std::atomic_ref<std::uint64_t> word(Words()[unit / 64]);
    return (word.fetch_and(~bit, std::memory_order_relaxed) & bit) != 0;
  }

 private:
  std::uint64_t* Words() const { return reinterpret_cast<std::uint64_t*>(memory_.data()); }

  LargeMemory memory_;  // zero when taken
};

// Keys whose subtrees are still to be checked, handed between the threads
// of a check: a thread that runs out takes what another set aside for it.
struct WorkPool {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::uint32_t> keys;
  int threads = 0;
  int idle = 0;
  std::atomic<bool> wanted{false};  // a thread waits for keys
  std::atomic<bool> stop{false};    // a thread found a fault
};

class Walker;

// The parts of a check all its threads share.
class Checker {
 public:
  explicit Checker(std::span<const std::uint8_t> image) : image_(image) {}

  CheckResult Run() {
    if (!BaseBlock() || !Bins()) return result_;
    Tree();
    return result_;
  }

 private:
  friend class Walker;

  bool Fail(Fault fault, std::uint32_t where) {
    result_ = {fault, where};
    return false;
  }

  bool BaseBlock() {
    if (image_.size() < kBaseBlockSize) return Fail(Fault::kBaseBlock, 0);
    const std::uint8_t* base = image_.data();
    if (Load32(base + kSignatureOffset) != kRegfSignature) {
      return Fail(Fault::kBaseBlock, kSignatureOffset);
    }
    if (Load32(base + kMajorVersionOffset) != kMajorVersion) {
      return Fail(Fault::kBaseBlock, kMajorVersionOffset);
    }
    minor_ = Load32(base + kMinorVersionOffset);
    if (minor_ < 3 || minor_ > 6) return Fail(Fault::kBaseBlock, kMinorVersionOffset);
    if (Load32(base + kFileTypeOffset) != kFileTypePrimary) {
      return Fail(Fault::kBaseBlock, kFileTypeOffset);
    }
    if (Load32(base + kFileFormatOffset) != kDirectLoadFormat)
      return Fail(Fault::kBaseBlock, kFileFormatOffset);
    bins_size_ = Load32(base + kBinsSizeOffset);
    if (bins_size_ == 0 || bins_size_ % kPageSize != 0 || bins_size_ > kMaxBinsSize ||
        bins_size_ > image_.size() - kBaseBlockSize) {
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
    // The headers first: they say where the bins are, so that the cells of
    // a large hive can be walked in two parts at once.
    std::uint32_t sound = 0;   // the bins before it have sound headers
    std::uint32_t middle = 0;  // the first bin in the second half
    while (sound < bins_size_) {
      const std::uint8_t* header = bins_ + sound;
      const std::uint32_t size = Load32(header + 8);
      if (Load32(header) != kBinSignature || Load32(header + 4) != sound || size == 0 ||
          size % kPageSize != 0 || size > bins_size_ - sound) {
        break;
      }
      if (sound < bins_size_ / 2) middle = sound + size;
      sound += size;
    }
    middle = std::min(middle, sound);
    // The two parts set bits in different words of the map: bins start on
    // 4 KB, a word covers 512 bytes.
    CheckResult first, second;
    MaybeInTwo(
        sound >= two_threads_from, [&] { first = Cells(0, middle); },
        [&] { second = Cells(middle, sound); });
    const CheckResult cells = first.ok() ? second : first;
    if (!cells.ok()) return Fail(cells.fault, cells.where);
    return sound == bins_size_ || Fail(Fault::kBin, sound);
  }

  // The cells of the bins from `bin` (whose headers are sound) to `end`.
  CheckResult Cells(std::uint32_t bin, std::uint32_t end) {
    while (bin < end) {
      const std::uint32_t bin_end = bin + Load32(bins_ + bin + 8);
      for (std::uint32_t cell = bin + kBinHeaderSize; cell < bin_end;) {
        const std::uint32_t raw = Load32(bins_ + cell);
        const std::uint32_t size = CellSize(raw);
        if (size < kCellAlignment || size % kCellAlignment != 0 || size > bin_end - cell) {
          return {Fault::kCell, cell};
        }
        if (CellIsAllocated(raw)) unclaimed_.Set(cell);
        cell += size;
      }
      bin = bin_end;
    }
    return {};
  }

  // Whether an allocated cell starts at `cell`, found by walking the
  // (sound) bins again: the map keeps no trace of cells already claimed,
  // and this is asked only once, of a hive being refused.
  bool StartsAllocatedCell(std::uint32_t cell) const {
    for (std::uint32_t bin = 0; bin < bins_size_;) {
      const std::uint32_t end = bin + Load32(bins_ + bin + 8);
      for (std::uint32_t at = bin + kBinHeaderSize; cell < end && at <= cell;) {
        const std::uint32_t raw = Load32(bins_ + at);
        if (at == cell) return CellIsAllocated(raw);
        at += CellSize(raw);
      }
      bin = end;
    }
    return false;
  }

  void Tree();

  std::span<const std::uint8_t> image_;
  const std::uint8_t* bins_ = nullptr;
  std::uint32_t bins_size_ = 0;
  std::uint32_t minor_ = 0;
  CellMap unclaimed_;  // allocated cells no reference has taken yet
  // Security cells are shared by many keys: each is checked by the first
  // thread that meets it, and counted by each thread on its own.
  std::mutex security_mutex_;
  std::unordered_set<std::uint32_t> security_checked_;
  CheckResult result_;
};

// One thread's part of the walk from the root down. Keys wait on an
// explicit stack: a crafted hive can nest them as deep as it has room for.
class Walker {
 public:
  Walker(Checker& hive, WorkPool* pool) : hive_(hive), pool_(pool) {}
  Walker(const Walker&) = delete;
  Walker& operator=(const Walker&) = delete;

  const CheckResult& result() const { return result_; }
  const std::unordered_map<std::uint32_t, std::uint64_t>& security() const { return security_; }

  bool ClaimRoot() { return ClaimKey(Load32(hive_.image_.data() + kRootCellOffset)); }

  // Checks keys until none is left, or a fault is found (here or, through
  // the pool, by another thread).
  void Run() {
    do {
      while (!pending_.empty()) {
        if (pool_->stop.load(std::memory_order_relaxed)) return;
        const std::uint32_t key = pending_.back();
        pending_.pop_back();
        if (!Key(key)) {
          Stop();
          return;
        }
        if (pool_->wanted.load(std::memory_order_relaxed)) Share();
      }
    } while (TakeShared());
  }

 private:
  bool Fail(Fault fault, std::uint32_t where) {
    result_ = {fault, where};
    return false;
  }

  void Stop() {
    const std::lock_guard<std::mutex> lock(pool_->mutex);
    pool_->stop = true;
    pool_->changed.notify_all();
  }

  // Sets aside the keys nearest the root (with the most below them) for a
  // thread that waits.
  void Share() {
    if (pending_.size() < 2) return;
    const std::lock_guard<std::mutex> lock(pool_->mutex);
    const auto half = pending_.begin() + static_cast<std::ptrdiff_t>(pending_.size() / 2);
    pool_->keys.insert(pool_->keys.end(), pending_.begin(), half);
    pending_.erase(pending_.begin(), half);
    pool_->wanted = false;
    pool_->changed.notify_all();
  }

  // Waits for keys set aside by another thread; false when there are none
  // left to come: every thread is out of keys, or one found a fault.
  bool TakeShared() {
    std::unique_lock<std::mutex> lock(pool_->mutex);
    ++pool_->idle;
    while (pool_->keys.empty() && pool_->idle < pool_->threads && !pool_->stop) {
      pool_->wanted = true;
      pool_->changed.wait(lock);
    }
    if (pool_->keys.empty() || pool_->stop) {
      pool_->changed.notify_all();
      return false;
    }
    --pool_->idle;
    pending_.swap(pool_->keys);
    return true;
  }

  const std::uint8_t* Data(std::uint32_t cell) const {
    return hive_.bins_ + cell + kCellHeaderSize;
  }

  // The records a list names are all read next, one after another: asked
  // for together, their fetches from memory overlap instead of queueing.
  void Prefetch(std::uint32_t cell) const {
    if (cell < hive_.bins_size_) __builtin_prefetch(hive_.bins_ + cell);
  }
  // Bytes of data the (checked) cell can hold.
  std::uint32_t Capacity(std::uint32_t cell) const {
    return CellSize(Load32(hive_.bins_ + cell)) - kCellHeaderSize;
  }

  // Takes the cell at `cell` for the one reference being followed: it must
  // start an allocated cell that holds at least `need` bytes and that no
  // other reference has taken.
  bool Claim(std::uint32_t cell, std::uint64_t need) {
    if (cell >= hive_.bins_size_ || cell % kCellAlignment != 0 || !hive_.unclaimed_.Take(cell)) {
      return Fail(hive_.StartsAllocatedCell(cell) ? Fault::kCrossLink : Fault::kDangling, cell);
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

  bool ClaimSecurity(std::uint32_t cell) {
    const auto seen = security_.find(cell);
    if (seen != security_.end()) {
      if (++seen->second > Load32(Data(cell) + security::kReferenceCount)) {
        return Fail(Fault::kCount, cell);
      }
      return true;
    }
    {
      const std::lock_guard<std::mutex> lock(hive_.security_mutex_);
      if (!hive_.security_checked_.contains(cell)) {
        if (!ClaimRecord(cell, security::kDescriptor, kSecuritySignature)) return false;
        const std::uint8_t* record = Data(cell);
        if (std::uint64_t{security::kDescriptor} + Load32(record + security::kDescriptorSize) >
            Capacity(cell)) {
          return Fail(Fault::kTooSmall, cell);
        }
        if (Load32(record + security::kReferenceCount) == 0) return Fail(Fault::kCount, cell);
        hive_.security_checked_.insert(cell);
      }
    }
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
    if (hive_.minor_ < big::kFirstMinorVersion || Capacity(cell) < big::kSize ||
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

  Checker& hive_;
  WorkPool* pool_;
  std::vector<std::uint32_t> pending_;
  // Security cells this thread met, and how many of its keys use each.
  std::unordered_map<std::uint32_t, std::uint64_t> security_;
  CheckResult result_;
};

// From the root down, by two threads for a large hive. Every reference is
// followed by exactly one of them; which one does not change the result.
void Checker::Tree() {
  WorkPool pool;
  pool.threads = bins_size_ >= two_threads_from ? 2 : 1;
  Walker first(*this, &pool);
  Walker second(*this, &pool);
  if (!first.ClaimRoot()) {
    result_ = first.result();
    return;
  }
  std::thread other;
  if (pool.threads == 2) {
    try {
      other = std::thread([&] { second.Run(); });
    } catch (const std::system_error&) {
      pool.threads = 1;  // no thread to be had: this one walks alone
    }
  }
  first.Run();
  if (other.joinable()) other.join();
  for (const Walker* walker : {&first, &second}) {
    if (!walker->result().ok()) {
      result_ = walker->result();
      return;
    }
  }
  // The keys that share each security cell, counted by both threads.
  for (const auto& [cell, count] : second.security()) {
    const auto also = first.security().find(cell);
    const std::uint64_t total = count + (also == first.security().end() ? 0 : also->second);
    if (total > Load32(bins_ + cell + kCellHeaderSize + security::kReferenceCount)) {
      Fail(Fault::kCount, cell);
      return;
    }
  }
}

}  // namespace

CheckResult CheckHiveImage(std::span<const std::uint8_t> image) {
  return Checker(image).Run();
}

std::uint32_t SetCheckInTwoThreadsFromForTesting(std::uint32_t bins_size) {
  return std::exchange(two_threads_from, bins_size);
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
