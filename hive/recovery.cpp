#include "hive/recovery.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <map>
#include <span>

#include "hive/format.h"
#include "hive/log_file.h"
#include "hive/structure.h"

namespace hive {
namespace {

std::span<const std::uint8_t> Bytes(const std::optional<std::vector<std::uint8_t>>& file) {
  if (!file) return {};
  return *file;
}

std::uint32_t HighestSequence(std::span<const std::uint8_t> hive, const Logs& logs) {
  std::uint32_t highest = 0;
  if (hive.size() >= kSecondarySequenceOffset + 4) {
    highest = std::max(Load32(hive.data() + kPrimarySequenceOffset),
                       Load32(hive.data() + kSecondarySequenceOffset));
  }
  for (const auto* log : {&logs.log, &logs.log1, &logs.log2})
    highest = std::max(highest, HighestLogSequence(Bytes(*log)));
  return highest;
}

// A base block whose checksum holds but whose fields no Windows would load:
// nothing to recover it from, since only a wrong checksum sends Windows to
// the log's copy.
bool IsSanePrimary(const std::uint8_t* base) {
  return !BaseBlockFault(base, {kFileTypePrimary});
}

// What the choice of logs depends on in the primary file.
struct Primary {
  bool checksum_ok;
  std::uint32_t secondary_sequence;
  // The base block's, or the first bin's backup copy when the base block's
  // checksum is wrong; old-format logs must carry the same.
  std::optional<std::uint64_t> last_written;
};

Primary ReadPrimary(std::span<const std::uint8_t> hive) {
  const std::uint8_t* base = hive.data();
  Primary primary{Load32(base + kChecksumOffset) == BaseBlockChecksum(base),
                  Load32(base + kSecondarySequenceOffset), std::nullopt};
  if (primary.checksum_ok) {
    primary.last_written = Load64(base + kLastWrittenOffset);
  } else if (hive.size() >= kBaseBlockSize + layout::bin::kTimestamp + 8) {
    primary.last_written = layout::BinHeader{base + kBaseBlockSize}.timestamp();
  }
  return primary;
}

struct Candidate {
  std::span<const std::uint8_t> bytes;
  LogBaseBlock header;
};

// A log whose valid base block is of type `type`; an old-format log's may
// be of either old type.
std::optional<Candidate> ReadCandidate(std::span<const std::uint8_t> bytes, std::uint32_t type) {
  // No valid base block reads as file type 0, which no log has.
  const LogBaseBlock header = ReadLogBaseBlock(bytes).value_or(LogBaseBlock{});
  const bool old_type2 = type == kFileTypeOldLog && header.file_type == kFileTypeOldLogType2;
  if (header.file_type != type && !old_type2) return std::nullopt;
  return Candidate{bytes, header};
}

// The steps to apply, in order, and the log whose base block replaces the
// primary's (empty when the primary's own is kept).
struct Plan {
  std::span<const std::uint8_t> base_block_from;
  std::vector<LogEntry> steps;
};

// The first entry applied must open its log (its number is the log's base
// block's); every later one, in the same log or the next, continues N -> N+1.
std::vector<LogEntry> ChainEntries(const std::vector<Candidate>& logs) {
  std::vector<LogEntry> chain;
  for (const Candidate& log : logs) {
    for (LogEntry& entry : ReadNewFormatEntries(log.bytes)) {
      const std::uint32_t expected =
          chain.empty() ? log.header.sequence : chain.back().sequence + 1;
      if (entry.sequence != expected) break;
      chain.push_back(std::move(entry));
    }
  }
  return chain;
}

// Logs are ordered by the sequence number of their base block, which is the
// number of their first entry: Windows alternates between the two files, so
// either may hold the earlier entries.
std::optional<Plan> PlanNewFormat(const Primary& primary, std::vector<Candidate> logs) {
  Plan plan;
  if (primary.checksum_ok) {
    // Entries older than the primary's last completed write are already in it.
    std::erase_if(logs, [&](const Candidate& log) {
      return log.header.sequence < primary.secondary_sequence;
    });
    std::stable_sort(logs.begin(), logs.end(), [](const Candidate& a, const Candidate& b) {
      return a.header.sequence < b.header.sequence;
    });
  } else {
    // Without a trustworthy base block, only the newest log is used, and its
    // copy of the base block stands in for the primary's.
    if (logs.empty()) return std::nullopt;
    auto newest = std::max_element(logs.begin(), logs.end(), [](const auto& a, const auto& b) {
      return a.header.sequence < b.header.sequence;
    });
    const Candidate chosen = *newest;
    logs.assign(1, chosen);
    plan.base_block_from = chosen.bytes.first(kSectorSize);
  }
  plan.steps = ChainEntries(logs);
  if (plan.steps.empty()) return std::nullopt;
  return plan;
}

// Old-format logs hold one cumulative set of dirty sectors each. LOG1 serves
// when its timestamp matches the primary's; otherwise LOG2 serves if it is
// newer than LOG1 or LOG1's base block is invalid, whatever its own timestamp
// (the choice Windows 8 and later Windows 7 kernels make).
std::optional<Plan> PlanOldFormat(const Primary& primary, const std::optional<Candidate>& first,
                                  const std::optional<Candidate>& second) {
  const Candidate* chosen = nullptr;
  if (first && primary.last_written == first->header.last_written) {
    chosen = &*first;
  } else if (second && (!first || second->header.last_written > first->header.last_written)) {
    chosen = &*second;
  }
  if (chosen == nullptr) return std::nullopt;
  std::optional<LogEntry> step = ReadOldFormatLog(chosen->bytes, chosen->header);
  if (!step) return std::nullopt;
  Plan plan;
  if (!primary.checksum_ok) plan.base_block_from = chosen->bytes.first(kSectorSize);
  plan.steps.push_back(std::move(*step));
  return plan;
}

std::optional<Plan> PlanFromDualLogs(const Primary& primary, const Logs& logs) {
  std::optional<Candidate> new1 = ReadCandidate(Bytes(logs.log1), kFileTypeNewLog);
  std::optional<Candidate> new2 = ReadCandidate(Bytes(logs.log2), kFileTypeNewLog);
  if (new1 || new2) {
    std::vector<Candidate> candidates;
    if (new1) candidates.push_back(*new1);
    if (new2) candidates.push_back(*new2);
    return PlanNewFormat(primary, std::move(candidates));
  }
  return PlanOldFormat(primary, ReadCandidate(Bytes(logs.log1), kFileTypeOldLog),
                       ReadCandidate(Bytes(logs.log2), kFileTypeOldLog));
}

std::optional<Plan> PlanFromSingleLog(const Primary& primary, const Logs& logs) {
  const std::span<const std::uint8_t> bytes = Bytes(logs.log);
  if (std::optional<Candidate> log = ReadCandidate(bytes, kFileTypeNewLog))
    return PlanNewFormat(primary, {*log});
  return PlanOldFormat(primary, ReadCandidate(bytes, kFileTypeOldLog), std::nullopt);
}

// The hive image being recovered, with the pages of its bins data that no
// longer hold the file's bytes.
class Image {
 public:
  explicit Image(HiveBytes& bytes) : bytes_(bytes) {}

