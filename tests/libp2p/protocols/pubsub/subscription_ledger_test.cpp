// The shares of topic names that the subscriptions of remote peers may take
// (`SubscriptionLedger`), a table of the edges of each; and the table that
// holds each name once.
#include "libp2p/protocols/pubsub/subscription_ledger.h"

#include <gtest/gtest.h>

#include <map>

#include "libp2p/protocols/pubsub/pubsub_support.h"
#include "libp2p/utils/heap_support.h"

namespace ravo {
namespace {

// Drives SubscriptionLedger through sequences of admit, release and forget, and checks both the
// refusals and the totals left behind. A LedgerCase lists asks that are made in order against a
// new ledger, and only the answer to the final one is compared. The second test follows one ledger
// until it is empty and watches the gauge of held name bytes along with it. The last test measures
// heap use to show that OrderedMap stores each key once.
struct LedgerCase {
  const char* name;
  // The subscriptions asked for, in order: peer, address, name bytes, and
  // whether the node follows the topic.
  struct Ask {
    int peer;
    int address;
    size_t bytes;
    bool followed = false;
  };
  std::vector<Ask> asks;
  SubscriptionRefusal last;
};

TEST(SubscriptionLedger, RefusesPastEachShare) {
  const SubscriptionLimits limits{
      .nameBytes = 10, .bytesPerPeer = 25, .topicsPerAddress = 5, .bytesPerAddress = 40};
  // Each row stays within the other limits, so one share alone decides. For address_bytes, two
  // peers take 20 bytes each, which fills the 40, and a third peer is refused a single byte. For
  // address_topics, five one-byte names are admitted and the sixth is refused.
  const LedgerCase cases[] = {
      {"a name of the longest length", {{0, 0, 10}}, SubscriptionRefusal::none},
      {"a name one byte longer", {{0, 0, 11}}, SubscriptionRefusal::topic_length},
      {"a followed topic of any length", {{0, 0, 20, true}}, SubscriptionRefusal::none},
      {"a peer's names up to its share",
       {{0, 0, 10}, {0, 0, 10}, {0, 0, 5}},
       SubscriptionRefusal::none},
      {"a peer's names one byte past it",
       {{0, 0, 10}, {0, 0, 10}, {0, 0, 6}},
       SubscriptionRefusal::peer_bytes},
      {"a peer's topics past the router's count",
       {{0, 0, 1}, {0, 0, 1}, {0, 0, 1}, {0, 0, 1}},
       SubscriptionRefusal::peer_topics},
      {"an address's names past its share",
       {{0, 0, 10}, {0, 0, 10}, {1, 0, 10}, {1, 0, 10}, {2, 0, 1}},
       SubscriptionRefusal::address_bytes},
      {"an address's topics past its share",
       {{0, 0, 1}, {0, 0, 1}, {1, 0, 1}, {1, 0, 1}, {2, 0, 1}, {3, 0, 1}},
       SubscriptionRefusal::address_topics},
      {"another address has its own",
       {{0, 0, 10}, {0, 0, 10}, {1, 0, 10}, {1, 0, 10}, {2, 1, 10}},
       SubscriptionRefusal::none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<PeerId, std::string> addressOf;
    // The ledger asks this function for a peer's address, so the map has to outlive the ledger.
    SubscriptionLedger ledger([&](const PeerId& p) { return addressOf[p]; }, limits);
    SubscriptionRefusal got = SubscriptionRefusal::none;
    for (const auto& ask : c.asks) {
      const PeerId peer = testing::testPeerId("ledger peer " + std::to_string(ask.peer));
      // Must be set before admit, or the lookup would create an empty address for the peer and the
      // shares would be charged to the wrong place.
      addressOf[peer] = "/ip4/127.0.0." + std::to_string(2 + ask.address);
      // The 3 is the topic count allowed per peer, passed in with each call and not part of the
      // limits; a fourth one-byte name is refused as peer_topics.
      got = ledger.admit(peer, ask.bytes, 3, ask.followed);
    }
    EXPECT_EQ(enumName(got), enumName(c.last));
  }
}

TEST(SubscriptionLedger, APeerThatLeavesTakesItsShareWithIt) {
  SubscriptionLedger ledger(
      [](const PeerId&) { return std::string("/ip4/127.0.0.2"); },
      {.nameBytes = 10, .bytesPerPeer = 20, .topicsPerAddress = 10, .bytesPerAddress = 30});
  const PeerId a = testing::testPeerId("leaving a"), b = testing::testPeerId("leaving b");
  const double gauge = testing::sampleValue(subscriptionNameBytes());
  for (const auto& p : {a, a, b})
    EXPECT_EQ(ledger.admit(p, 10, 100, false), SubscriptionRefusal::none);
  // Another 10 would bring b to exactly its own 20, but the address already holds 20 + 10 = 30,
  // its full share.
  EXPECT_EQ(ledger.admit(b, 10, 100, false), SubscriptionRefusal::address_bytes);
  // The refused ask was not charged. The gauge is compared with its starting value because it may
  // already count other ledgers.
  EXPECT_EQ(testing::sampleValue(subscriptionNameBytes()) - gauge, 30);
  ledger.release(a, 10);
  // Giving back one name leaves a with 10 and the address with 20, which makes room for the ask
  // that was just refused.
  EXPECT_EQ(ledger.bytesOf(a), 10);
  EXPECT_EQ(ledger.admit(b, 10, 100, false), SubscriptionRefusal::none);
  // Drops both of b's names in one step, without a release for each.
  ledger.forget(b);
  ledger.forget(b);  // once is enough
  // With a's last bytes gone, the entries for the peer and for the address disappear too, so
  // departed peers leave nothing behind.
  ledger.release(a, 10);
  EXPECT_EQ(ledger.bytes(), 0);
  EXPECT_EQ(ledger.peers(), 0u);
  EXPECT_EQ(ledger.addresses(), 0u);
  EXPECT_EQ(ledger.bytesFrom("/ip4/127.0.0.2"), 0);
  EXPECT_EQ(testing::sampleValue(subscriptionNameBytes()), gauge);
}

// A key as long as a frame is held once, in its entry; a copy of the table
// holds its own.
TEST(OrderedMapKeys, EachKeyIsHeldOnce) {
  const std::string name(1 << 20, 'n');
  // Taken after the name itself is allocated, so the differences below show only what the tables
  // hold.
  const size_t before = testing::heapInUse();
  OrderedMap<std::string, int> m;
  m.getOrPut(name) = 1;
  // One key of 1 MiB plus 64 KiB for everything else; a second stored copy would go well past
  // this.
  EXPECT_LT(testing::heapInUse() - before, (1u << 20) + (64u << 10));
  {
    OrderedMap<std::string, int> copy = m;
    EXPECT_EQ(copy[name], 1);
    // Both tables are alive here, so two keys are expected. The copy is gone at the end of the
    // block, before the next measurement.
    EXPECT_LT(testing::heapInUse() - before, (2u << 20) + (64u << 10));
  }
  OrderedMap<std::string, int> moved = std::move(m);
  EXPECT_EQ(moved[name], 1);
  // The moved-from table must be empty and keep no key, or the final heap check would still see
  // it.
  EXPECT_TRUE(m.empty());
  moved.erase(name);
  EXPECT_LT(testing::heapInUse() - before, 64u << 10);
}

}  // namespace
}  // namespace ravo
