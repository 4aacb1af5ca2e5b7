#include "libp2p/source_address.h"

#include <gtest/gtest.h>

#include "libp2p/stream/bridgestream.h"
#include "libp2p/stream/stream_support.h"

namespace ravo {
namespace {

class SourceAddressTest : public testing::StreamTest {};

// The source of a connection observed at each kind of address: the IP
// part's host (`ipSourceOf`), whatever follows it; one source for all the
// rest.
TEST_F(SourceAddressTest, TheHostOfTheObservedAddress) {
  struct Row {
    const char* observed;  // none when empty
    std::string_view source;
  } rows[] = {
      {"/ip4/127.0.0.2/tcp/4001", "/ip4/127.0.0.2"},
      {"/ip4/127.0.0.2/tcp/4002/ws", "/ip4/127.0.0.2"},
      {"/ip6/2001:db8:0:1::5/tcp/4001", "/ip6/20010db800000001::/64"},
      {"/ip6/2001:db8:0:1::6/tcp/4001/ws", "/ip6/20010db800000001::/64"},
      {"/ip6/2001:db8:0:2::5/tcp/4001", "/ip6/20010db800000002::/64"},
      {"/ip6/::ffff:192.0.2.7/tcp/4001", "/ip4/192.0.2.7"},
      {"/dns4/example.com/tcp/4001", NoIpSource},
      {"/memory/listener", NoIpSource},
      {"", NoIpSource},
  };
  for (const Row& row : rows) {
    auto [conn, other] = bridgedConnections();
    if (*row.observed) {
      auto ma = MultiAddress::init(row.observed);
      ASSERT_TRUE(ma.isOk()) << row.observed;
      conn->observedAddr = some(ma.value());
    }
    EXPECT_EQ(sourceAddressOf(*conn), row.source) << row.observed;
    waitFor(conn->close());
    waitFor(other->close());
  }
}

}  // namespace
}  // namespace ravo