  std::uint8_t* base() { return bytes_.Bytes().data(); }
  std::uint8_t* bins() { return base() + kBaseBlockSize; }
  std::size_t bins_present() { return bytes_.Bytes().size() - kBaseBlockSize; }
  const std::vector<bool>& changed() const { return changed_; }

  // Pages the hive grows by are new memory in Windows: zeros until a log
  // entry writes them.
  void ZeroFill(std::size_t from, std::size_t to) {
    bytes_.BeforeChange(from, to - from);
    if (bytes_.Bytes().size() < kBaseBlockSize + to) bytes_.Grow(kBaseBlockSize + to);
    std::fill(bins() + from, bins() + to, std::uint8_t{0});
    Mark(from, to);
  }

  void Write(const PageWrite& write) {
    bytes_.BeforeChange(write.offset, write.bytes.size());
    std::memcpy(bins() + write.offset, write.bytes.data(), write.bytes.size());
    Mark(write.offset, std::size_t{write.offset} + write.bytes.size());
  }

 private:
  void Mark(std::size_t from, std::size_t to) {
    if (from >= to) return;
    const std::size_t last_page = (to - 1) / kPageSize;
    if (changed_.size() <= last_page) changed_.resize(last_page + 1);
    for (std::size_t page = from / kPageSize; page <= last_page; ++page) changed_[page] = true;
  }

  HiveBytes& bytes_;
  std::vector<bool> changed_;
};

// Stretches of the hive bins data that hold zeros only because the hive
// grew there, in bytes.
class Unwritten {
 public:
  void Add(std::uint64_t from, std::uint64_t to) {
    if (from >= to) return;
    Remove(from, to);
    ranges_.emplace(from, to);
  }
  void Remove(std::uint64_t from, std::uint64_t to) {
    auto it = ranges_.lower_bound(from);
    if (it != ranges_.begin() && std::prev(it)->second > from) --it;
    while (it != ranges_.end() && it->first < to) {
      const auto [start, end] = *it;
      it = ranges_.erase(it);
      if (start < from) ranges_.emplace(start, from);
      if (end > to) ranges_.emplace(to, end);
    }
  }
  bool Any(std::uint64_t from, std::uint64_t to) const {
    auto it = ranges_.lower_bound(from);
    if (it != ranges_.begin() && std::prev(it)->second > from) return true;
    return it != ranges_.end() && it->first < to;
  }

