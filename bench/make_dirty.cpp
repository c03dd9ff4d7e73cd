// Leaves a hive as Windows leaves one after a crash: its latest changes in
// SYSTEM.LOG1 and its header dirty. It sets the value "BenchStamp" in every
// driver key below ControlSet001\Control\Class through the offline store,
// and stops the commit just before the header is marked clean.
//
//   make_dirty FOLDER     (FOLDER holds SYSTEM)

#include <cstdio>
#include <string>

#include "hive/commit.h"
#include "hive/file_calls.h"
#include "hive/hive_store.h"

namespace {

// The system's calls, but a commit stops before it marks the hive clean.
class StopBeforeClean final : public hive::FileCalls {
 public:
  bool StopBefore(hive::CommitStep step) override { return step == hive::CommitStep::MarkClean; }
};

constexpr std::uint32_t kRead = registry::KeyRead;
constexpr std::uint32_t kWrite = registry::KeySetValue;

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_dirty FOLDER\n");
    return 2;
  }
  StopBeforeClean stop;
  const hive::ScopedFileCalls stopping(stop);
  hive::HiveStore store(argv[1]);
  const std::string root = "SYSTEM\\ControlSet001\\Control\\Class";
  registry::KeyHandle classes = 0;
  if (store.OpenKey(root.c_str(), kRead, &classes) != 0) return 1;
  std::uint32_t class_count = 0;
  store.QuerySubkeyCount(classes, &class_count);
  const std::uint8_t stamp[4] = {1, 2, 3, 4};
  char name[256];
  for (std::uint32_t i = 0; i < class_count; ++i) {
    if (store.EnumKeyName(classes, i, name, sizeof name) != 0) continue;
    const std::string class_path = root + "\\" + name;
    registry::KeyHandle cls = 0;
    if (store.OpenKey(class_path.c_str(), kRead, &cls) != 0) continue;
    std::uint32_t drivers = 0;
    store.QuerySubkeyCount(cls, &drivers);
    for (std::uint32_t j = 0; j < drivers; ++j) {
      if (store.EnumKeyName(cls, j, name, sizeof name) != 0) continue;
      registry::KeyHandle driver = 0;
      if (store.OpenKey((class_path + "\\" + name).c_str(), kWrite, &driver) != 0) continue;
      store.SetValue(driver, "BenchStamp", registry::RegDword, stamp, sizeof stamp);
      store.CloseKey(driver);
    }
    store.CloseKey(cls);
  }
  // The last key closed commits, and stops where it was told to.
  return store.CloseKey(classes) == registry::ErrorWriteFault ? 0 : 1;
}
