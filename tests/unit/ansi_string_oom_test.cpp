// Exhausted memory: every allocating operation of AnsiString must raise
// EOutOfMemory. The global allocator of this binary fails allocations on
// demand (failing_allocator.h).
#include <gtest/gtest.h>

#include <functional>

#include "platform/text/ansi_string.h"
#include "tests/unit/failing_allocator.h"

namespace {

using test_support::AllowAllocations;
using test_support::FailAllocationsAfter;
using text::AnsiString;
using text::EOutOfMemory;

// Long enough that no small-string buffer can hold it.
constexpr char kLong[] = "SYSTEM\\ControlSet001\\Enum\\USB\\VID_04F2&PID_B1B2\\0000";

void ExpectOutOfMemory(const std::function<void()>& step, const char* what) {
  FailAllocationsAfter(0);
  bool raised = false;
  try {
    step();
  } catch (const EOutOfMemory&) {
    raised = true;
  }
  AllowAllocations();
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
  FailAllocationsAfter(0);
  const bool equal = text == text;
  const std::size_t pos = text.Pos(text);
  const AnsiString empty_upper = AnsiString().UpperCase();
  AllowAllocations();
  EXPECT_TRUE(equal);
  EXPECT_EQ(pos, 1u);
  EXPECT_EQ(empty_upper.Length(), 0u);
}

}  // namespace
