// Replays the scan fuzzer's committed corpus through the model checks of the
// run and of the read-only check, so every input kept there (seeds and the
// faults the fuzzer found) stays a regression case in the ordinary build,
// without clang or libFuzzer.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/registry_decoder.h"
#include "tests/model/scan_check.h"
#include "tests/model/twin_check.h"

namespace {

std::vector<std::uint8_t> ReadFile(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(file), {});
}

TEST(ScanCorpus, EveryInputRunsAsTheModelSays) {
  int inputs = 0;
  for (const auto& entry : std::filesystem::directory_iterator(UVCFLAGS_SCAN_CORPUS)) {
    const std::vector<std::uint8_t> bytes = ReadFile(entry.path());
    const model::Key registry = fuzz::DecodeRegistry(bytes.data(), bytes.size());
    ++inputs;
    for (const model::CheckResult& result :
         {model::RunAndCheck(registry), model::RunCheckAndCompare(registry),
          model::RunCheckAndCompare(registry, {.present_lines = true})}) {
      std::string report;
      for (const std::string& failure : result.failures) report += "\n  " + failure;
      EXPECT_TRUE(result.failures.empty()) << entry.path().filename() << ":" << report;
    }
  }
  EXPECT_GT(inputs, 0) << "no corpus in " << UVCFLAGS_SCAN_CORPUS;
}

}  // namespace
