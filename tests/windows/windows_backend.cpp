// Contract backend: the real registry, through advapi32 (under Wine in the
// test run). Seeds and checks go through Win32 calls of their own, never
// through the layer under test.

#include <gtest/gtest.h>
#include <windows.h>

#include <memory>

#include "platform/registry/windows_store.h"
#include "tests/contract/contract_backend.h"

namespace contract {
namespace {

// Every key this backend seeds lives below HKEY_LOCAL_MACHINE\kRoot, so deleting this one tree
// removes all of it.
constexpr char kRoot[] = "SYSTEM\\ContractTest";

// Closes a key this backend opened when the scope ends, on every path.
class ScopedKey {
 public:
  ScopedKey() = default;
  ScopedKey(const ScopedKey&) = delete;
  ScopedKey& operator=(const ScopedKey&) = delete;
  // Only a non-null handle is closed, so a ScopedKey that no call filled does nothing.
  ~ScopedKey() {
    if (key_ != nullptr) RegCloseKey(key_);
  }
  // Gives the Win32 open and create calls the slot to fill; the destructor then closes whatever
  // they stored there.
  HKEY* Receive() { return &key_; }
  HKEY get() const { return key_; }

 private:
  HKEY key_ = nullptr;
};

class WindowsBackend final : public ContractBackend {
 public:
  // A tree left behind by a crashed run must not leak into this one.
  WindowsBackend() { DeleteRoot(); }
  // Deleting again on teardown leaves the registry without the test tree for the next run.
  ~WindowsBackend() override { DeleteRoot(); }

  registry::Store& Store() override { return store_; }
  std::string Root() const override { return kRoot; }

  // Wipes and recreates the root, then creates each seed's key below it, intermediate keys
  // included, and sets the seed's raw type and bytes if it has a value. A seed whose key cannot be
  // created is reported and skipped.
  void Build(const std::vector<Seed>& seeds) override {
    DeleteRoot();
    ScopedKey root;
    CreateKey(kRoot, &root);
    for (const Seed& seed : seeds) {
      const std::string path = Root() + "\\" + seed.key;
      ScopedKey key;
      if (!CreateKey(path, &key) || !seed.value) continue;
      const Value& value = *seed.value;
      const LSTATUS status =
          RegSetValueExA(key.get(), seed.name.c_str(), 0, value.type, value.data.data(),
                         static_cast<DWORD>(value.data.size()));
      EXPECT_EQ(status, ERROR_SUCCESS) << "seeding " << path << " value " << seed.name;
    }
  }

  // The key counts as existing if it opens with KEY_READ; ScopedKey closes it again.
  bool HasKey(const std::string& key) override {
    ScopedKey opened;
    return RegOpenKeyExA(HKEY_LOCAL_MACHINE, (Root() + "\\" + key).c_str(), 0, KEY_READ,
                         opened.Receive()) == ERROR_SUCCESS;
  }

  std::optional<Value> ReadValue(const std::string& key, const std::string& name) override {
    ScopedKey opened;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, (Root() + "\\" + key).c_str(), 0, KEY_READ,
                      opened.Receive()) != ERROR_SUCCESS) {
      return std::nullopt;
    }
    DWORD type = 0;
    DWORD size = 0;
    // The first query passes no buffer and only learns the type and the byte size; the second
    // query fills a vector of that size.
    if (RegQueryValueExA(opened.get(), name.c_str(), nullptr, &type, nullptr, &size) !=
        ERROR_SUCCESS) {
      return std::nullopt;
    }
    Value value{type, std::vector<std::uint8_t>(size)};
    const LSTATUS status =
        RegQueryValueExA(opened.get(), name.c_str(), nullptr, &type, value.data.data(), &size);
    EXPECT_EQ(status, ERROR_SUCCESS) << "reading " << key << " value " << name;
    // Type and size are taken from the second read, and the resize trims the vector to the bytes
    // actually returned.
    value.type = type;
    value.data.resize(size);
    return value;
  }

 private:
  registry::WindowsStore store_;

  // Opens the key with KEY_ALL_ACCESS, creating it if needed; a failure is reported and returned
  // so that Build skips that seed.
  static bool CreateKey(const std::string& path, ScopedKey* key) {
    const LSTATUS status =
        RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                        KEY_ALL_ACCESS, nullptr, key->Receive(), nullptr);
    EXPECT_EQ(status, ERROR_SUCCESS) << "creating " << path;
    return status == ERROR_SUCCESS;
  }

  static void DeleteRoot() {
    // ERROR_FILE_NOT_FOUND is accepted because usually no tree exists to delete.
    const LSTATUS status = RegDeleteTreeA(HKEY_LOCAL_MACHINE, kRoot);
    EXPECT_TRUE(status == ERROR_SUCCESS || status == ERROR_FILE_NOT_FOUND)
        << "deleting " << kRoot << ": error " << status;
  }
};

}  // namespace

// Factory through which the contract tests get this backend.
std::unique_ptr<ContractBackend> MakeContractBackend() {
  return std::make_unique<WindowsBackend>();
}

}  // namespace contract
