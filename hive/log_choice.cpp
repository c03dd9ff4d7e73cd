#include "hive/log_choice.h"

#include <algorithm>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "hive/format.h"
#include "hive/layout.h"
#include "hive/read_at.h"
#include "hive/structure.h"

namespace hive {
namespace {

// The eras of Windows' logging, by the first build of each.
struct Era {
  std::uint32_t first_build;
  LogFormat format;
  bool single_log;
};
constexpr Era kEras[] = {
    {0, LogFormat::kOldType2, true},  // NT to 2000: SYSTEM.LOG of file type 2
    {2600, LogFormat::kOld, true},    // XP and Server 2003: SYSTEM.LOG
    {6000, LogFormat::kOld, false},   // Vista to 8: SYSTEM.LOG1, then .LOG2
    {9600, LogFormat::kNew, false},   // 8.1 and later
};

std::optional<LogFormat> FormatOf(const LogSeen& log) {
  if (!log.file_type) return std::nullopt;
  switch (*log.file_type) {
    case kFileTypeNewLog:
      return LogFormat::kNew;
    case kFileTypeOldLog:
      return LogFormat::kOld;
    case kFileTypeOldLogType2:
      return LogFormat::kOldType2;
    default:
      return std::nullopt;
  }
}

std::optional<LogFormat> FormatOf(const LogSeen& a, const LogSeen& b) {
  const std::optional<LogFormat> first = FormatOf(a), second = FormatOf(b);
  if (first == LogFormat::kNew || second == LogFormat::kNew) return LogFormat::kNew;
  return first ? first : second;
}

// The log Windows would write next of the pair it alternates between: the
// one with the older entries, or the one there is; LOG1 when there is none.
std::size_t NextNewFormatLog(const std::array<LogSeen, 3>& logs) {
  const LogSeen& one = logs[kLog1Index];
  const LogSeen& two = logs[kLog2Index];
  if (!one.exists) return two.exists ? kLog2Index : kLog1Index;
  return two.exists && two.highest < one.highest ? kLog2Index : kLog1Index;
}

bool SameAsciiName(std::u16string_view name, std::string_view wanted) {
  if (name.size() != wanted.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto fold = [](char16_t c) { return c >= u'a' && c <= u'z' ? c - u'a' + u'A' : c; };
    if (fold(name[i]) != fold(static_cast<char16_t>(wanted[i]))) return false;
  }
  return true;
}

// A REG_SZ of decimal digits (UTF-16LE, up to its terminator).
std::optional<std::uint32_t> Number(std::span<const std::uint8_t> data) {
  std::uint64_t number = 0;
  std::size_t digits = 0;
  for (std::size_t i = 0; i + 1 < data.size(); i += 2) {
    const auto c = static_cast<char16_t>(data[i] | data[i + 1] << 8);
    if (c == 0) break;
    if (c < u'0' || c > u'9' || ++digits > 9) return std::nullopt;
    number = number * 10 + (c - u'0');
  }
  if (digits == 0) return std::nullopt;
  return static_cast<std::uint32_t>(number);
}

constexpr std::uint32_t kRegSz = 1;
// The most cells the search for the build number reads: the keys on its
// path have a few hundred subkeys in any real installation.
constexpr std::uint32_t kCellBudget = 1 << 16;
// The longest name compared: longer ones are skipped unread.
constexpr std::uint32_t kLongestName = 32;
// More than the digits of any build number and their terminator.
constexpr std::uint32_t kLongestNumber = 32;

// An allocated cell's data as read: its first bytes, and how many it has.
struct CellRead {
  std::vector<std::uint8_t> bytes;
  std::uint32_t capacity = 0;
};

// The cells of a hive file read one by one where they are in the file,
// each reference checked against the hive bins data size its base block
// names before it is used: no more of a hive than the path to one value.
class CellReader {
 public:
  // nullopt when the base block is not a primary hive's.
  static std::optional<CellReader> Open(int fd) {
    std::uint8_t base[kSectorSize];
    if (!ReadAt(fd, base, sizeof base, 0) || BaseBlockFault(base, {kFileTypePrimary}))
      return std::nullopt;
    return CellReader(fd, Load32(base + kBinsSizeOffset), Load32(base + kRootCellOffset));
  }

  std::uint32_t root() const { return root_; }

