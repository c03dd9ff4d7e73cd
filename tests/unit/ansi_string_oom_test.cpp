// Exhausted memory: every allocating operation of AnsiString must raise
// EOutOfMemory. The global allocator is replaced for this binary so a test
// can make the next allocation fail.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <new>

#include "platform/text/ansi_string.h"

namespace {

thread_local bool fail_allocations = false;

}  // namespace

void* operator new(std::size_t size) {
  if (fail_allocations) throw std::bad_alloc();
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// Out of line: inlined where a new-expression is undone, the free() would
// look to GCC like freeing memory from operator new (-Wmismatched-new-delete,
// seen in the sanitizer build).
[[gnu::noinline]] void operator delete(void* p) noexcept {
  std::free(p);
}
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}

namespace {

using text::AnsiString;
using text::EOutOfMemory;

// Long enough that no small-string buffer can hold it.
constexpr char kLong[] = "SYSTEM\\ControlSet001\\Enum\\USB\\VID_04F2&PID_B1B2\\0000";

void ExpectOutOfMemory(const std::function<void()>& step, const char* what) {
  fail_allocations = true;
  bool raised = false;
  try {
    step();
  } catch (const EOutOfMemory&) {
    raised = true;
  }
  fail_allocations = false;
  EXPECT_TRUE(raised) << what;
}

TEST(AnsiStringOutOfMemoryTest, EveryAllocatingOperationRaisesEOutOfMemory) {
  const AnsiString text(kLong);
  ExpectOutOfMemory([] { AnsiString made(kLong); }, "construction");
  ExpectOutOfMemory([] { AnsiString made(kLong, sizeof kLong); }, "bounded construction");
  ExpectOutOfMemory([&] { AnsiString copy(text); }, "copy");
  ExpectOutOfMemory([&] { AnsiString joined = text + text; }, "concatenation");
  ExpectOutOfMemory([&] { AnsiString upper = text.UpperCase(); }, "upper-cased copy");
}

TEST(AnsiStringOutOfMemoryTest, OperationsThatNeedNoStorageStillWork) {
  const AnsiString text(kLong);
  fail_allocations = true;
  const bool equal = text == text;
  const std::size_t pos = text.Pos(text);
  const AnsiString empty_upper = AnsiString().UpperCase();
  fail_allocations = false;
  EXPECT_TRUE(equal);
  EXPECT_EQ(pos, 1u);
  EXPECT_EQ(empty_upper.Length(), 0u);
}

}  // namespace
