/*
 * Creates the collectors of store synchronisation, one per accessor. The first call makes the
 * collector in a function-local static, which the language initialises once even when threads
 * race, and later calls return the same object. The list at the end names the accessors for
 * loading time, so the collectors exist before a session has touched them.
 */
#include "ravo/ravo_store_sync/protocols_metrics.h"

#include <limits>

namespace ravo {

namespace {
constexpr double Inf = std::numeric_limits<double>::infinity();
}

Histogram& reconciliationRoundtrips() {
  // Upper bounds of the buckets in ascending order, with Inf taking what is larger than the rest:
  // a session of 4 round trips falls between 3 and 5, one of 20 past 13.
  static constexpr double bounds[] = {1, 2, 3, 5, 8, 13, Inf};
  static auto h = newHistogram("reconciliation_roundtrips",
                               "the nubmer of roundtrips for each reconciliation", {},
                               defaultRegistry(), bounds);
  return *h;
}

Histogram& reconciliationDifferences() {
  // The bound 0 sets sessions that found no difference apart from those that found a few.
  static constexpr double bounds[] = {0, 10, 50, 100, 500, 1000, 5000, Inf};
  static auto h = newHistogram("reconciliation_differences",
                               "the nubmer of differences for each reconciliation", {},
                               defaultRegistry(), bounds);
  return *h;
}

Counter& totalBytesExchanged() {
  // Label values are given by position, so callers pass the protocol first and the direction
  // second, as in {"reconciliation", "sent"}.
  static auto c = newCounter("total_bytes_exchanged",
                             "the number of bytes sent and received by the protocols",
                             {"protocol", "direction"});
  return *c;
}

Counter& totalTransferMessagesExchanged() {
  static auto c = newCounter("total_transfer_messages_exchanged",
                             "the number of messages sent and received by the transfer protocol",
                             {"direction"});
  return *c;
}

Gauge& totalMessagesCached() {
  static auto g = newGauge("total_messages_cached",
                           "the number of messages cached by the node after prunning");
  return *g;
}

Counter& totalTransferMessagesRejected() {
  static auto c = newCounter("total_transfer_messages_rejected",
                             "the number of transfer messages dropped unarchived", {"reason"});
  return *c;
}

Counter& totalSyncEntriesDropped() {
  static auto c = newCounter("total_sync_entries_dropped",
                             "the number of sync entries dropped for want of room", {"queue"});
  return *c;
}

Counter& totalSyncStreamsRefused() {
  static auto c = newCounter("total_sync_streams_refused",
                             "the number of sync streams closed for want of a slot or reset "
                             "because the peer did not take what was written in time",
                             {"protocol", "reason"});
  return *c;
}

Counter& totalSyncErrors() {
  static auto c = newCounter("total_sync_errors",
                             "the number of sync sessions and records a peer's input made fail",
                             {"protocol", "error"});
  return *c;
}

namespace {
// A new accessor needs a line here too, or its collector is created at its first use and is absent
// until then.
const DeclareAtLoad declared{[] {
  reconciliationRoundtrips();
  reconciliationDifferences();
  totalBytesExchanged();
  totalTransferMessagesExchanged();
  totalMessagesCached();
  totalTransferMessagesRejected();
  totalSyncEntriesDropped();
  totalSyncStreamsRefused();
  totalSyncErrors();
}};
}  // namespace

}  // namespace ravo
