#pragma once

// A file-size limit (ulimit -f) reached while writing is a failed write
// (EFBIG), not the end of the process: every write of a run is safe to stop
// at, but a failure should be reported, not die half-way silently. The
// signal is ignored while one of these lives.

#include <signal.h>

namespace hive {

class FileSizeSignalIgnored {
 public:
  FileSizeSignalIgnored() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGXFSZ, &ignore, &previous_);
  }
  ~FileSizeSignalIgnored() { sigaction(SIGXFSZ, &previous_, nullptr); }
  FileSizeSignalIgnored(const FileSizeSignalIgnored&) = delete;
  FileSizeSignalIgnored& operator=(const FileSizeSignalIgnored&) = delete;

 private:
  struct sigaction previous_ {};
};

}  // namespace hive
