// Fuzz target: recovery of a dirty hive from an arbitrary transaction log.
// The input is the hive's SYSTEM.LOG1; the hive is a small valid one whose
// header says it is dirty. Before recovery the log's base block checksum and
// every entry's two hashes are made right (most mutations would otherwise
// end at them), so inputs reach the rules that pick, chain and apply
// entries. Every input must end in a refusal or in a recovered hive no
// larger than the log could fill, whose changed pages lie inside its hive
// bins data and that the check then accepts or refuses cleanly; an
// accepted one is read whole.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "hive/format.h"
#include "hive/hive.h"
#include "hive/marvin32.h"
#include "hive/recovery.h"
#include "tests/offline/support/empty_hive.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

void Fail(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::abort();
}

// The empty hive, its header torn as a crash between a log write and the
// hive write leaves it.
Bytes DirtyHive() {
  Bytes hive = hive_test::EmptyHiveImage(5);
  hive::Store32(hive.data() + hive::kPrimarySequenceOffset, 6);
  hive::SealBaseBlock(hive.data());
  return hive;
}

// Seals what a fuzzer cannot compute: the base block checksum and the
// hashes of each "HvLE" entry that fits the log.
void Seal(Bytes& log) {
  if (log.size() >= hive::kSectorSize) hive::SealBaseBlock(log.data());
  for (std::size_t at = hive::kSectorSize; at + hive::kSectorSize <= log.size();) {
    std::uint8_t* entry = log.data() + at;
    const std::uint32_t size = hive::Load32(entry + 4);
    if (hive::Load32(entry) != hive::Load32(reinterpret_cast<const std::uint8_t*>("HvLE")) ||
        size < 40 || size % hive::kSectorSize != 0 || size > log.size() - at) {
      break;
    }
    hive::Store64(entry + 24, hive::Marvin32(entry + 40, size - 40, hive::kLogHashSeed));
    hive::Store64(entry + 32, hive::Marvin32(entry, 32, hive::kLogHashSeed));
    at += size;
  }
}

// Reads every key and value, as a run might.
void ReadWhole(const hive::Hive& hive) {
  std::vector<hive::Cell> keys = {hive.Root()};
  while (!keys.empty()) {
    const hive::Cell key = keys.back();
    keys.pop_back();
    hive.KeyName(key);
    for (std::uint32_t i = 0; i < hive.ValueCount(key); ++i) {
      const hive::Cell value = hive.ValueAt(key, i);
      hive.ValueName(value);
      hive.ValueData(value);
    }
    for (const hive::Cell child : hive.Subkeys(key)) keys.push_back(child);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Bytes dirty = DirtyHive();
  Bytes log(data, data + size);
  Seal(log);
  Bytes hive = dirty;
  hive::Logs logs;
  logs.log1 = std::move(log);
  const hive::Recovery recovery = hive::Recover(hive, logs);
  if (recovery.state == hive::HiveState::Clean) Fail("a dirty hive read as clean");
  if (recovery.state != hive::HiveState::Recovered) return 0;
  // Every page the hive grows by is one the log holds.
  if (hive.size() > dirty.size() + size) Fail("grew past what the log holds");
  const std::uint32_t bins = hive::Load32(hive.data() + hive::kBinsSizeOffset);
  if (hive.size() < hive::kBaseBlockSize + std::size_t{bins})
    Fail("recovered hive shorter than its bins");
  for (const std::uint32_t page : recovery.changed_pages) {
    if (std::uint64_t{page} * hive::kPageSize >= bins) Fail("changed page past the bins");
  }
  if (const auto loaded = hive::Hive::Load(std::move(hive))) ReadWhole(*loaded);
  return 0;
}
