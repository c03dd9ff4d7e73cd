#include "hive/log_verdict.h"

#include <algorithm>
#include <cstdio>
#include <string_view>

#include "hive/format.h"
#include "hive/log_file.h"

namespace hive {
namespace {

constexpr std::size_t kFileNameOffset = 0x30;  // the tail of the hive's path, UTF-16
constexpr std::size_t kFileNameSize = 64;

std::string Hex(std::uint64_t offset) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(offset));
  return text;
}

// A log's base block names the hive it was written for by its root cell
// and the tail of its path; a log of another hive differs in either.
bool SameHive(std::span<const std::uint8_t> primary, std::span<const std::uint8_t> log) {
  return Load32(primary.data() + kRootCellOffset) == Load32(log.data() + kRootCellOffset) &&
         std::equal(primary.begin() + kFileNameOffset,
                    primary.begin() + kFileNameOffset + kFileNameSize,
                    log.begin() + kFileNameOffset);
}

// Where the new-format entries a recovery reads end: past the last sound
// one. Damaged when another entry starts there that could not be read.
std::uint64_t EndOfEntries(std::span<const std::uint8_t> log, std::size_t entries) {
  std::uint64_t at = kSectorSize;
  for (std::size_t i = 0; i < entries && at + kEntryHeaderSize <= log.size(); ++i) {
    at += SealedEntrySize(log.data() + at);
  }
  return at;
}

// Whether an entry starts at `at` that could not be read: in what was read,
// or where the reading stopped before it.
bool EntryStartsAt(const LogBeside& beside, std::uint64_t at) {
  const std::span<const std::uint8_t> log = beside.bytes;
  return beside.damaged_at == at ||
         (at + 4 <= log.size() &&
          std::string_view(reinterpret_cast<const char*>(log.data() + at), 4) == "HvLE");
}

std::string NewFormatVerdict(const LogBeside& beside, const LogBaseBlock& header,
                             std::uint32_t hive_sequence) {
  const std::span<const std::uint8_t> log = beside.bytes;
  const std::vector<LogEntry> entries = ReadNewFormatEntries(log);
  const std::uint64_t end = EndOfEntries(log, entries.size());
  if (entries.empty()) {
    return EntryStartsAt(beside, end) ? "damaged at offset " + Hex(end) : "holds no entry";
  }
  if (header.sequence < hive_sequence) {
    return "stops short of the hive's sequence number " + std::to_string(hive_sequence) +
           " (its entries start at " + std::to_string(header.sequence) + ")";
  }
  if (entries.front().sequence != header.sequence) {
    return "its first entry (" + std::to_string(entries.front().sequence) +
           ") is not the one its header names (" + std::to_string(header.sequence) + ")";
  }
  if (EntryStartsAt(beside, end)) return "damaged at offset " + Hex(end);
  return "holds entries " + std::to_string(entries.front().sequence) + " to " +
         std::to_string(entries.back().sequence) + ", which do not make a sound hive";
}

std::string Verdict(std::span<const std::uint8_t> primary, const LogBeside& log) {
  if (!log.exists) return "absent";
  if (!log.read) return "cannot be read";
  const std::span<const std::uint8_t> bytes = log.bytes;
  // What was read starts at the file's first byte: nothing read, nothing there.
  if (bytes.empty()) return "is empty";
  if (bytes.size() < kSectorSize || Load32(bytes.data()) != kRegfSignature) {
    return "is no log (no log header)";
  }
  const std::optional<LogBaseBlock> header = ReadLogBaseBlock(bytes);
  if (!header) return "damaged at offset 0x0 (its header)";
  if (!SameHive(primary, bytes)) return "is another hive's log";
  const std::uint32_t hive_sequence = Load32(primary.data() + kSecondarySequenceOffset);
  if (header->file_type == kFileTypeNewLog) return NewFormatVerdict(log, *header, hive_sequence);
  if (header->last_written != Load64(primary.data() + kLastWrittenOffset)) {
    return "was written for another state of the hive (its time stamp differs)";
  }
  if (!ReadOldFormatLog(bytes, *header)) return "damaged at offset " + Hex(kSectorSize);
  return "holds pages that do not make a sound hive";
}

}  // namespace

std::string ExplainLogs(std::span<const std::uint8_t> primary, std::span<const LogBeside> logs) {
  std::string text;
  for (const LogBeside& log : logs) {
    if (!text.empty()) text += "; ";
    text += log.name + " " + Verdict(primary, log);
  }
  return text;
}

}  // namespace hive
