#include "libp2p/source_address.h"

#include <gtest/gtest.h>

#include "libp2p/stream/bridgestream.h"
#include "libp2p/stream/stream_support.h"

namespace ravo {
namespace {

class SourceAddressTest : public testing::StreamTest {};

// The source of a connection observed at each kind of address: the IP
// part's host (`ipSourceOf`), whatever follows it; one source for all the
// rest. A connection through a relay counts as the connection under its
// circuit (`viaRelay`), whatever it observed itself.
TEST_F(SourceAddressTest, TheHostOfTheObservedAddress) {
  struct Row {
    const char* observed;  // none when empty
    std::string_view source;
    const char* viaRelay = "";  // none when empty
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
      {"", "/ip4/192.0.2.9", "/ip4/192.0.2.9/tcp/4001"},
      {"", "/ip6/20010db800000003::/64", "/ip6/2001:db8:0:3::1/tcp/4001"},
      {"/ip4/127.0.0.2/tcp/4001", "/ip4/192.0.2.9", "/ip4/192.0.2.9/tcp/4001"},
      {"/ip4/127.0.0.2/tcp/4001", NoIpSource, "/memory/relay"},
  };
  for (const Row& row : rows) {
    auto [conn, other] = bridgedConnections();
    for (auto [text, field] :
         {std::pair{row.observed, &conn->observedAddr}, std::pair{row.viaRelay, &conn->viaRelay}}) {
      if (!*text) continue;
      auto ma = MultiAddress::init(text);
      ASSERT_TRUE(ma.isOk()) << text;
      *field = some(ma.value());
    }
    EXPECT_EQ(sourceAddressOf(*conn), row.source) << row.observed << " via " << row.viaRelay;
    waitFor(conn->close());
    waitFor(other->close());
  }
}

}  // namespace
}  // namespace ravo
