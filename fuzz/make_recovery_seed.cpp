// Writes the recovery fuzz target's seed: SYSTEM.LOG1 of the target's dirty
// empty hive, holding one log entry that rewrites the hive's only page with
// the bytes it already has.
//
//   make_recovery_seed FILE   (fuzz/corpus/recovery/one_entry is its output)

#include <fstream>

#include "hive/format.h"
#include "hive/log_file.h"
#include "tests/offline/support/empty_hive.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const auto hive = hive_test::EmptyHiveImage(5);
  const hive::PageRun runs[] = {{0, hive::kPageSize}};
  const auto log = hive::NewFormatLog(hive.data(), 5, runs, hive.data() + hive::kBaseBlockSize);
  std::ofstream out(argv[1], std::ios::binary);
  out.write(reinterpret_cast<const char*>(log.data()), static_cast<std::streamsize>(log.size()));
  return out ? 0 : 1;
}
