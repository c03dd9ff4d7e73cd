// The Linux command: the same setting made in the SYSTEM hive of a Windows
// installation that is not running (app/command/offline_command.h).

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

#include "app/command/offline_command.h"
#include "app/silent_end.h"

namespace {

// Descriptors 0 to 2 closed by whoever started the tool would be handed to
// the first files it opens, where a line meant for a console would land in
// a hive. They are taken up by /dev/null first.
void KeepStandardDescriptorsTaken() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1) continue;
    const int opened = open("/dev/null", O_RDWR);
    if (opened > 2) close(opened);
  }
}

}  // namespace

int main(int argc, char** argv) {
  EndSilentlyOnUncaughtException();
  KeepStandardDescriptorsTaken();
  // A reader that went away (`uvcflags -v a b | head -1`) is a write error
  // to report, not a reason to stop half-way through the targets.
  std::signal(SIGPIPE, SIG_IGN);
  return RunOfflineCommand(argc, argv, std::getenv("UVCFLAGS_HIVE_DIR"));
}
