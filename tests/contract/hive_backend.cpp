// Contract backend: the hive-file store, over a SYSTEM hive in a fresh
// folder. The seeds are written and read back through libhivex, string data
// converted the way RegSetValueExA and RegQueryValueExA convert it.

#include <gtest/gtest.h>

#include <memory>

#include "hive/hive_store.h"
#include "tests/contract/contract_backend.h"
#include "tests/offline/support/hive_builder.h"
#include "tests/offline/support/temp_folder.h"

namespace contract {
namespace {

bool IsString(std::uint32_t type) {
  return type == hive_test::kRegSz || type == hive_test::kRegExpandSz ||
         type == hive_test::kRegMultiSz;
}

// What RegQueryValueExA makes of stored string data: one byte per code unit.
// The seeds only hold characters below U+0100 (ASCII, in fact).
std::vector<std::uint8_t> NarrowString(const std::vector<std::uint8_t>& utf16) {
  std::vector<std::uint8_t> narrow;
  for (std::size_t i = 0; i + 1 < utf16.size(); i += 2) {
    narrow.push_back(utf16[i + 1] == 0 ? utf16[i] : static_cast<std::uint8_t>('?'));
  }
  return narrow;
}

class HiveBackend final : public ContractBackend {
 public:
  HiveBackend() : store_(folder_.path()) {}
  ~HiveBackend() override { EXPECT_EQ(store_.OpenHandles(), 0u) << "a test left a key open"; }

  registry::Store& Store() override { return store_; }
  std::string Root() const override { return "SYSTEM\\ContractTest"; }

  void Build(const std::vector<Seed>& seeds) override {
    hive_test::HiveBuilder hive(HivePath());
    hive.AddKey("ContractTest");
    for (const Seed& seed : seeds) {
      const std::string key = "ContractTest\\" + seed.key;
      if (!seed.value) {
        hive.AddKey(key);
        continue;
      }
      const auto& data = seed.value->data;
      hive.PutValue(key, seed.name, seed.value->type,
                    IsString(seed.value->type) ? hive_test::Cp1252AsUtf16(data) : data);
    }
    hive.Save();
  }

  bool HasKey(const std::string& key) override {
    return hive_test::HiveHasKey(HivePath(), "ContractTest\\" + key);
  }

  std::optional<Value> ReadValue(const std::string& key, const std::string& name) override {
    const auto value = hive_test::HiveValue(HivePath(), "ContractTest\\" + key, name);
    if (!value) return std::nullopt;
    return Value{value->type, IsString(value->type) ? NarrowString(value->data) : value->data};
  }

 private:
  std::string HivePath() const { return folder_.path() + "/SYSTEM"; }

  hive_test::TempFolder folder_;
  hive::HiveStore store_;
};

}  // namespace

std::unique_ptr<ContractBackend> MakeContractBackend() {
  return std::make_unique<HiveBackend>();
}

}  // namespace contract
