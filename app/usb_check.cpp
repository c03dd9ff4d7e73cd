/*
 * Checks each USB imaging instance the scan reports, printing one line per instance and adding its
 * state to the verdict. If the USB key cannot be opened, it prints one result line and returns
 * CheckUsbKeyUnopened.
 */
#include "app/usb_check.h"

#include "app/usb_scan.h"
#include "setting/flag_check.h"

int CheckUsbDevices(const CheckLineSink& print) {
  CheckVerdict verdict;
  const int walked = ScanUsbDevices([&](const ImagingInstance& instance) {
    const CheckState state = CheckInstance(instance);
    verdict.Add(state);
    print(CheckLine(instance, state));
  });
  if (walked != ExitUsbKeyOpened) {
    print(std::string("result 2: cannot open HKLM\\") + UsbEnumKeyPath);
    return CheckUsbKeyUnopened;
  }
  print(verdict.ResultLine());
  return verdict.ExitStatus();
}
