// The store-sync metrics as a scraper reads them: the Python Prometheus
// client parses the registry's text, help texts as they are, typos included.
#include "ravo/ravo_store_sync/protocols_metrics.h"

#include <gtest/gtest.h>

#include "foundation/metrics_exposition.h"
#include "foundation/metrics_support.h"

namespace ravo {
namespace {

// Each metric is touched once before the registry is read, so that the parsed text has a sample to
// find as well as a help line.
TEST(StoreSyncMetrics, ParsedByThePrometheusClient) {
  // The observed 4 lies under the bucket bound 5.0 and the 60 below under 100.0, bounds that the
  // expected lines name.
  observeHistogram(reconciliationRoundtrips(), {}, 4);
  observeHistogram(reconciliationDifferences(), {}, 60);
  // Label values go in by position, here protocol and then direction, while the parsed lines print
  // labels sorted by name, so direction comes first there.
  incCounter(totalBytesExchanged(), {"reconciliation", "sent"}, 10);
  incCounter(totalTransferMessagesExchanged(), {"receive"});
  setGauge(totalMessagesCached(), {}, 7);
  incCounter(totalTransferMessagesRejected(), {"unsolicited"});
  incCounter(totalSyncEntriesDropped(), {"wanted_set"});
  incCounter(totalSyncStreamsRefused(), {"transfer", "write_timeout"});
  incCounter(totalSyncErrors(), {"transfer", "decoding"});
  // The registry is the process-wide default one, so counts from other tests in the same binary
  // may be in it. Expected counter and bucket lines therefore stop before the value; the gauge can
  // state 7.0 because it was set, not added to.
  const std::string read = testing::parsedByPrometheusClient(toText(defaultRegistry()));
  // A failed Python run ends the test here with its output, instead of failing once for each
  // expected line.
  ASSERT_EQ(read.find("[python failed]"), std::string::npos) << read;
  // Lines are matched as substrings. Counters show their bare name in the help line and the _total
  // suffix in the sample.
  for (const char* line : {
           R"(help reconciliation_roundtrips histogram "the nubmer of roundtrips for each reconciliation")",
           R"(help reconciliation_differences histogram "the nubmer of differences for each reconciliation")",
           R"(help total_bytes_exchanged counter "the number of bytes sent and received by the protocols")",
           R"(help total_transfer_messages_exchanged counter "the number of messages sent and received by the transfer protocol")",
           R"(help total_messages_cached gauge "the number of messages cached by the node after prunning")",
           R"(help total_transfer_messages_rejected counter "the number of transfer messages dropped unarchived")",
           R"(help total_sync_entries_dropped counter "the number of sync entries dropped for want of room")",
           R"(help total_sync_streams_refused counter "the number of sync streams closed for want of a slot or reset because the peer did not take what was written in time")",
           R"(help total_sync_errors counter "the number of sync sessions and records a peer's input made fail")",
           R"(reconciliation_roundtrips_bucket {"le": "5.0"})",
           R"(reconciliation_roundtrips_bucket {"le": "+Inf"})",
           R"(reconciliation_differences_bucket {"le": "100.0"})",
           R"(total_bytes_exchanged_total {"direction": "sent", "protocol": "reconciliation"})",
           R"(total_transfer_messages_exchanged_total {"direction": "receive"})",
           R"(total_messages_cached {} 7.0)",
           R"(total_transfer_messages_rejected_total {"reason": "unsolicited"})",
           R"(total_sync_entries_dropped_total {"queue": "wanted_set"})",
           R"(total_sync_streams_refused_total {"protocol": "transfer", "reason": "write_timeout"})",
           R"(total_sync_errors_total {"error": "decoding", "protocol": "transfer"})",
       })
    EXPECT_NE(read.find(line), std::string::npos) << line << "\n" << read;
}

}  // namespace
}  // namespace ravo
