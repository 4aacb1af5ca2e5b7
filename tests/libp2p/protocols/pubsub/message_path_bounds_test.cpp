// The bounds of what the pub/sub message path holds, at their edges: the seen
// cache giving back the memory of expired entries, the message cache's bounds
// in messages and bytes, the shares per address of validation and delivery,
// and a peer's send queues bounded in bytes.
#include <gtest/gtest.h>

#include <functional>

#include "libp2p/peer_support.h"
#include "libp2p/protocols/pubsub/held_room.h"
#include "libp2p/protocols/pubsub/mcache.h"
#include "libp2p/protocols/pubsub/pubsub_support.h"
#include "libp2p/protocols/pubsub/pubsubpeer.h"
#include "libp2p/protocols/pubsub/timedcache.h"
#include "libp2p/stream/stream_support.h"

namespace ravo {
namespace {

SaltedId key(uint32_t i) {
  SaltedId k{};
  for (int b = 0; b < 4; ++b) k.data[b] = static_cast<uint8_t>(i >> (8 * b));
  return k;
}

TEST(SeenCacheBoundsTest, ExpiredEntriesGiveTheirMemoryBackBeyondTheSpareNodes) {
  struct Row {
    const char* name;
    int64_t maxSize;
    uint32_t puts;
    size_t held;
    uint64_t evicted;
  } rows[] = {
      {"unbounded", 0, 5000, 5000, 0},
      {"at the bound", 5000, 5000, 5000, 0},
      {"past the bound, oldest out", 3000, 5000, 3000, 2000},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TimedCache<SaltedId> c(seconds(1), row.maxSize);
    const Moment t0 = Moment::fromNanos(1'000'000'000);
    for (uint32_t i = 0; i < row.puts; ++i) c.put(key(i), t0);
    EXPECT_EQ(c.size(), row.held);
    EXPECT_EQ(c.evicted(), row.evicted);
    EXPECT_EQ(c.contains(key(row.puts - 1)), true);
    EXPECT_EQ(c.contains(key(0)), row.evicted == 0);
    const size_t fullBuckets = c.bucketCount();
    // All expire at the next put: a few nodes stay for reuse, the rest and
    // the bucket array go.
    c.put(key(1'000'000), t0 + seconds(2));
    EXPECT_EQ(c.size(), 1u);
    // One of the spare nodes took the new key.
    EXPECT_EQ(c.spareNodes(), std::min(row.held, TimedCache<SaltedId>::MaxSpareNodes) - 1);
    EXPECT_LT(c.bucketCount(), fullBuckets / 4);
    EXPECT_EQ(c.evicted(), row.evicted);
  }
}

Message msg(size_t bytes, std::string topic = "t") {
  return Message{{}, Bytes(bytes, 0x61), {}, std::move(topic), {}, {}};
}

MessageId id(int i) {
  return toBytes("id" + std::to_string(i));
}

TEST(MessageCacheBoundsTest, TheOldestSlotsGoFirstAndTheCurrentOneKeepsItsOwn) {
  // Each message of 10 bytes costs 3 (its id) + 10 + 1 (its topic) + 6 = 20.
  constexpr int64_t Overhead = 6;
  struct Row {
    const char* name;
    int64_t maxEntries, maxBytes;
    std::vector<int> perSlot;  // messages put, a shift between slots
    size_t held;
    uint64_t evicted;
    int firstHeld;  // the oldest id still cached
  } rows[] = {
      {"within both", 10, 200, {2, 2, 2}, 6, 0, 0},
      {"entries: the oldest slot goes whole", 5, 0, {2, 2, 2}, 4, 2, 2},
      {"bytes: the oldest slot goes whole", 0, 100, {2, 2, 2}, 4, 2, 2},
      {"the current slot alone is full", 3, 0, {5}, 3, 2, 0},
      {"an empty oldest slot, then the next", 3, 0, {2, 2}, 2, 2, 2},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    MCache c(3, 3, row.maxEntries, row.maxBytes, Overhead);
    int next = 0;
    for (size_t s = 0; s < row.perSlot.size(); ++s) {
      if (s > 0) c.shift();
      for (int i = 0; i < row.perSlot[s]; ++i, ++next) c.put(id(next), msg(10));
    }
    EXPECT_EQ(c.size(), row.held);
    EXPECT_EQ(c.bytes(), static_cast<int64_t>(row.held) * 20);
    EXPECT_EQ(c.evicted(), row.evicted);
    for (int i = 0; i < next; ++i)
      EXPECT_EQ(c.contains(id(i)), i >= row.firstHeld && i < row.firstHeld + int(row.held)) << i;
  }
  // A message larger than the whole bound is cached alone, so that it can be
  // served; the shifts give every byte back.
  MCache c(3, 3, 0, 50, Overhead);
  c.put(id(1), msg(100));
  EXPECT_TRUE(c.contains(id(1)));
  c.put(id(2), msg(10));
  EXPECT_FALSE(c.contains(id(2)));
  for (int i = 0; i < 3; ++i) c.shift();
  EXPECT_EQ(c.size(), 0u);
  EXPECT_EQ(c.bytes(), 0);
}

TEST(HeldRoomTest, EachAddressHasItsShareWithinTheWhole) {
  // 5 messages or 1000 bytes in all; 3 messages or 500 bytes an address.
  const RoomLimits limits{5, 1000, 3, 500};
  struct Row {
    const char* name;
    std::vector<std::pair<std::string, int64_t>> held;
    std::string source;
    int64_t bytes;
    bool fits;
  } rows[] = {
      {"empty", {}, "a", 100, true},
      {"the address's last message", {{"a", 10}, {"a", 10}}, "a", 10, true},
      {"the address's messages are full", {{"a", 10}, {"a", 10}, {"a", 10}}, "a", 10, false},
      {"another address is not held back", {{"a", 10}, {"a", 10}, {"a", 10}}, "b", 10, true},
      {"the address's bytes are full", {{"a", 400}}, "a", 101, false},
      {"up to the address's bytes", {{"a", 400}}, "a", 100, true},
      {"alone larger than a share", {{"b", 10}}, "a", 800, true},
      {"larger than a share beside another", {{"a", 10}}, "a", 800, false},
      {"the whole's messages", {{"a", 1}, {"a", 1}, {"b", 1}, {"b", 1}, {"c", 1}}, "d", 1, false},
      {"the whole's bytes", {{"a", 450}, {"b", 450}}, "c", 101, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    HeldRoom room(limits);
    for (const auto& [s, b] : row.held) room.take(*room.shareOf(s), b);
    EXPECT_EQ(room.fits(*room.shareOf(row.source), row.bytes), row.fits);
    for (const auto& [s, b] : row.held) room.give(*room.shareOf(s), b);
    EXPECT_EQ(room.total().entries, 0);
    EXPECT_EQ(room.total().bytes, 0);
  }
  // Shares that nobody keeps and that hold nothing go as the table grows; a
  // kept one, or one that holds, stays.
  HeldRoom room(limits);
  Rc<HeldShare> kept = room.shareOf("kept");
  room.take(*room.shareOf("holding"), 1);
  for (int i = 0; i < 1000; ++i) (void)room.shareOf("gone " + std::to_string(i));
  EXPECT_LT(room.shares(), 200u);
  EXPECT_EQ(room.of("holding").entries, 1);
  EXPECT_EQ(room.shareOf("kept"), kept);
}

class SendQueueBytesTest : public testing::StreamTest {};

TEST_F(SendQueueBytesTest, AFrameFindingTheQueuesPastTheirBytesCutsThePeerOffAndOneBelowIsTaken) {
  struct Row {
    const char* queue;
    bool highPriority;
  } rows[] = {{"non-priority", false}, {"held high-priority", true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.queue);
    auto peer = PubSubPeer::create(
        testing::testPeerId("remote"),
        [] {
          auto f = Future<Rc<Connection>, Raises<CancelledError, GetConnDialError>>::init("dial");
          f.fail(std::make_exception_ptr(GetConnDialError("no dial")));
          return f;
        },
        {}, "/floodsub/1.0.0", 1 << 20, 1000, nullptr, std::nullopt);
    auto [local, far] = bridgedConnections(true, Direction::Out, Direction::In);
    peer->sendConn = local;
    // Fills what the stream is given, so that the next frames queue.
    while (peer->rpcmessagequeue->unwrittenBytes < MaxUnwrittenBytes)
      (void)peer->sendEncoded(Bytes(16 * 1024, 0x01), true);
    const int64_t frame = 1000;
    peer->maxQueuedBytes = 3 * frame;
    const double before = testing::counterTotal(disconnectsOverNonPriorityQueueLimit());
    for (int i = 0; i < 2; ++i) (void)peer->sendEncoded(Bytes(frame, 0x02), row.highPriority);
    // Larger than what is left: the queues held less than their bound, so
    // it is taken, as a large message behind others is.
    (void)peer->sendEncoded(Bytes(2 * frame, 0x02), row.highPriority);
    EXPECT_FALSE(peer->disconnected);
    EXPECT_EQ(peer->rpcmessagequeue->queuedBytes, 4 * frame);
    // Past the bound, the next frame of any size cuts the peer off.
    (void)peer->sendEncoded(Bytes(1, 0x03), row.highPriority);
    testing::steps(5);
    EXPECT_TRUE(peer->disconnected);
    EXPECT_EQ(testing::counterTotal(disconnectsOverNonPriorityQueueLimit()) - before, 1);
    waitFor(peer->stop());
    EXPECT_EQ(peer->rpcmessagequeue->queuedBytes, 0);
    waitFor(far->close());
  }
}

}  // namespace
}  // namespace ravo
