#include "app/silent_end.h"
#include "platform/registry/windows_store.h"
#include "setting/usb_scan.h"

// The command line and the environment are not read: the run is fixed.
int main() {
  EndSilentlyOnUncaughtException();
  registry::WindowsStore registry;
  return ScanUsbDevices(registry);
}
