// Fuzz target: the whole run over a registry decoded from the input, checked
// against the model. Any difference, any open key left, any created key is
// reported and ends the process, which the fuzzer keeps as a crash.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz/registry_decoder.h"
#include "tests/model/scan_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const model::CheckResult result = model::RunAndCheck(fuzz::DecodeRegistry(data, size));
  if (result.failures.empty()) return 0;
  for (const std::string& failure : result.failures) std::fprintf(stderr, "%s\n", failure.c_str());
  std::abort();
}
