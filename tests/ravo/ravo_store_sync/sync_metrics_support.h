// The current value of one sample of the store-sync metrics, for the tests.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "ravo/ravo_store_sync/protocols_metrics.h"

namespace ravo::testing {

inline double sampleOf(Collector& c, std::string_view name, std::vector<std::string> labels) {
  double v = 0;
  c.collect([&](std::string_view n, std::span<const std::string>,
                std::span<const std::string> values, double value, auto) {
    if (n == name && std::equal(values.begin(), values.end(), labels.begin(), labels.end()))
      v = value;
  });
  return v;
}

inline double rejected(const std::string& reason) {
  return sampleOf(totalTransferMessagesRejected(), "total_transfer_messages_rejected_total",
                  {reason});
}

}  // namespace ravo::testing
