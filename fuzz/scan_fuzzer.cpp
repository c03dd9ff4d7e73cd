// Fuzz target: the whole run, and the read-only check, over a registry
// decoded from the input, checked against the model. Any difference, any
// open key left, any created key is reported and ends the process, which the
// fuzzer keeps as a crash.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz/registry_decoder.h"
#include "tests/model/scan_check.h"
#include "tests/model/twin_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const model::Key registry = fuzz::DecodeRegistry(data, size);
  bool failed = false;
  for (const model::CheckResult& result :
       {model::RunAndCheck(registry), model::RunCheckAndCompare(registry)}) {
    for (const std::string& failure : result.failures) {
      std::fprintf(stderr, "%s\n", failure.c_str());
      failed = true;
    }
  }
  if (failed) std::abort();
  return 0;
}
