// The legacy archive's collectors, declared when the library loads in the
// default registry. Updates may come from any thread (each collector locks
// itself); the legacy archive updates them from the node's loop.
#pragma once

#include "foundation/metrics.h"

namespace ravo::legacy_archive {

// "ravo_legacy_archive_messages" {type}: registered, never set.
Gauge& legacyArchiveMessages();
// "ravo_legacy_archive_errors" {type}: validator rejections (their text, the
// empty one for an ephemeral message) and "insert_failure".
Counter& legacyArchiveErrors();
// "ravo_legacy_archive_insert_duration_seconds" and
// "ravo_legacy_archive_query_duration_seconds".
Histogram& legacyArchiveInsertDuration();
Histogram& legacyArchiveQueryDuration();

void declareLegacyArchiveMetrics();

}  // namespace ravo::legacy_archive
