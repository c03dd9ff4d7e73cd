#pragma once

// Work split between this thread and one more, for the parts of a run that
// cost by the page rather than by the instruction (on two processors they
// take half the time).

#include <system_error>
#include <thread>

namespace hive {

// Runs `first` here and, when `two`, `second` on a thread of its own at the
// same time; otherwise (or when no thread is to be had) `second` runs here,
// after `first`. Returns when both have.
template <typename First, typename Second>
void MaybeInTwo(bool two, First first, Second second) {
  std::thread other;
  if (two) {
    try {
      other = std::thread(second);
    } catch (const std::system_error&) {
      two = false;
    }
  }
  first();
  if (other.joinable()) other.join();
  if (!two) second();
}

}  // namespace hive
