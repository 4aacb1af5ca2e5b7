// Messages of megabytes between two relays of ours over TCP, Noise and yamux,
// each from a host of its own: a message of up to the relay's
// `maxMessageSize`, the only thing its sender's address has the receiver
// hold, is read, decoded and delivered whole, and the streams it came on
// live on. What the receiver charges the sender's address for it is what
// the message holds, never what a frame of its size could decode into
// (nine times its length), which put every message past 2.7 MB over the
// address's share of the source account and had the muxer reset the
// sender's streams.
#include <gtest/gtest.h>

#include <limits>

#include "foundation/metrics_support.h"
#include "libp2p/source_account.h"
#include "ravo/ravo_relay/relay_support.h"

namespace ravo::testing {
namespace {

const std::string Topic = "/ravo/2/rs/7/0";
constexpr int64_t MiB = 1 << 20;

struct Row {
  const char* name;
  int64_t maxMessageSize;
  size_t payload;
};

// A payload no two rows share and no byte of which repeats its neighbour's
// pattern, so that a message cut or shifted anywhere is told apart.
Bytes payloadOf(size_t size) {
  Bytes b(size);
  uint32_t x = static_cast<uint32_t>(size);
  for (auto& byte : b) {
    x = x * 1664525u + 1013904223u;
    byte = static_cast<uint8_t>(x >> 24);
  }
  return b;
}

// Streams the receiver's muxer reset for what their address held, whatever
// the bound.
double resetsOverShare() {
  for (const auto& c : defaultRegistry().collectors)
    if (c->name == "libp2p_muxer_streams_reset_over_share") return counterTotal(*c);
  return 0;
}

class LargeMessages : public RelayTest {};

TEST_F(LargeMessages, ALoneMessageUpToTheMaximumIsDeliveredWholeAndItsStreamsLiveOn) {
  const Row rows[] = {
      {"4 MB under 8192KiB", 8192 * 1024, 4'000'000},
      {"7.5 MB under 8192KiB", 8192 * 1024, 7'500'000},
      // Past what the source account lets an address hold over all rooms.
      {"30 MiB under the largest maximum", std::numeric_limits<int64_t>::max(),
       static_cast<size_t>(30 * MiB)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RelayNode sender("large sender", true, row.maxMessageSize, "127.0.0.41");
    RelayNode receiver("large receiver", true, row.maxMessageSize, "127.0.0.42");
    for (RelayNode* n : {&sender, &receiver}) {
      n->subscribe(Topic);
      waitFor(n->sw->start());
      waitFor(n->relay->startRelay());
    }
    waitFor(sender.sw->connect(receiver.id(), receiver.sw->peerInfo->listenAddrs, false));
    ASSERT_TRUE(eventually([&] {
      return sender.relay->getNumPeersInMesh(Topic).value() == 1 &&
             receiver.relay->getNumPeersInMesh(Topic).value() == 1;
    }));
    // The sender's own queue takes no frame past its bound: the message goes
    // straight to the stream when nothing waits, which the test does not
    // leave to chance. What is tested is the receiver.
    auto* toReceiver = sender.relay->peers.find(receiver.id());
    ASSERT_NE(toReceiver, nullptr);
    (*toReceiver)->maxQueuedBytes = 2 * static_cast<int64_t>(row.payload);
    const double resetsBefore = resetsOverShare();
    const Rc<SourceAccount>& account = receiver.sw->sourceAccount;
    const std::string source = "/ip4/127.0.0.41";

    RavoMessage large;
    large.payload = payloadOf(row.payload);
    large.contentTopic = "/test/1/large/proto";
    large.timestamp = 5;
    ASSERT_EQ(waitFor(sender.relay->publish(Topic, large)).value(), 1);
    ASSERT_TRUE(eventually([&] { return !receiver.received.empty(); }, seconds(60)))
        << "the muxer reset " << resetsOverShare() - resetsBefore << " streams";
    ASSERT_EQ(receiver.received.size(), 1u);
    EXPECT_TRUE(receiver.received[0].second.payload == large.payload);
    EXPECT_EQ(resetsOverShare(), resetsBefore);
    // Once handled, the message is nothing the address holds: the account
    // keeps only what the muxer counts for the sender's streams.
    EXPECT_TRUE(eventually([&] { return account->of(source) < MiB; }))
        << account->of(source) << " bytes held";

    // The streams the message came on carry the next one.
    ASSERT_EQ(waitFor(sender.relay->publish(Topic, ravoMessage("after the large one"))).value(), 1);
    ASSERT_TRUE(eventually([&] { return receiver.received.size() == 2; }));
    EXPECT_EQ(receiver.payloads(Topic).back(), "after the large one");
    finish(sender);
    finish(receiver);
  }
}

}  // namespace
}  // namespace ravo::testing