  // At most `wanted` bytes of the allocated cell `cell`; nullopt when the
  // reference or the cell's size does not hold, or the budget is spent.
  std::optional<CellRead> Read(std::uint32_t cell, std::uint32_t wanted) {
    if (budget_ == 0 || cell % layout::kCellAlignment != 0 ||
        cell > bins_size_ - layout::kCellHeaderSize) {
      return std::nullopt;
    }
    --budget_;
    std::uint8_t raw[layout::kCellHeaderSize];
    if (!ReadAt(fd_, raw, sizeof raw, kBaseBlockSize + std::uint64_t{cell})) return std::nullopt;
    const std::uint32_t size = layout::CellSize(Load32(raw));
    if (!layout::CellIsAllocated(Load32(raw)) || size < layout::kCellAlignment ||
        size > bins_size_ - cell) {
      return std::nullopt;
    }
    CellRead read{std::vector<std::uint8_t>(std::min(wanted, size - layout::kCellHeaderSize)),
                  size - layout::kCellHeaderSize};
    if (!ReadAt(fd_, read.bytes.data(), read.bytes.size(),
                kBaseBlockSize + std::uint64_t{cell} + layout::kCellHeaderSize)) {
      return std::nullopt;
    }
    return read;
  }
  std::uint32_t budget() const { return budget_; }

 private:
  CellReader(int fd, std::uint32_t bins_size, std::uint32_t root)
      : fd_(fd), bins_size_(bins_size), root_(root) {}

  int fd_;
  std::uint32_t bins_size_;
  std::uint32_t root_;
  std::uint32_t budget_ = kCellBudget;
};

// The name a key node or a value record stores at `at` of its data, of
// `length` bytes, when it is as `wanted` (without regard to case).
bool NameIs(std::span<const std::uint8_t> data, std::uint32_t at, std::uint32_t length,
            bool compressed, std::string_view wanted) {
  if (at > data.size() || length > data.size() - at) return false;
  std::u16string name;
  const std::span<const std::uint8_t> bytes = data.subspan(at, length);
  if (compressed) {
    for (const std::uint8_t c : bytes) name.push_back(c);
  } else {
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
      name.push_back(static_cast<char16_t>(bytes[i] | bytes[i + 1] << 8));
  }
  return SameAsciiName(name, wanted);
}

bool KeyIsNamed(CellReader& cells, std::uint32_t key, std::string_view wanted) {
  const std::optional<CellRead> node = cells.Read(key, layout::key::kName + 2 * kLongestName);
  if (!node || node->bytes.size() < layout::key::kName ||
      Load16(node->bytes.data()) != layout::kKeySignature) {
    return false;
  }
  const std::uint8_t* p = node->bytes.data();
  return NameIs(node->bytes, layout::key::kName, Load16(p + layout::key::kNameLength),
                (Load16(p + layout::key::kFlags) & layout::key::kCompressedName) != 0, wanted);
}

// The subkey of `key` named `wanted`, through the subkey list (and one
// level of index root, as Windows keeps them).
std::optional<std::uint32_t> FindInList(CellReader& cells, std::uint32_t list,
                                        std::string_view wanted, bool root_allowed) {
  const std::optional<CellRead> head = cells.Read(list, layout::list::kElements);
  if (!head || head->bytes.size() < layout::list::kElements) return std::nullopt;
  const std::uint16_t signature = Load16(head->bytes.data());
  const bool leaf = layout::IsSubkeyLeaf(signature);
  if (!leaf && (signature != layout::kIndexRootSignature || !root_allowed)) return std::nullopt;
  const std::uint32_t element = layout::SubkeyElementSize(signature);
  const std::uint32_t count =
      std::min({std::uint32_t{Load16(head->bytes.data() + layout::list::kCount)},
                (head->capacity - layout::list::kElements) / element, cells.budget()});
  const std::optional<CellRead> whole = cells.Read(list, layout::list::kElements + count * element);
  if (!whole) return std::nullopt;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint32_t child = Load32(whole->bytes.data() + layout::list::kElements + i * element);
    if (!leaf) {
      if (auto found = FindInList(cells, child, wanted, false)) return found;
    } else if (KeyIsNamed(cells, child, wanted)) {
      return child;
    }
  }
  return std::nullopt;
}

std::optional<std::uint32_t> Subkey(CellReader& cells, std::uint32_t key, std::string_view name) {
  const std::optional<CellRead> node = cells.Read(key, layout::key::kName);
  if (!node || node->bytes.size() < layout::key::kName ||
      Load16(node->bytes.data()) != layout::kKeySignature ||
      Load32(node->bytes.data() + layout::key::kSubkeyCount) == 0) {
    return std::nullopt;
  }
  return FindInList(cells, Load32(node->bytes.data() + layout::key::kSubkeyList), name, true);
}

// The number a REG_SZ value of `key` named `wanted` holds.
std::optional<std::uint32_t> NumberValue(CellReader& cells, std::uint32_t key,
                                         std::string_view wanted) {
  const std::optional<CellRead> node = cells.Read(key, layout::key::kName);
  if (!node || node->bytes.size() < layout::key::kName) return std::nullopt;
  const std::uint32_t count =
      std::min(Load32(node->bytes.data() + layout::key::kValueCount), cells.budget());
  if (count == 0) return std::nullopt;
  const std::optional<CellRead> list =
      cells.Read(Load32(node->bytes.data() + layout::key::kValueList), count * 4);
  if (!list) return std::nullopt;
  for (std::uint32_t i = 0; i < list->bytes.size() / 4; ++i) {
    const std::optional<CellRead> value =
        cells.Read(Load32(list->bytes.data() + i * 4), layout::value::kName + 2 * kLongestName);
    if (!value || value->bytes.size() < layout::value::kName) continue;
    const std::uint8_t* p = value->bytes.data();
    if (Load16(p) != layout::kValueSignature || Load32(p + layout::value::kType) != kRegSz ||
        !NameIs(value->bytes, layout::value::kName, Load16(p + layout::value::kNameLength),
                (Load16(p + layout::value::kFlags) & layout::value::kCompressedName) != 0,
                wanted)) {
      continue;
    }
    const std::uint32_t size = Load32(p + layout::value::kDataSize);
    if ((size & layout::value::kInlineData) != 0) {
      const std::uint32_t inline_size =
          std::min(size & ~layout::value::kInlineData, layout::value::kMaxInlineSize);
      if (auto number = Number(std::span(value->bytes).subspan(layout::value::kData, inline_size)))
        return number;
      continue;
    }
    const std::optional<CellRead> data =
        cells.Read(Load32(p + layout::value::kData), std::min(size, kLongestNumber));
    // Data larger than its cell is big data: no build number is.
    if (!data || size > data->capacity) continue;
    if (auto number = Number(data->bytes)) return number;
  }
  return std::nullopt;
}

}  // namespace

