// Fuzz target: the read-only check, then the whole run, over a registry
// decoded from the input, each checked against the model. Any difference,
// any open key left, any created key, anything the check wrote is reported
// and ends the process, which the fuzzer keeps as a crash.
//
// Both run on one store built once: the check changes nothing (a write of
// it is a failure), so the run then starts from the registry decoded, and
// comparing the contents after the run covers both.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz/registry_decoder.h"
#include "tests/model/scan_check.h"
#include "tests/model/twin_check.h"
#include "tests/support/memory_store.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  model::Key registry = fuzz::DecodeRegistry(data, size);
  registry::MemoryStore store;
  model::BuildStore(registry, store);
  const model::CheckResult check = model::RunCheckAndCompareOn(registry, store);
  store.ClearCalls();
  const model::CheckResult run = model::RunAndCheckOn(registry, store);
  bool failed = false;
  for (const model::CheckResult* result : {&check, &run}) {
    for (const std::string& failure : result->failures) {
      std::fprintf(stderr, "%s\n", failure.c_str());
      failed = true;
    }
  }
  if (failed) std::abort();
  return 0;
}
