// The total of a metric, for the periodic metrics log and the RLN metrics.
//
// Takes the collector's own lock; callable from any thread.
#pragma once

#include "foundation/metrics.h"

namespace ravo {

// The sum over every label set of its value: a counter's total, a gauge's
// value, a histogram's sum. The other samples of a series (creation times,
// counts, buckets) are no part of its value and are not added. 0.0 without
// samples.
double parseCollectorIntoF64(SimpleCollector& collector);

}  // namespace ravo
