// Contract backend: the in-memory store.

#include <gtest/gtest.h>

#include <memory>

#include "tests/contract/contract_backend.h"
#include "tests/support/memory_store.h"

namespace contract {
namespace {

class MemoryBackend final : public ContractBackend {
 public:
  // Fails the test when any key opened during it is still open as the fixture is destroyed.
  ~MemoryBackend() override { EXPECT_EQ(store_.OpenHandles(), 0u) << "a test left a key open"; }

  registry::Store& Store() override { return store_; }
  std::string Root() const override { return "SYSTEM\\ContractTest"; }

  void Build(const std::vector<Seed>& seeds) override {
    // The root is created even with no seeds, so a test that opens only the root finds it.
    store_.AddKey(Root());
    for (const Seed& seed : seeds) {
      if (seed.value) {
        store_.PutValue(Root() + "\\" + seed.key, seed.name, seed.value->type, seed.value->data);
      } else {
        // A seed without a value adds just its key.
        store_.AddKey(Root() + "\\" + seed.key);
      }
    }
  }

  bool HasKey(const std::string& key) override { return store_.HasKey(Root() + "\\" + key); }

  std::optional<Value> ReadValue(const std::string& key, const std::string& name) override {
    const auto value = store_.GetValue(Root() + "\\" + key, name);
    if (!value) return std::nullopt;
    // Data come back as stored, with no string conversion, since the in-memory store keeps the
    // bytes it was given.
    return Value{value->type, value->data};
  }

 private:
  registry::MemoryStore store_;
};

}  // namespace

std::unique_ptr<ContractBackend> MakeContractBackend() {
  return std::make_unique<MemoryBackend>();
}

}  // namespace contract
