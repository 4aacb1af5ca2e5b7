// The collectors of the PostgreSQL connection: how long the last query of each
// kind took in each of its two phases, and how many queries of each kind
// succeeded. A query's kind is its prepared statement's name, or the label
// `convertQueryToMetricLabel` (dbconn.h) finds for a query text.
//
// Declared in the default registry while the library loads; updates may come
// from any thread (each collector locks itself). The connections update them
// from their node's loop.
#pragma once

#include "foundation/metrics.h"

namespace ravo {

// "query_time_secs" {query, phase}: the seconds of the last query's
// "sendToDBQuery" or "waitFinish" phase. (Its help text says nanoseconds, as
// it always has; dashboards read the name.)
Gauge& queryTimeSecs();
// "query_count" {query}: successful queries.
Counter& queryCount();

}  // namespace ravo
