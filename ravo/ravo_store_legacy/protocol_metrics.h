// The legacy store protocol's metrics, shared by its service (errors,
// queries, phase times) and its client (errors). Declared in the default
// registry at load.
//
// Process-wide; updates may come from any thread (each collector locks).
#pragma once

#include "foundation/metrics.h"

namespace ravo::legacy_store {

// "ravo_legacy_store_errors" {type}
Counter& legacyStoreErrors();
// "ravo_legacy_store_queries"
Counter& legacyStoreQueries();
// "ravo_legacy_store_time_seconds" {phase}: "query-db-time", "send-store-resp-time"
Gauge& legacyStoreTimeSeconds();

}  // namespace ravo::legacy_store
