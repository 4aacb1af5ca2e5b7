// The health monitors' time under a test's hand: each sleep stays pending
// until the test ends it, which moves both clocks on by its length; a suspend
// moves the boot-time clock alone.
//
// Belongs to the test's loop; outlives the monitors it serves.
#pragma once

#include "manual_sleeps.h"
#include "ravo/node/health_monitor/node_health_monitor.h"

namespace ravo::testing {

struct HealthClock : ManualSleeps {
  Moment monotonic = Moment::fromNanos(1'000'000'000'000);
  Moment boot = Moment::fromNanos(5'000'000'000'000);

  HealthSleep sleeper() { return ManualSleeps::sleeper("health test sleep"); }
  // The monitor's clocks and sleeps on this clock.
  HealthMonitorEnv env() {
    HealthMonitorEnv e;
    e.sleep = sleeper();
    e.monotonicClock = [this] { return monotonic; };
    e.bootClock = [this] { return boot; };
    e.online.sleep = sleeper();
    return e;
  }
  // Ends the oldest pending sleep; false when none is.
  bool wakeOldest() {
    return ManualSleeps::wakeOldest([this](Duration d) { advance(d); }, 5);
  }
  void advance(Duration d) {
    monotonic += d;
    boot += d;
  }
  void suspend(Duration d) { boot += d; }
};

}  // namespace ravo::testing
