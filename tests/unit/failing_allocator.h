#pragma once

// The global allocator of a test binary, replaced (failing_allocator.cpp) so
// that a test can make allocations fail: operator new then throws
// std::bad_alloc, as it does when memory is exhausted.

#include <cstddef>

namespace test_support {

// Lets `count` more allocations succeed, then fails every one after them.
void FailAllocationsAfter(std::size_t count);
// Lets `count` more allocations succeed, fails the `failures` after them,
// and lets every one after those succeed again: memory short for a moment.
void FailSomeAllocationsAfter(std::size_t count, std::size_t failures);
// Lets every allocation succeed again.
void AllowAllocations();
// The allocations that have succeeded since the program started.
std::size_t AllocationCount();
// The most bytes held at once by operator new since the last call (or the
// program's start); the bytes held now, from then on.
std::size_t PeakHeldBytes();

}  // namespace test_support
