// The whole run, and the read-only check, over thousands of random
// registries, each compared with the model. A failure names the registry's seed;
// UVCFLAGS_MODEL_SEED=<seed> UVCFLAGS_MODEL_RUNS=1 replays just that one, larger counts check more.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <map>
#include <string>

#include "tests/model/random_registry.h"
#include "tests/model/scan_check.h"
#include "tests/model/scan_model.h"
#include "tests/model/twin_check.h"

namespace {

constexpr std::uint64_t kDefaultSeed = 20261213;
constexpr std::uint64_t kDefaultRuns = 5000;
// Below this many registries a branch may go unvisited by chance.
constexpr std::uint64_t kRunsForCoverage = 1000;
constexpr int kFailuresShown = 5;

std::uint64_t EnvNumber(const char* name, std::uint64_t fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text, &end, 0);
  if (*end != '\0') {
    ADD_FAILURE() << name << " is not a number: " << text;
    return fallback;
  }
  return value;
}

TEST(ModelCheck, RandomRegistriesRunAsTheModelSays) {
  const std::uint64_t first_seed = EnvNumber("UVCFLAGS_MODEL_SEED", kDefaultSeed);
  const std::uint64_t runs = EnvNumber("UVCFLAGS_MODEL_RUNS", kDefaultRuns);

  constexpr int kOutcomes = static_cast<int>(model::Outcome::kCount);
  std::array<std::uint64_t, kOutcomes> reached{};
  int failed = 0;
  for (std::uint64_t i = 0; i < runs && failed < kFailuresShown; ++i) {
    const std::uint64_t seed = first_seed + i;
    const model::CheckResult result = model::RunAndCheck(model::RandomRegistry(seed));
    for (int o = 0; o < kOutcomes; ++o) {
      reached[static_cast<std::size_t>(o)] +=
          static_cast<std::uint64_t>(result.expected.outcomes[static_cast<std::size_t>(o)]);
    }
    if (result.failures.empty()) continue;
    ++failed;
    std::string report;
    for (const std::string& failure : result.failures) report += "\n  " + failure;
    ADD_FAILURE() << "registry of seed " << seed << " (replay: UVCFLAGS_MODEL_SEED=" << seed
                  << " UVCFLAGS_MODEL_RUNS=1):" << report;
  }

  std::cout << runs << " registries from seed " << first_seed << "; steps reached:\n";
  for (int o = 0; o < kOutcomes; ++o) {
    std::cout << "  " << model::OutcomeName(static_cast<model::Outcome>(o)) << ": "
              << reached[static_cast<std::size_t>(o)] << "\n";
  }
  // Registries that never reach a branch would check nothing there.
  if (runs < kRunsForCoverage) return;
  for (int o = 0; o < kOutcomes; ++o) {
    EXPECT_GT(reached[static_cast<std::size_t>(o)], 0u)
        << "no registry reached: " << model::OutcomeName(static_cast<model::Outcome>(o));
  }
}

// The check over the same registries: its lines and verdict against the
// model's check walk, which tells the driver keys the run would set.
TEST(ModelCheck, TheCheckReportsWhatTheModelSays) {
  const std::uint64_t first_seed = EnvNumber("UVCFLAGS_MODEL_SEED", kDefaultSeed);
  const std::uint64_t runs = EnvNumber("UVCFLAGS_MODEL_RUNS", kDefaultRuns);

  std::array<std::uint64_t, 3> statuses{};
  std::map<std::string, std::uint64_t> states;
  int failed = 0;
  for (std::uint64_t i = 0; i < runs && failed < kFailuresShown; ++i) {
    const std::uint64_t seed = first_seed + i;
    // Every other registry with the present lines asked for.
    const model::CheckResult result =
        model::RunCheckAndCompare(model::RandomRegistry(seed), {.present_lines = i % 2 == 1});
    ++statuses[static_cast<std::size_t>(result.expected.status)];
    for (const model::ExpectedLine& line : result.expected.lines) ++states[line.state];
    if (result.failures.empty()) continue;
    ++failed;
    std::string report;
    for (const std::string& failure : result.failures) report += "\n  " + failure;
    ADD_FAILURE() << "registry of seed " << seed << " (replay: UVCFLAGS_MODEL_SEED=" << seed
                  << " UVCFLAGS_MODEL_RUNS=1):" << report;
  }
  std::cout << runs << " registries checked: status 0 " << statuses[0] << ", 1 " << statuses[1]
            << ", 2 " << statuses[2] << "; lines:\n";
  for (const auto& [state, count] : states) std::cout << "  " << state << ": " << count << "\n";
  if (runs < kRunsForCoverage) return;
  for (std::size_t status = 0; status < statuses.size(); ++status) {
    EXPECT_GT(statuses[status], 0u) << "no registry gave status " << status;
  }
  for (const char* state : {"ok", "missing", "other", "unreadable", "no-driver-key", "empty-driver",
                            "no-driver", "invalid-driver", "present"}) {
    EXPECT_GT(states[state], 0u) << "no line in state " << state;
  }
}

}  // namespace
