#pragma once

// A commit stopped at one of its steps, as if the process had died just
// before it; the system's own calls otherwise. In place from its making to
// the end of its scope (or to End()), on every path out of the scope.

#include <functional>
#include <utility>

#include "hive/file_calls.h"

namespace hive_test {

class StopCommit final : public hive::FileCalls {
 public:
  // Stops before each step `stop` says true of.
  explicit StopCommit(std::function<bool(hive::CommitStep)> stop)
      : stop_(std::move(stop)), previous_(hive::SetFileCallsForTesting(this)) {}
  // Stops before `step`.
  explicit StopCommit(hive::CommitStep step)
      : StopCommit([step](hive::CommitStep at) { return at == step; }) {}

  ~StopCommit() override { End(); }
  StopCommit(const StopCommit&) = delete;
  StopCommit& operator=(const StopCommit&) = delete;

  bool StopBefore(hive::CommitStep step) override { return stop_(step); }

  // Puts back the calls it replaced, before the scope ends.
  void End() {
    if (ended_) return;
    ended_ = true;
    hive::SetFileCallsForTesting(previous_);
  }

 private:
  std::function<bool(hive::CommitStep)> stop_;
  hive::FileCalls* previous_;
  bool ended_ = false;
};

}  // namespace hive_test
