#pragma once

// Runs the whole program over a registry description and compares it with
// the model: the same keys opened with the same rights, the same writes, the
// same exit status, the same final contents; and whatever the registry held,
// nothing created, every key closed, never more than four open, no call on a
// handle that is not open, every read told the size NameBufferSize. Free of
// any test framework, so the fuzzers use it as well.

#include <string>
#include <string_view>
#include <vector>

#include "platform/registry/store.h"
#include "setting/name_buffer.h"
#include "setting/usb_scan.h"
#include "tests/model/registry_shape.h"
#include "tests/model/scan_model.h"
#include "tests/support/memory_store.h"

namespace model {

struct CheckResult {
  Expected expected;
  std::vector<std::string> failures;  // empty when the run matched
};

namespace detail {

inline std::string Describe(const std::vector<ExpectedOpen>& opens) {
  std::string out;
  for (const ExpectedOpen& open : opens) {
    out += "\n    " + Printable(open.path) + " access " + std::to_string(open.access);
  }
  return out;
}

inline std::string Describe(const std::vector<std::string>& paths) {
  std::string out;
  for (const std::string& path : paths) out += "\n    " + Printable(path);
  return out;
}

// Every key of `expected` with exactly its values, compared through the
// store's own lookups (a Dump of every run would spend most of the time
// formatting data). The only value a run may add is "UvcFlags", so its
// absence is checked too; the key count rules out extra keys.
inline void CheckContents(const registry::MemoryStore& store, const Key& expected,
                          const std::string& path, std::vector<std::string>* failures) {
  if (!path.empty() && !store.HasKey(path)) {
    failures->push_back("key gone: " + Printable(path));
    return;
  }
  bool has_flags = false;
  for (const Value& value : expected.values) {
    has_flags = has_flags || SameName(value.name, "UvcFlags");
    const auto stored = store.GetValue(path, value.name);
    if (!stored || stored->type != value.type || stored->data != value.data) {
      failures->push_back("value " + Printable(value.name) + " of " + Printable(path) +
                          (stored ? " differs" : " gone"));
    }
  }
  if (!has_flags && store.GetValue(path, "UvcFlags")) {
    failures->push_back("UvcFlags appeared in " + Printable(path));
  }
  for (const Key& child : expected.children) {
    CheckContents(store, child, path.empty() ? child.name : path + "\\" + child.name, failures);
  }
}

inline void CheckCalls(const registry::MemoryStore& store, const Expected& expected,
                       std::vector<std::string>* failures) {
  std::vector<ExpectedOpen> opens;
  std::vector<std::string> writes;
  for (const registry::RecordedCall& call : store.Calls()) {
    if (call.result == registry::ErrorInvalidHandle) {
      failures->push_back("a call on a handle that is not open, path " + Printable(call.path));
    }
    if (call.operation == registry::Operation::Open) {
      if (call.access != kReadAccess && call.access != kWriteAccess) {
        failures->push_back("opened " + Printable(call.path) + " with access " +
                            std::to_string(call.access));
      }
      opens.push_back({call.path, call.access});
    }
    if (call.operation == registry::Operation::QueryValue && call.value_name != "Class" &&
        call.value_name != "Driver") {
      failures->push_back("read value " + Printable(call.value_name));
    }
    if ((call.operation == registry::Operation::EnumKeyName ||
         call.operation == registry::Operation::QueryValue) &&
        call.size != NameBufferSize) {
      failures->push_back("read in " + Printable(call.path) + " told a buffer of " +
                          std::to_string(call.size) + " bytes");
    }
    if (call.operation == registry::Operation::SetValue) {
      if (call.value_name != "UvcFlags" || call.type != kDwordType || call.data != kFlagData) {
        failures->push_back("wrong value written to " + Printable(call.path) + ": " +
                            Printable(call.value_name) + " type " + std::to_string(call.type));
      }
      writes.push_back(call.path);
    }
  }
  if (opens != expected.opens) {
    failures->push_back("keys opened:" + Describe(opens) +
                        "\n  expected:" + Describe(expected.opens));
  }
  if (writes != expected.writes) {
    failures->push_back("writes:" + Describe(writes) + "\n  expected:" + Describe(expected.writes));
  }
}

}  // namespace detail

// The run on `store`, which holds what `registry` describes and has no
// calls recorded. The model applies its writes to `registry`.
inline CheckResult RunAndCheckOn(Key& registry, registry::MemoryStore& store) {
  CheckResult result;
  std::vector<std::string>& failures = result.failures;

  const std::size_t keys_before = store.KeyCount();
  result.expected = RunModel(registry);

  int status = 0;
  { status = ScanUsbDevices(store); }

  if (status != result.expected.status) {
    failures.push_back("exit status " + std::to_string(status) + ", expected " +
                       std::to_string(result.expected.status));
  }
  detail::CheckCalls(store, result.expected, &failures);
  if (store.OpenHandles() != 0) {
    failures.push_back(std::to_string(store.OpenHandles()) + " keys left open");
  }
  if (store.MostOpenHandles() > 4) {
    failures.push_back(std::to_string(store.MostOpenHandles()) + " keys open at once");
  }
  if (store.KeyCount() != keys_before) failures.push_back("the key count changed");

  detail::CheckContents(store, registry, "", &failures);
  return result;
}

// Consumes `registry`: the model applies its writes to it.
inline CheckResult RunAndCheck(Key registry) {
  registry::MemoryStore store;
  BuildStore(registry, store);
  return RunAndCheckOn(registry, store);
}

}  // namespace model
