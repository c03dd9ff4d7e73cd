// Writes the recovery fuzz target's seeds: logs (SYSTEM.LOG1) of the
// target's dirty empty hive:
//   one_entry    one new-format entry that rewrites the hive's only page
//                with the bytes it already has;
//   grows_a_bin  one new-format entry that adds a second hive bin, so the
//                recovered hive is larger than the file;
//   old_format   the old format (a dirty vector) rewriting the only page.
//
//   make_recovery_seed FOLDER   (fuzz/corpus/recovery holds its output)

#include <fstream>
#include <string>
#include <vector>

#include "hive/format.h"
#include "hive/log_file.h"
#include "tests/offline/support/empty_hive.h"

namespace {

bool Save(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

// The empty hive with a second, empty hive bin after its first.
std::vector<std::uint8_t> TwoBins() {
  std::vector<std::uint8_t> hive = hive_test::EmptyHiveImage(5);
  hive.resize(hive.size() + hive::kPageSize, 0);
  std::uint8_t* const bin = hive.data() + hive::kBaseBlockSize + hive::kPageSize;
  const char signature[] = "hbin";
  std::copy(signature, signature + 4, bin);
  hive::Store32(bin + 4, static_cast<std::uint32_t>(hive::kPageSize));        // its offset
  hive::Store32(bin + 8, static_cast<std::uint32_t>(hive::kPageSize));        // its size
  hive::Store32(bin + 32, static_cast<std::uint32_t>(hive::kPageSize - 32));  // one free cell
  hive::Store32(hive.data() + hive::kBinsSizeOffset,
                static_cast<std::uint32_t>(2 * hive::kPageSize));
  hive::SealBaseBlock(hive.data());
  return hive;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::string folder = argv[1];
  const auto hive = hive_test::EmptyHiveImage(5);
  const std::uint8_t* const bins = hive.data() + hive::kBaseBlockSize;
  const hive::PageRun first[] = {{0, hive::kPageSize}};
  const auto grown = TwoBins();
  const hive::PageRun second[] = {{hive::kPageSize, hive::kPageSize}};
  const bool saved =
      Save(folder + "/one_entry", hive::NewFormatLog(hive.data(), 5, first, bins)) &&
      Save(folder + "/grows_a_bin",
           hive::NewFormatLog(grown.data(), 5, second, grown.data() + hive::kBaseBlockSize)) &&
      Save(folder + "/old_format",
           hive::LogBytes(hive::LogFormat::kOld, hive.data(), 5, first, bins));
  return saved ? 0 : 1;
}
