/*
 * Gives each filter collector a function-local static, so the first caller creates it, under the
 * language's own guard for static initialisation, and later calls return that same object.
 */
#include "ravo/ravo_filter_v2/protocol_metrics.h"

#include <array>
#include <limits>

namespace ravo {

Counter& filterErrors() {
  static auto c = newCounter("ravo_filter_errors", "number of filter protocol errors", {"type"});
  return *c;
}

Counter& filterRequests() {
  static auto c =
      newCounter("ravo_filter_requests", "number of filter subscribe requests received", {"type"});
  return *c;
}

Gauge& filterSubscriptions() {
  static auto g = newGauge("ravo_filter_subscriptions", "number of subscribed filter clients");
  return *g;
}

Histogram& filterRequestDuration() {
  static auto h = newHistogram("ravo_filter_request_duration_seconds",
                               "duration of filter subscribe requests", {"type"});
  return *h;
}

Counter& filterPushedHashesEvicted() {
  static auto c = newCounter("ravo_filter_pushed_hashes_evicted",
                             "hashes of pushed filter messages let go at the cache's bound");
  return *c;
}

Histogram& filterHandleMessageDuration() {
  // Upper bounds in ascending order, ending in infinity so that a value above 30 still has a
  // bucket. The array size must match the list: with one bound removed and 18 kept, a trailing 0
  // would follow infinity.
  static constexpr std::array<double, 18> kBuckets = {
      0.005, 0.01, 0.025, 0.05, 0.075, 0.1, 0.25, 0.5, 0.75,
      1,     2.5,  5,     7.5,  10,    15,  20,   30,  std::numeric_limits<double>::infinity()};
  static auto h = newHistogram("ravo_filter_handle_message_duration_seconds",
                               "duration to push message to filter subscribers", {},
                               defaultRegistry(), kBuckets);
  return *h;
}

namespace {
// A new accessor needs its line here too; otherwise its collector comes into being only when other
// code first calls it.
const DeclareAtLoad declared{[] {
  filterErrors();
  filterRequests();
  filterSubscriptions();
  filterRequestDuration();
  filterHandleMessageDuration();
  filterPushedHashesEvicted();
}};
}  // namespace

}  // namespace ravo
