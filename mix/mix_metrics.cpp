/*
 * Creates each collector when its accessor first runs and returns a reference to that same one on
 * later calls. The function-local static makes the first call safe from several threads and keeps
 * a shared pointer to the collector, so the reference stays usable. The initializer at the end
 * calls the accessors while the library loads, so the collectors exist before the first event.
 */
#include "mix/mix_metrics.h"

#include <memory>

namespace ravo::mix {

Counter& mixMessagesRecvd() {
  static std::shared_ptr<Counter> c = newCounter("mix_messages_recvd", "number of mix messages received", {"type"});
  return *c;
}

Counter& mixMessagesForwarded() {
  static std::shared_ptr<Counter> c =
      newCounter("mix_messages_forwarded", "number of mix messages forwarded", {"type"});
  return *c;
}

Counter& mixMessagesError() {
  static std::shared_ptr<Counter> c =
      newCounter("mix_messages_error", "number of mix messages failed processing", {"type", "error"});
  return *c;
}

Gauge& mixPoolSize() {
  static std::shared_ptr<Gauge> g = newGauge("mix_pool_size", "number of nodes in the pool");
  return *g;
}

Counter& mixStreamsRefused() {
  static std::shared_ptr<Counter> c = newCounter("mix_streams_refused",
                                                 "incoming mix streams closed unread: every packet "
                                                 "task busy, or the address holding its share",
                                                 {"reason"});
  return *c;
}

Counter& mixDelaysCapped() {
  static std::shared_ptr<Counter> c =
      newCounter("mix_delays_capped",
                 "mix packets whose hop delay was cut to the longest the node holds a packet");
  return *c;
}

namespace {
// A new accessor needs a call here too, or its metric does not exist until something first updates
// it.
const DeclareAtLoad declared{[] {
  mixMessagesRecvd();
  mixMessagesForwarded();
  mixMessagesError();
  mixPoolSize();
  mixStreamsRefused();
  mixDelaysCapped();
}};
}  // namespace

}  // namespace ravo::mix
