// `metricSample`: what a test reads of a collector, one sample at a time. The
// tests' own loop or thread reads; the collector must stay alive for the call.
#pragma once

#include <algorithm>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/metrics.h"

namespace ravo::testing {

// The sample of `c` under exactly the label values `labels` (a counter's
// "_total", a gauge's own), never a "_created" one; with `suffix`, only a
// sample whose name ends with it. 0 when there is none.
inline double metricSample(Collector& c, const std::vector<std::string>& labels,
                           std::string_view suffix = {}) {
  double out = 0;
  c.collect([&](std::string_view name, std::span<const std::string>,
                std::span<const std::string> values, double value, Timestamp) {
    if (name.ends_with("_created")) return;
    if (!suffix.empty() && !name.ends_with(suffix)) return;
    if (std::equal(values.begin(), values.end(), labels.begin(), labels.end())) out = value;
  });
  return out;
}

// The sample under the one label value `label`, or without labels.
inline double metricSample(Collector& c, std::string_view label = {}) {
  return label.empty() ? metricSample(c, std::vector<std::string>{})
                       : metricSample(c, std::vector<std::string>{std::string(label)});
}

}  // namespace ravo::testing
