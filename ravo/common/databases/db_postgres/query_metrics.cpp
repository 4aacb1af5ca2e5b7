#include "ravo/common/databases/db_postgres/query_metrics.h"

#include <memory>

namespace ravo {

Gauge& queryTimeSecs() {
  static std::shared_ptr<Gauge> g =
      newGauge("query_time_secs", "query time measured in nanoseconds", {"query", "phase"});
  return *g;
}

Counter& queryCount() {
  static std::shared_ptr<Counter> c =
      newCounter("query_count", "number of times a query is being performed", {"query"});
  return *c;
}

namespace {
const DeclareAtLoad declared{[] {
  queryTimeSecs();
  queryCount();
}};
}  // namespace

}  // namespace ravo
