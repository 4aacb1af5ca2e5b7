/*
 * Creates the archive's metrics and hands out references to them. Each accessor holds its metric
 * in a function-local static, so it is created once, on the first call, whatever the order in
 * which static objects are initialised, and later calls return the same one.
 */
#include "ravo/ravo_archive/archive_metrics.h"

#include <memory>

namespace ravo {

Gauge& archiveMessages() {
  static std::shared_ptr<Gauge> g =
      newGauge("ravo_archive_messages", "number of historical messages", {"type"});
  return *g;
}

Gauge& archiveMessagesPerShard() {
  // The help text's final blank is part of the published text.
  static std::shared_ptr<Gauge> g = newGauge("ravo_archive_messages_per_shard",
                                             "number of historical messages per shard ", {"shard"});
  return *g;
}

Counter& archiveErrors() {
  static std::shared_ptr<Counter> c =
      newCounter("ravo_archive_errors", "number of store protocol errors", {"type"});
  return *c;
}

Histogram& archiveInsertDuration() {
  static std::shared_ptr<Histogram> h =
      newHistogram("ravo_archive_insert_duration_seconds", "message insertion duration", {});
  return *h;
}

Histogram& archiveQueryDuration() {
  static std::shared_ptr<Histogram> h =
      newHistogram("ravo_archive_query_duration_seconds", "history query duration", {});
  return *h;
}

// Called for the effect alone: a first call creates the metric, so it exists before any message or
// query touches it. Repeated calls, such as one from each `RavoArchive` constructed, change
// nothing.
void declareArchiveMetrics() {
  archiveMessages();
  archiveMessagesPerShard();
  archiveErrors();
  archiveInsertDuration();
  archiveQueryDuration();
}

namespace {
const DeclareAtLoad declared{[] { declareArchiveMetrics(); }};
}  // namespace

}  // namespace ravo
