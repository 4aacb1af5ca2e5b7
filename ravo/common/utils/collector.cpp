/*
 * Adds up the first sample of each series that has one, under the collector's lock throughout.
 */
#include "ravo/common/utils/collector.h"

#include <mutex>

namespace ravo {

double parseCollectorIntoF64(SimpleCollector& collector) {
  std::lock_guard<std::mutex> guard(collector.lock);
  double total = 0;
  for (const auto& series : collector.metrics)
    if (series.len() > 0) total += series[0].value;
  return total;
}

}  // namespace ravo
