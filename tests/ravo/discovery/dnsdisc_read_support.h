// What a read of a DNS node list leaves behind, for the tests that read one
// directly and the application tests that start a node from one: the two
// metrics of the glue, and the records and metric moves of one read of a list
// with three leaves of which one has no address.
#pragma once

#include <gmock/gmock.h>

#include <string>

#include "libp2p/switch_support.h"
#include "ravo/factory/conf_log_support.h"
#include "ravo/ravo_peer_exchange/px_support.h"

namespace ravo::testing {

inline double dnsDiscovered() {
  return sampleOf("ravo_dnsdisc_discovered", "ravo_dnsdisc_discovered");
}
inline double dnsErrors(const std::string& type) {
  return labelled("ravo_dnsdisc_errors", {type});
}

// The metrics before a read.
struct DnsReadBaseline {
  double discovered = dnsDiscovered();
  double peerInfoFailures = dnsErrors("peer_info_failure");
};

// Three records found, the one without an address logged and counted, two
// peers made and counted.
inline void expectThreeLeavesOneUnaddressed(const LogCapture& capture,
                                            const DnsReadBaseline& before) {
  using ::testing::ElementsAre;
  EXPECT_THAT(
      recordsNamed(capture, "Successfully discovered ENR"),
      ElementsAre(LoggedRecord{"INF", "Successfully discovered ENR", "ravo dnsdisc", "count=3"}));
  auto failed = recordsNamed(capture, "Failed to convert ENR to peer info");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, "ERR");
  EXPECT_THAT(failed[0].props, ::testing::StartsWith("enr="));
  EXPECT_THAT(failed[0].props, ::testing::HasSubstr("error=\"enr: "));
  EXPECT_EQ(dnsErrors("peer_info_failure") - before.peerInfoFailures, 1);
  EXPECT_THAT(
      recordsNamed(capture, "Successfully discovered nodes"),
      ElementsAre(LoggedRecord{"INF", "Successfully discovered nodes", "ravo dnsdisc", "count=2"}));
  EXPECT_EQ(dnsDiscovered() - before.discovered, 2);
}

}  // namespace ravo::testing