LogChoice ChooseLog(const std::array<LogSeen, 3>& logs,
                    const std::function<std::optional<std::uint32_t>()>& installed_build) {
  std::optional<LogFormat> format = FormatOf(logs[kLog1Index], logs[kLog2Index]);
  if (!format) format = FormatOf(logs[kSingleLogIndex]);
  // An installation that keeps one log has no .LOG1 or .LOG2 at all.
  bool single_log = !logs[kLog1Index].exists && !logs[kLog2Index].exists;
  if (!format) {
    format = LogFormat::kNew;
    single_log = false;
    if (const std::optional<std::uint32_t> build = installed_build()) {
      for (const Era& era : kEras) {
        if (*build < era.first_build) break;
        format = era.format;
        single_log = era.single_log;
      }
    }
  }
  if (*format == LogFormat::kNew) return {LogFormat::kNew, NextNewFormatLog(logs)};
  // File type 2 belongs to the single log of Windows 2000 and before; the
  // pair of Vista and later is always of type 1.
  if (!single_log) return {LogFormat::kOld, kLog1Index};
  return {*format, kSingleLogIndex};
}

std::optional<std::uint32_t> InstalledBuild(int software_fd) {
  std::optional<CellReader> cells = CellReader::Open(software_fd);
  if (!cells) return std::nullopt;
  std::optional<std::uint32_t> key = cells->root();
  for (const char* name : {"Microsoft", "Windows NT", "CurrentVersion"}) {
    key = Subkey(*cells, *key, name);
    if (!key) return std::nullopt;
  }
  for (const char* wanted : {"CurrentBuildNumber", "CurrentBuild"}) {
    if (const std::optional<std::uint32_t> build = NumberValue(*cells, *key, wanted)) return build;
  }
  return std::nullopt;
}

}  // namespace hive
