#pragma once

// One suite of tests for the registry layer, run against every backend: the
// in-memory store, the hive-file store and the real Windows registry (under
// Wine). Each backend's test binary defines MakeContractBackend().

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/registry/store.h"

namespace contract {

struct Value {
  std::uint32_t type;
  std::vector<std::uint8_t> data;
  friend bool operator==(const Value&, const Value&) = default;
};

// A value to place under Root() before a test: `key` is relative to Root().
struct Seed {
  std::string key;
  std::string name;  // empty with no value: the key alone
  std::optional<Value> value;
};

class ContractBackend {
 public:
  virtual ~ContractBackend() = default;
  // The store under test.
  virtual registry::Store& Store() = 0;
  // Key path, below HKEY_LOCAL_MACHINE, under which every test works.
  virtual std::string Root() const = 0;
  // Creates the keys and values, by the backend's own means (not through
  // the store under test), for the store to serve.
  virtual void Build(const std::vector<Seed>& seeds) = 0;
  // Looks at the backend after the layer's calls, by its own means; the
  // layer's keys are all closed by then. `key` is relative to Root().
  virtual bool HasKey(const std::string& key) = 0;
  virtual std::optional<Value> ReadValue(const std::string& key, const std::string& name) = 0;
};

std::unique_ptr<ContractBackend> MakeContractBackend();

}  // namespace contract
