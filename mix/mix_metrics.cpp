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

namespace {
const DeclareAtLoad declared{[] {
  mixMessagesRecvd();
  mixMessagesForwarded();
  mixMessagesError();
  mixPoolSize();
}};
}  // namespace

}  // namespace ravo::mix
