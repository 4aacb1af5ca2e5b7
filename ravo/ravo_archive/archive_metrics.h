// The message archive's collectors, declared on first use in the default
// registry. Updates may come from any thread (each collector locks itself);
// the archive updates them from the node's loop.
#pragma once

#include "foundation/metrics.h"

namespace ravo {

// "ravo_archive_messages" {type}: the stored count, as "stored".
Gauge& archiveMessages();
// "ravo_archive_messages_per_shard" {shard}: messages archived since start;
// it only grows (retention does not lower it).
Gauge& archiveMessagesPerShard();
// "ravo_archive_errors" {type}: validator rejections (their text),
// "insert_failure", "retpolicy_failure".
Counter& archiveErrors();
// "ravo_archive_insert_duration_seconds" and "ravo_archive_query_duration_seconds".
Histogram& archiveInsertDuration();
Histogram& archiveQueryDuration();

// Declares all five, so that they show in the exposition before first use.
void declareArchiveMetrics();

}  // namespace ravo
