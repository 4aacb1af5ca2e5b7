/*
 * Keeps one collector per store metric in a function-local static behind its accessor, so that
 * service and client update the same object, and lists the accessors once more at the end for
 * declaration at load.
 */
#include "ravo/ravo_store/protocol_metrics.h"

namespace ravo {

Counter& storeErrors() {
  // Initialised once even if threads race on the first call, and ready for a caller that runs
  // during another file's static initialisation.
  static auto c = newCounter("ravo_store_errors", "number of store protocol errors", {"type"});
  return *c;
}

Counter& storeQueries() {
  static auto c = newCounter("ravo_store_queries", "number of store queries received");
  return *c;
}

Gauge& storeTimeSeconds() {
  static auto g =
      newGauge("ravo_store_time_seconds", "Time in seconds spent by each store phase", {"phase"});
  return *g;
}

Gauge& fleetStoreMsgSizeBytes() {
  static auto g =
      newGauge("ravo_relay_fleet_store_msg_size_bytes",
               "Total size of messages stored by fleet store nodes per shard", {"shard"});
  return *g;
}

Gauge& fleetStoreMsgCount() {
  static auto g = newGauge("ravo_relay_fleet_store_msg_count",
                           "Number of messages stored by fleet store nodes per shard", {"shard"});
  return *g;
}

namespace {
// A metric added above needs its call here too, or its collector is not made until something first
// uses it.
const DeclareAtLoad declared{[] {
  storeErrors();
  storeQueries();
  storeTimeSeconds();
  fleetStoreMsgSizeBytes();
  fleetStoreMsgCount();
}};
}  // namespace

}  // namespace ravo
