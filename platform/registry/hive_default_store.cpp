// The offline tool's registry: the hive files in the folder that the
// environment variable UVCFLAGS_HIVE_DIR names. Linked into that program
// only; with the variable unset or empty there are no hives, and the run
// ends as it does on Windows when the USB key cannot be opened.

#include <cstdlib>

#include "platform/registry/hive_store.h"
#include "platform/registry/store.h"

namespace registry {

Store* DefaultStore() {
  static HiveStore store([] {
    const char* folder = std::getenv("UVCFLAGS_HIVE_DIR");
    return std::string(folder ? folder : "");
  }());
  return &store;
}

}  // namespace registry
