// The offline tool: the same run over the hive files of a Windows
// installation that is not running. The folder named by UVCFLAGS_HIVE_DIR
// stands for HKEY_LOCAL_MACHINE; with the variable unset or empty there are
// no hives, and the run ends as it does on Windows when the USB key cannot
// be opened. The command line is not read.

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "app/silent_end.h"
#include "app/usb_scan.h"
#include "hive/hive_store.h"
#include "platform/registry/store.h"

namespace {

// Descriptors 0 to 2 closed by whoever started the tool would be handed to
// the first files it opens, where a stray write meant for a console would
// land in a hive. They are taken up by /dev/null first.
void KeepStandardDescriptorsTaken() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1) continue;
    const int opened = open("/dev/null", O_RDWR);
    if (opened > 2) close(opened);
  }
}

}  // namespace

int main() {
  EndSilentlyOnUncaughtException();
  KeepStandardDescriptorsTaken();
  const char* folder = std::getenv("UVCFLAGS_HIVE_DIR");
  hive::HiveStore store(folder != nullptr ? folder : "");
  const registry::ScopedStore serving(store);
  return ScanUsbDevices();
}
