// Sleeps under a test's hand, for loops that take their sleep as a
// replaceable function: each sleep is recorded and stays pending until the
// test ends it, oldest first, after the test's clocks have been moved on by
// its length. Tests wrap it with the clocks their code reads.
//
// Belongs to the test's loop; outlives the loops it serves.
#pragma once

#include <functional>
#include <vector>

#include "dravent/loop_support.h"

namespace ravo::testing {

struct ManualSleeps {
  std::vector<Duration> asked;
  std::vector<Future<void, CancelOnly>> sleeps;

  // `name`, the sleeps' procedure name, is a literal: the futures keep it.
  std::function<Future<void, CancelOnly>(Duration)> sleeper(const char* name) {
    return [this, name](Duration d) {
      asked.push_back(d);
      sleeps.push_back(Future<void, CancelOnly>::init(name));
      return sleeps.back();
    };
  }
  // The lengths of the sleeps still pending, oldest first.
  std::vector<Duration> running() const {
    std::vector<Duration> out;
    for (size_t i = 0; i < sleeps.size(); ++i)
      if (!sleeps[i].finished()) out.push_back(asked[i]);
    return out;
  }
  // Calls `advance` with the oldest pending sleep's length, ends that sleep
  // and lets the loops run `loopSteps` steps; false when none is pending.
  bool wakeOldest(const std::function<void(Duration)>& advance, int loopSteps) {
    for (size_t i = 0; i < sleeps.size(); ++i) {
      if (sleeps[i].finished()) continue;
      advance(asked[i]);
      sleeps[i].complete();
      steps(loopSteps);
      return true;
    }
    return false;
  }
};

}  // namespace ravo::testing
