#include "hive/log_choice.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string_view>
#include <vector>

#include "hive/format.h"
#include "hive/hive.h"
#include "hive/image.h"

namespace hive {
namespace {

// Windows 2000 wrote its logs with file type 2, later versions with 1.
constexpr std::uint32_t kFileTypeOldLogNt5 = 2;

// The eras of Windows' logging, by the first build of each.
struct Era {
  std::uint32_t first_build;
  LogFormat format;
  bool single_log;
};
constexpr Era kEras[] = {
    {0, LogFormat::kOld, true},      // NT to XP and Server 2003: SYSTEM.LOG
    {6000, LogFormat::kOld, false},  // Vista to 8: SYSTEM.LOG1, then .LOG2
    {9600, LogFormat::kNew, false},  // 8.1 and later
};

std::optional<LogFormat> FormatOf(const LogSeen& log) {
  if (!log.file_type) return std::nullopt;
  switch (*log.file_type) {
    case kFileTypeNewLog:
      return LogFormat::kNew;
    case kFileTypeOldLog:
    case kFileTypeOldLogNt5:
      return LogFormat::kOld;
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

std::optional<Cell> Subkey(const Hive& hive, Cell key, std::string_view name) {
  for (const Cell child : hive.Subkeys(key))
    if (SameAsciiName(hive.KeyName(child), name)) return child;
  return std::nullopt;
}

// A REG_SZ of decimal digits (UTF-16LE, up to its terminator).
std::optional<std::uint32_t> Number(const std::vector<std::uint8_t>& data) {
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
constexpr std::uint64_t kLargestSoftwareHive = std::uint64_t{1} << 30;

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
  return {LogFormat::kOld, single_log ? kSingleLogIndex : kLog1Index};
}

std::optional<std::uint32_t> InstalledBuild(int software_fd) {
  struct stat st;
  if (fstat(software_fd, &st) != 0 || st.st_size < static_cast<off_t>(kBaseBlockSize) ||
      static_cast<std::uint64_t>(st.st_size) > kLargestSoftwareHive) {
    return std::nullopt;
  }
  // A hive has no holes; a file with some was not written by Windows and
  // is not read through them.
  const off_t hole = lseek(software_fd, 0, SEEK_HOLE);
  if (hole >= 0 && hole < st.st_size) return std::nullopt;
  std::optional<Image> image = Image::Read(software_fd, static_cast<std::size_t>(st.st_size));
  if (!image) return std::nullopt;
  const std::unique_ptr<Hive> hive = Hive::Load(std::move(*image));
  if (!hive) return std::nullopt;
  std::optional<Cell> key = hive->Root();
  for (const char* name : {"Microsoft", "Windows NT", "CurrentVersion"}) {
    key = Subkey(*hive, *key, name);
    if (!key) return std::nullopt;
  }
  for (const char* wanted : {"CurrentBuildNumber", "CurrentBuild"}) {
    for (std::uint32_t i = 0; i < hive->ValueCount(*key); ++i) {
      const Cell value = hive->ValueAt(*key, i);
      if (!SameAsciiName(hive->ValueName(value), wanted) || hive->ValueType(value) != kRegSz)
        continue;
      if (const std::optional<std::uint32_t> build = Number(hive->ValueData(value))) return build;
    }
  }
  return std::nullopt;
}

}  // namespace hive
