// uvcflags-check.exe: tells whether uvcflags.exe has anything left to set,
// changing nothing. Keys are opened for reading only, so any account may run
// it. The command line and the environment are not read.

#include <cstdio>

#include "app/silent_end.h"
#include "platform/registry/windows_store.h"
#include "setting/usb_check.h"

int main() {
  EndSilentlyOnUncaughtException();
  // A console or a file that refuses the text does not change the verdict:
  // the exit status is what deployment tools act on.
  registry::WindowsStore registry;
  const int status = RunCheck(registry, [](const std::string& line) {
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
  });
  std::fflush(stdout);
  return status;
}
