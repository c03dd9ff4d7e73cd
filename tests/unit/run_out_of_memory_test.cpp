// A run that runs out of memory, wherever that happens: it ends at once with
// ExitEndedEarly and prints nothing on either stream. Each case runs what
// main runs in a child process (a death test) whose allocations start to
// fail at a chosen point; the global allocator of this binary fails them on
// demand (failing_allocator.h).

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <string>

#include "app/silent_end.h"
#include "setting/flag_check.h"
#include "setting/usb_check.h"
#include "setting/usb_scan.h"
#include "tests/support/memory_store.h"
#include "tests/unit/failing_allocator.h"

namespace {

using registry::MemoryStore;

const std::string kClass = "SYSTEM\\ControlSet001\\Control\\Class\\";

// Two imaging instances of two vendor devices and one of another vendor,
// with names long enough that every level of the walk allocates.
void AddCameras(MemoryStore& store) {
  struct Camera {
    const char* device;
    const char* driver;
  };
  for (const Camera& camera : {Camera{"VID_04F2&PID_0001", "{6bdd1fc6-810f-11d0}\\0001"},
                               Camera{"VID_0000&PID_0002", "{6bdd1fc6-810f-11d0}\\0002"},
                               Camera{"VID_04F2&PID_0003", "{6bdd1fc6-810f-11d0}\\0003"}}) {
    const std::string instance =
        std::string("SYSTEM\\ControlSet001\\Enum\\USB\\") + camera.device + "\\6&1a2b3c4d&0&0000";
    store.PutString(instance, "Class", "Image");
    store.PutString(instance, "Driver", camera.driver);
    store.AddKey(kClass + camera.driver);
  }
}

// What main does, with every allocation after the first `allowed` failing.
// Standard output goes where standard error goes, so that the death test,
// which sees standard error, sees both. noexcept: an exception ends the
// process here as it would leaving main, instead of reaching the death
// test's own catch.
void RunWithMemoryFor(std::size_t allowed) noexcept {
  dup2(STDERR_FILENO, STDOUT_FILENO);
  MemoryStore store;
  AddCameras(store);
  EndSilentlyOnUncaughtException();
  test_support::FailAllocationsAfter(allowed);
  ScanUsbDevices(store);
  // Still here: the run had memory enough. Let the test report that.
  test_support::AllowAllocations();
}

TEST(RunOutOfMemoryTest, EndsSilentlyWithItsOwnStatusWhereverMemoryRunsOut) {
  // The allocations of a whole run, and that it writes: the later failures
  // come after writes were made.
  MemoryStore store;
  AddCameras(store);
  const std::size_t before = test_support::AllocationCount();
  { ASSERT_EQ(ScanUsbDevices(store), ExitUsbKeyOpened); }
  const std::size_t run = test_support::AllocationCount() - before;
  ASSERT_GT(run, 0u);
  ASSERT_TRUE(store.GetValue(kClass + "{6bdd1fc6-810f-11d0}\\0003", "UvcFlags"));

  // "^$": nothing at all on either stream.
  for (std::size_t allowed = 0; allowed < run; ++allowed) {
    EXPECT_EXIT(RunWithMemoryFor(allowed), testing::ExitedWithCode(ExitEndedEarly), "^$")
        << "memory ran out after " << allowed << " allocations";
  }
}

// The check as its entry point (app/check/main.cpp) runs it: wherever memory runs out, the same
// status, and nothing on standard error (its report goes to standard output, where a line may be
// cut short; the status tells that it was).
void CheckWithMemoryFor(std::size_t allowed) noexcept {
  MemoryStore store;
  AddCameras(store);
  EndSilentlyOnUncaughtException();
  test_support::FailAllocationsAfter(allowed);
  CheckUsbDevices(store, [](const std::string& line) { std::fputs(line.c_str(), stdout); });
  test_support::AllowAllocations();
}

TEST(RunOutOfMemoryTest, CheckEndsWithItsOwnStatusWhereverMemoryRunsOut) {
  MemoryStore store;
  AddCameras(store);
  const std::size_t before = test_support::AllocationCount();
  {
    ASSERT_EQ(CheckUsbDevices(store, [](const std::string&) {}), CheckSomeNotHold16);
  }
  const std::size_t run = test_support::AllocationCount() - before;
  ASSERT_GT(run, 0u);
  for (std::size_t allowed = 0; allowed < run; ++allowed) {
    EXPECT_EXIT(CheckWithMemoryFor(allowed), testing::ExitedWithCode(ExitEndedEarly), "^$")
        << "memory ran out after " << allowed << " allocations";
  }
}

}  // namespace
