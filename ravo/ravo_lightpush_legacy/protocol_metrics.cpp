/*
 * Creates the two legacy lightpush counters, each once, and hands out references to them.
 */
#include "ravo/ravo_lightpush_legacy/protocol_metrics.h"

#include <memory>

namespace ravo {

Counter& lightpushErrors() {
  static std::shared_ptr<Counter> c =
      newCounter("ravo_lightpush_errors", "number of lightpush protocol errors", {"type"});
  return *c;
}

Counter& lightpushMessages() {
  static std::shared_ptr<Counter> c =
      newCounter("ravo_lightpush_messages", "number of lightpush messages received", {"type"});
  return *c;
}

namespace {
// Calls both getters without counting anything, so the counters can exist at zero; the
// function-local statics make the order against other callers irrelevant.
const DeclareAtLoad declared{[] {
  lightpushErrors();
  lightpushMessages();
}};
}  // namespace

}  // namespace ravo
