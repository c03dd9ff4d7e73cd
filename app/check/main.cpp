// uvcflags-check.exe: tells whether uvcflags.exe has anything left to set,
// changing nothing. Keys are opened for reading only, so any account may run
// it. The environment is not read; of the command line, only the switch
// /present (setting/flag_check.h), which run.cmd passes: any other
// argument is passed over, as it always was, so existing callers get the
// documented lines unchanged.

#include <cstdio>
#include <cstring>

#include "app/silent_end.h"
#include "platform/registry/windows_store.h"
#include "setting/usb_check.h"

namespace {

CheckOptions OptionsFrom(int argc, char** argv) {
  CheckOptions options;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "/present") == 0) options.present_lines = true;
  }
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  EndSilentlyOnUncaughtException();
  // A console or a file that refuses the text does not change the verdict:
  // the exit status is what deployment tools act on.
  registry::WindowsStore registry;
  const int status = RunCheck(
      registry,
      [](const std::string& line) {
        std::fputs(line.c_str(), stdout);
        std::fputc('\n', stdout);
      },
      OptionsFrom(argc, argv));
  std::fflush(stdout);
  return status;
}
