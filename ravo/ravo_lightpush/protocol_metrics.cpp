/*
 * Creates each counter on the first call to its function and returns that same counter from then
 * on.
 */
#include "ravo/ravo_lightpush/protocol_metrics.h"

#include <memory>

namespace ravo {

Counter& lightpushV3Errors() {
  static std::shared_ptr<Counter> c =
      newCounter("ravo_lightpush_v3_errors", "number of lightpush protocol errors", {"type"});
  return *c;
}

Counter& lightpushV3Messages() {
  static std::shared_ptr<Counter> c =
      newCounter("ravo_lightpush_v3_messages", "number of lightpush messages received", {"type"});
  return *c;
}

namespace {
// Calls both at load, so the counters exist before anything is counted.
const DeclareAtLoad declared{[] {
  lightpushV3Errors();
  lightpushV3Messages();
}};
}  // namespace

}  // namespace ravo
