#include "tests/unit/failing_allocator.h"

#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <new>
#include <utility>

namespace {

// Constant-initialised: valid for allocations made before main.
bool failing = false;
std::size_t allowed = 0;
std::size_t made = 0;
std::size_t held = 0;  // bytes, as malloc gave them
std::size_t peak = 0;

void Release(void* p) noexcept {
  if (p != nullptr) held -= malloc_usable_size(p);
  std::free(p);
}
// Failures left before allocations succeed again; without end when the
// largest.
std::size_t failures_left = static_cast<std::size_t>(-1);

}  // namespace

namespace test_support {

void FailAllocationsAfter(std::size_t count) {
  FailSomeAllocationsAfter(count, static_cast<std::size_t>(-1));
}

void FailSomeAllocationsAfter(std::size_t count, std::size_t failures) {
  failing = true;
  allowed = count;
  failures_left = failures;
}

void AllowAllocations() {
  failing = false;
}

std::size_t AllocationCount() {
  return made;
}

std::size_t PeakHeldBytes() {
  return std::exchange(peak, held);
}

}  // namespace test_support

void* operator new(std::size_t size) {
  if (failing && allowed > 0) {
    --allowed;
  } else if (failing) {
    if (failures_left == 0) {
      failing = false;
    } else {
      if (failures_left != static_cast<std::size_t>(-1)) --failures_left;
      throw std::bad_alloc();
    }
  }
  if (void* p = std::malloc(size == 0 ? 1 : size)) {
    ++made;
    held += malloc_usable_size(p);
    peak = std::max(peak, held);
    return p;
  }
  throw std::bad_alloc();
}
// Out of line: inlined where a new-expression is undone, the free() would
// look to GCC like freeing memory from operator new (-Wmismatched-new-delete,
// seen in the sanitizer build).
[[gnu::noinline]] void operator delete(void* p) noexcept {
  Release(p);
}
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept {
  Release(p);
}
