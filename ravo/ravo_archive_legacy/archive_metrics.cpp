/*
 * Creates each collector on the first call of its accessor and returns the same one afterwards.
 * Function-local statics make that first call safe from several threads and independent of
 * initialisation order between source files. The declare function touches every accessor, so the
 * collectors exist before any update, and repeating it registers nothing new.
 */
#include "ravo/ravo_archive_legacy/archive_metrics.h"

#include <memory>

namespace ravo::legacy_archive {

Gauge& legacyArchiveMessages() {
  static std::shared_ptr<Gauge> g =
      newGauge("ravo_legacy_archive_messages", "number of historical messages", {"type"});
  return *g;
}

Counter& legacyArchiveErrors() {
  static std::shared_ptr<Counter> c =
      newCounter("ravo_legacy_archive_errors", "number of store protocol errors", {"type"});
  return *c;
}

Histogram& legacyArchiveInsertDuration() {
  static std::shared_ptr<Histogram> h = newHistogram(
      "ravo_legacy_archive_insert_duration_seconds", "message insertion duration", {});
  return *h;
}

Histogram& legacyArchiveQueryDuration() {
  static std::shared_ptr<Histogram> h =
      newHistogram("ravo_legacy_archive_query_duration_seconds", "history query duration", {});
  return *h;
}

void declareLegacyArchiveMetrics() {
  legacyArchiveMessages();
  legacyArchiveErrors();
  legacyArchiveInsertDuration();
  legacyArchiveQueryDuration();
}

namespace {
const DeclareAtLoad declared{[] { declareLegacyArchiveMetrics(); }};
}  // namespace

}  // namespace ravo::legacy_archive
