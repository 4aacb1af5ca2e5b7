// The health monitors' time under a test's hand: each sleep stays pending
// until the test ends it, which moves both clocks on by its length; a suspend
// moves the boot-time clock alone.
//
// Belongs to the test's loop; outlives the monitors it serves.
#pragma once

#include <vector>

#include "dravent/loop_support.h"
#include "ravo/node/health_monitor/node_health_monitor.h"

namespace ravo::testing {

struct HealthClock {
  Moment monotonic = Moment::fromNanos(1'000'000'000'000);
  Moment boot = Moment::fromNanos(5'000'000'000'000);
  std::vector<Duration> asked;
  std::vector<Future<void, CancelOnly>> sleeps;

  HealthSleep sleeper() {
    return [this](Duration d) {
      asked.push_back(d);
      sleeps.push_back(Future<void, CancelOnly>::init("health test sleep"));
      return sleeps.back();
    };
  }
  // The monitor's clocks and sleeps on this clock.
  HealthMonitorEnv env() {
    HealthMonitorEnv e;
    e.sleep = sleeper();
    e.monotonicClock = [this] { return monotonic; };
    e.bootClock = [this] { return boot; };
    e.online.sleep = sleeper();
    return e;
  }
  // The lengths of the sleeps still pending, oldest first.
  std::vector<Duration> running() const {
    std::vector<Duration> out;
    for (size_t i = 0; i < sleeps.size(); ++i)
      if (!sleeps[i].finished()) out.push_back(asked[i]);
    return out;
  }
  // Ends the oldest pending sleep; false when none is.
  bool wakeOldest() {
    for (size_t i = 0; i < sleeps.size(); ++i) {
      if (sleeps[i].finished()) continue;
      advance(asked[i]);
      sleeps[i].complete();
      steps(5);
      return true;
    }
    return false;
  }
  void advance(Duration d) {
    monotonic += d;
    boot += d;
  }
  void suspend(Duration d) { boot += d; }
};

}  // namespace ravo::testing
