// `latencyBound`: what a test that judges honest service under an attack by
// time holds the attack's figure to. A fixed time fails on a machine busy
// with other work, or in a slower build, whatever the code does; the same
// honest work measured in the same test without the attack (its control)
// slows with the machine as the attack's figure does. At most ten times the
// control's slowest, plus a second for what a busy machine adds now and then:
// code that made honest peers wait behind an attack's cost (seconds of it)
// still fails.
#pragma once

#include "dravent/timer.h"

namespace ravo::testing {

inline Duration latencyBound(Duration controlSlowest) {
  return Duration::fromNanos(10 * controlSlowest.nanos()) + seconds(1);
}

}  // namespace ravo::testing
