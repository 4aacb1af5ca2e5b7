// Helpers of the pub/sub tests: metric samples by name and label.
#pragma once

#include <string>
#include <string_view>

#include "dravent/loop_support.h"
#include "foundation/metrics.h"
#include "libp2p/switch_support.h"

namespace ravo::testing {

// The "_total" sample of a counter (or the sample of a gauge) under the label
// value, or without labels; 0 when there is none.
inline double sampleValue(Collector& c, std::string_view label = {}) {
  double out = 0;
  c.collect([&](std::string_view name, std::span<const std::string>,
                std::span<const std::string> values, double value, Timestamp) {
    if (name.ends_with("_created")) return;
    bool match = label.empty() ? values.empty() : (values.size() == 1 && values[0] == label);
    if (match) out = value;
  });
  return out;
}

inline double counterTotal(Collector& c, std::string_view label = {}) {
  return sampleValue(c, label);
}

}  // namespace ravo::testing