 private:
  std::map<std::uint64_t, std::uint64_t> ranges_;  // start -> end
};

// Windows adds a hive bin with every page of it dirty, so a log holds every
// page the hive grows by; a page of growth no entry writes is zeros, no
// hive bin, and the recovered hive would be refused anyway. That is judged
// here, before memory is taken for the growth: a size an entry names costs
// nothing until the logs are shown to fill it. `present` is how much of the
// hive bins data the file holds, `bins_size` the size recovery starts from.
bool GrowthIsWritten(const Plan& plan, std::uint64_t present, std::uint32_t bins_size) {
  Unwritten zeros;
  zeros.Add(present, bins_size);
  for (const LogEntry& step : plan.steps) {
    if (step.bins_size < bins_size) {
      if (zeros.Any(step.bins_size, bins_size)) return false;
      zeros.Remove(step.bins_size, bins_size);
    }
    zeros.Add(bins_size, step.bins_size);
    bins_size = step.bins_size;
    for (const PageWrite& write : step.writes)
      zeros.Remove(write.offset, std::uint64_t{write.offset} + write.bytes.size());
  }
  return !zeros.Any(0, bins_size);
}

// A vector's bytes, grown by resizing it.
class VectorBytes final : public HiveBytes {
 public:
  explicit VectorBytes(std::vector<std::uint8_t>& bytes) : bytes_(bytes) {}
  std::span<std::uint8_t> Bytes() override { return bytes_; }
  void Grow(std::size_t size) override { bytes_.resize(size); }

 private:
  std::vector<std::uint8_t>& bytes_;
};

// Applies the plan; returns the hive bins data size it ends with.
std::uint32_t Apply(Image& image, const Plan& plan) {
  if (!plan.base_block_from.empty()) {
    std::memcpy(image.base(), plan.base_block_from.data(), kSectorSize);
    Store32(image.base() + kFileTypeOffset, kFileTypePrimary);
  }
  // A primary shorter than its base block says lacks those pages altogether.
  std::uint32_t bins_size = Load32(image.base() + kBinsSizeOffset);
  if (image.bins_present() < bins_size) image.ZeroFill(image.bins_present(), bins_size);
  for (const LogEntry& step : plan.steps) {
    if (step.bins_size > bins_size) image.ZeroFill(bins_size, step.bins_size);
    bins_size = step.bins_size;
    for (const PageWrite& write : step.writes) image.Write(write);
  }
  return bins_size;
}

void SealRecoveredBaseBlock(std::uint8_t* base, const LogEntry& last, std::uint32_t bins_size) {
  Store32(base + kPrimarySequenceOffset, last.sequence);
  Store32(base + kSecondarySequenceOffset, last.sequence);
  Store32(base + kFileTypeOffset, kFileTypePrimary);
  Store32(base + kBinsSizeOffset, bins_size);
  const std::uint32_t flags = Load32(base + kFlagsOffset);
  Store32(base + kFlagsOffset, (flags & ~kFlagKtmLocked) | (last.flags & kFlagKtmLocked));
  SealBaseBlock(base);
}

// Windows checks every hive bin a log touched: a broken one is replaced by an
// empty dummy bin (new format) or ends recovery there (old format), silently
// losing what the log held for it. We refuse the hive instead. A broken bin no
// log touched was broken in the file already; the image check refuses it.
bool DirtyBinsAreSound(Image& image, std::uint32_t bins_size) {
  const std::vector<bool>& changed = image.changed();
  const std::uint32_t broken =
      WalkBins(image.bins(), bins_size, [](std::uint32_t, std::uint32_t) { return true; });
  if (broken == bins_size) return true;
  const std::size_t page = broken / kPageSize;
  return page >= changed.size() || !changed[page];
}

std::vector<std::uint32_t> ChangedPages(const std::vector<bool>& changed) {
  std::vector<std::uint32_t> pages;
  for (std::size_t page = 0; page < changed.size(); ++page)
    if (changed[page]) pages.push_back(static_cast<std::uint32_t>(page));
  return pages;
}

}  // namespace

Recovery Recover(std::vector<std::uint8_t>& hive, const Logs& logs) {
  VectorBytes bytes(hive);
  return Recover(bytes, logs);
}

Recovery Recover(HiveBytes& hive, const Logs& logs) {
  Recovery result{HiveState::Unrecoverable, {}, HighestSequence(hive.Bytes(), logs)};
  if (hive.Bytes().size() < kBaseBlockSize) return result;
  const Primary primary = ReadPrimary(hive.Bytes());
  const std::uint8_t* base = hive.Bytes().data();
  if (primary.checksum_ok) {
    if (Load32(base + kPrimarySequenceOffset) == primary.secondary_sequence) {
      result.state = HiveState::Clean;
      return result;
    }
    if (!IsSanePrimary(base)) return result;
  }

  std::optional<Plan> plan = PlanFromDualLogs(primary, logs);
  if (!plan) plan = PlanFromSingleLog(primary, logs);
  if (!plan) return result;

  const std::uint8_t* new_base =
      plan->base_block_from.empty() ? base : plan->base_block_from.data();
  if (!GrowthIsWritten(*plan, hive.Bytes().size() - kBaseBlockSize,
                       Load32(new_base + kBinsSizeOffset))) {
    return result;
  }
  Image image(hive);
  const std::uint32_t bins_size = Apply(image, *plan);
  if (!DirtyBinsAreSound(image, bins_size)) return result;
  SealRecoveredBaseBlock(image.base(), plan->steps.back(), bins_size);
  result.state = HiveState::Recovered;
  result.changed_pages = ChangedPages(image.changed());
  return result;
}

}  // namespace hive
