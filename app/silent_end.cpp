#include "app/silent_end.h"

#include <cstdlib>
#include <exception>

namespace {

// No allocation, no output, no unwinding: memory may be exhausted here.
[[noreturn]] void EndSilently() noexcept {
  std::_Exit(ExitEndedEarly);
}

}  // namespace

void EndSilentlyOnUncaughtException() {
  std::set_terminate(EndSilently);
}
