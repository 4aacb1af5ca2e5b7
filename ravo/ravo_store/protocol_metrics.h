// The store protocol's metrics, shared by the service (errors, queries, phase
// times) and the client (errors and the per-shard fleet gauges). Declared in
// the default registry on first use.
//
// Process-wide; updates may come from any thread (each collector locks).
#pragma once

#include "foundation/metrics.h"

namespace ravo {

// "ravo_store_errors" {type}
Counter& storeErrors();
// "ravo_store_queries"
Counter& storeQueries();
// "ravo_store_time_seconds" {phase}: "query-db-time", "send-store-resp-time"
Gauge& storeTimeSeconds();
// "ravo_relay_fleet_store_msg_size_bytes" {shard}
Gauge& fleetStoreMsgSizeBytes();
// "ravo_relay_fleet_store_msg_count" {shard}
Gauge& fleetStoreMsgCount();

}  // namespace ravo
