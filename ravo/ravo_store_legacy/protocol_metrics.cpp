/*
 * Creates each legacy store collector on first use as a function-local static and returns a
 * reference to it, so all callers update the same one.
 */
#include "ravo/ravo_store_legacy/protocol_metrics.h"

namespace ravo::legacy_store {

Counter& legacyStoreErrors() {
  static auto c =
      newCounter("ravo_legacy_store_errors", "number of legacy store protocol errors", {"type"});
  return *c;
}

Counter& legacyStoreQueries() {
  static auto c =
      newCounter("ravo_legacy_store_queries", "number of legacy store queries received");
  return *c;
}

Gauge& legacyStoreTimeSeconds() {
  static auto g = newGauge("ravo_legacy_store_time_seconds",
                           "Time in seconds spent by each store phase", {"phase"});
  return *g;
}

namespace {
// Calling the accessors at load creates the collectors before the first query or error touches
// them.
const DeclareAtLoad declared{[] {
  legacyStoreErrors();
  legacyStoreQueries();
  legacyStoreTimeSeconds();
}};
}  // namespace

}  // namespace ravo::legacy_store
