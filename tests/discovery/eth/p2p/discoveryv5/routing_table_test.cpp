/*
 * Checks how a discv5 routing table places, refuses, caches, replaces, bans and looks up nodes.
 * The tests build tables through a shared fixture, mostly with local id 0, so that the highest set
 * bit of a node's id decides which bucket it ends up in. Time moves only when a test adds to the
 * fixture's clock, and random input comes from fixed seeds or a script, so runs repeat. Buckets
 * split only when an add meets a full one, so several tests first add sixteen nodes and then watch
 * the seventeenth. The last test runs thousands of mixed operations and recounts the ranges, IP
 * counts and gauges from the buckets.
 */
#include "discovery/eth/p2p/discoveryv5/routing_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "discv5_support.h"

namespace ravo {
namespace {

using testing::metricSample;

// Unsigned subtraction wraps, so this is 2^256 - 1, the highest id and the inclusive end of the
// last bucket.
const NodeId kMax = u256(0) - u256(1);

// Gives 2^b. Seen from local id 0, bit(255) lies at log distance 256 and bit(251) at 252, so the
// argument picks the bucket a node will belong to once the table has split far enough.
NodeId bit(unsigned b) {
  return shiftLeft(u256(1), b);
}

// Nodes with chosen ids (each with a key of its own, since nodes are equal by
// key), a test clock and a table over a chosen local id.
class TableTest : public ::testing::Test {
 protected:
  // One stream serves all nodes of a test, so each nodeAt call gets a fresh key, and the fixed
  // seed makes the keys the same in each run.
  SkRngFill keys = testing::seededRng(99);
  // Tables read this through a lambda that holds the fixture's pointer. Adding to it therefore
  // moves time for tables already built, and a table must not outlive its fixture.
  Moment clockNow = Moment::fromNanos(1'000'000'000);
  uint32_t nextIp = 0;

  Rc<Node> nodeAt(const NodeId& id, std::optional<std::string> ip = {}, uint64_t seq = 1) {
    auto n = makeRc<Node>();
    n->id = id;
    n->pubkey = EthKeyPair::random(keys).pubkey;
    n->record.seqNum = seq;
    n->record.publicKey = n->pubkey;
    ++nextIp;
    std::string text =
        ip.value_or("10." + std::to_string(nextIp >> 16 & 255) + "." +
                    std::to_string(nextIp >> 8 & 255) + "." + std::to_string(nextIp & 255));
    n->address = Address{parseIpAddress(text), 9000};
    return n;
  }
  // The same node (same key) with another record sequence number and IP.
  Rc<Node> newerCopy(const Rc<Node>& n, uint64_t seq, std::optional<std::string> ip = {}) {
    // The sequence number is used as given, so callers also make equal or older records with this.
    // The address is set on the copy alone, which lets a test clear it there and leave the first
    // node as it was.
    auto c = makeRc<Node>();
    c->id = n->id;
    c->pubkey = n->pubkey;
    c->record.seqNum = seq;
    c->address = ip ? Address{parseIpAddress(*ip), 9000} : n->address;
    return c;
  }

  // Sixteen nodes from `base` up: with the local id 0 and `base` 2^251, they
  // fill the bucket of depth 5 that lies away from the local node.
  std::vector<Rc<Node>> fill(RoutingTable& t, const NodeId& base) {
    // After this the table may still be a single bucket, since sixteen nodes fit without a split.
    // It is the next add that splits it down to depth 5, where the sixteen stay together because
    // their ids differ only in the lowest four bits.
    std::vector<Rc<Node>> out;
    for (uint64_t i = 0; i < 16; ++i) {
      out.push_back(nodeAt(base + u256(i)));
      EXPECT_EQ(t.addNode(out.back()), AddNodeOutcome::Added);
    }
    return out;
  }

  // The limits are the most nodes per IP in the whole table, then in one bucket; 1000 is high
  // enough to keep them from mattering by default. The local node is made with nodeAt too, so it
  // uses up one key and one counter address. A bitsPerHop below 1 makes init fail, so it must not
  // be passed here.
  RoutingTable table(const NodeId& localId = u256(0), int bitsPerHop = 5,
                     TableIpLimits limits = {1000, 1000}, SkRngFill rng = testing::seededRng(1)) {
    return RoutingTable::init(nodeAt(localId), bitsPerHop, limits, std::move(rng),
                              XorDistanceCalculator, [this] { return clockNow; })
        .value();
  }
};

// Counts the nodes lists only; entries in replacement caches are left out.
size_t nodeCount(const RoutingTable& t) {
  size_t n = 0;
  for (const auto& b : t.buckets()) n += b.nodes.size();
  return n;
}

TEST_F(TableTest, InitRefusesBitsPerHopBelowOne) {
  for (int b : {0, -1}) {
    auto r = RoutingTable::init(nodeAt(u256(0)), b, {}, testing::seededRng(1));
    ASSERT_TRUE(r.isErr());
    EXPECT_EQ(r.error(), "bitsPerHop must be at least 1");
  }
}

// The sixteen ids 2^255 to 2^255 + 15 fill the single bucket. Id 7 then forces a split at 2^255,
// which leaves 7 alone in the lower half. That bucket holds the local id 0, so it splits whatever
// bitsPerHop is.
TEST_F(TableTest, TheSeventeenthNodeIsAddedAfterTheLocalBucketSplits) {
  for (int b : {1, 5, 8}) {
    SCOPED_TRACE(b);
    RoutingTable t = table(u256(0), b);
    ASSERT_EQ(t.buckets().size(), 1u);
    EXPECT_EQ(t.buckets()[0].istart, u256(0));
    EXPECT_EQ(t.buckets()[0].iend, kMax);
    for (uint64_t i = 0; i < 16; ++i)
      ASSERT_EQ(t.addNode(nodeAt(bit(255) + u256(i))), AddNodeOutcome::Added);
    EXPECT_EQ(t.buckets().size(), 1u);
    EXPECT_EQ(t.addNode(nodeAt(u256(7))), AddNodeOutcome::Added);
    ASSERT_EQ(t.buckets().size(), 2u);
    EXPECT_EQ(t.buckets()[0].iend, bit(255) - u256(1));
    EXPECT_EQ(t.buckets()[1].istart, bit(255));
  }
}

// A full bucket away from the local node splits only while its depth is not a
// multiple of bitsPerHop; otherwise newcomers go to its replacement cache.
TEST_F(TableTest, FarBucketsSplitByDepthAndBitsPerHop) {
  // The outcome follows from depth mod bitsPerHop: 6 mod 5 is 1 and 5 mod 8 is 5, so those buckets
  // split, while 5 mod 5 and 6 mod 1 are 0, so those cache the newcomer.
  struct Row {
    unsigned depth;
    int bitsPerHop;
    AddNodeOutcome outcome;
  } rows[] = {
      {5, 1, AddNodeOutcome::ReplacementCached},
      {6, 1, AddNodeOutcome::ReplacementCached},
      {5, 5, AddNodeOutcome::ReplacementCached},
      {6, 5, AddNodeOutcome::Added},
      {5, 8, AddNodeOutcome::Added},
      {6, 8, AddNodeOutcome::Added},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(::testing::Message() << "depth " << r.depth << ", bitsPerHop " << r.bitsPerHop);
    RoutingTable t = table(u256(0), r.bitsPerHop);
    // The bucket [2^(256-depth), 2^(257-depth) - 1] has depth `depth`; eight
    // nodes in each of its halves.
    NodeId base = bit(256 - r.depth);
    for (uint64_t i = 0; i < 16; ++i) {
      // Even i go to the lower half and odd i to the upper. For depth 6, base is 2^250 and the
      // upper half starts at 2^250 + 2^249. One split of the far bucket thus leaves eight nodes on
      // each side, with room for the newcomer at base + 100 in the lower half.
      NodeId id = base + u256(i) + (i % 2 ? bit(255 - r.depth) : u256(0));
      ASSERT_EQ(t.addNode(nodeAt(id)), AddNodeOutcome::Added);
    }
    ASSERT_EQ(t.buckets().size(), 1u);
    // Until now one bucket held all sixteen. This add splits the local node's bucket once per
    // level, so depth 5 gives six buckets before the far bucket's own rule is applied.
    EXPECT_EQ(t.addNode(nodeAt(base + u256(100))), r.outcome);
    // The local node's bucket split down to this depth, once per level; the far
    // bucket split again only when the newcomer was added.
    if (r.outcome == AddNodeOutcome::ReplacementCached)
      EXPECT_EQ(t.buckets().size(), 1u + r.depth);
    else
      EXPECT_GT(t.buckets().size(), 1u + r.depth);
  }
}

// Each node here fails two checks at once, so the outcome shows which check runs first: a missing
// address, then the local id, then the ban. The local id is banned as well, to show that
// IsLocalNode wins.
TEST_F(TableTest, AddNodeCheckOrder) {
  RoutingTable t = table(u256(0));
  auto local = t.localNode();
  auto banned = nodeAt(bit(200));
  t.banNode(banned->id, seconds(60));
  t.banNode(local->id, seconds(60));
  auto unaddressed = newerCopy(banned, 1);
  unaddressed->address.reset();
  auto localUnaddressed = newerCopy(local, 1);
  localUnaddressed->address.reset();
  EXPECT_EQ(t.addNode(unaddressed), AddNodeOutcome::Unaddressed);
  EXPECT_EQ(t.addNode(localUnaddressed), AddNodeOutcome::Unaddressed);
  EXPECT_EQ(t.addNode(local), AddNodeOutcome::IsLocalNode);
  EXPECT_EQ(t.addNode(banned), AddNodeOutcome::IsBanned);
  EXPECT_EQ(nodeCount(t), 0u);
}

TEST_F(TableTest, ReAddingAStoredNode) {
  // Up to ten nodes per IP in the table but two in a bucket. The few nodes added here share one
  // bucket, so the bucket limit is the one that is reached.
  RoutingTable t = table(u256(0), 5, {10, 2});
  auto first = nodeAt(bit(255), "10.0.0.1", 5);
  auto other = nodeAt(bit(254), "10.0.0.9", 1);
  ASSERT_EQ(t.addNode(other), AddNodeOutcome::Added);
  ASSERT_EQ(t.addNode(first), AddNodeOutcome::Added);
  t.setJustSeen(other);
  ASSERT_EQ(t.buckets()[0].nodes[1], first);
  // Set directly, because setJustSeen would move the node to the front and the test needs it to
  // stay at position 1.
  first->seen = true;

  // The same or an older record: nothing changes.
  for (uint64_t seq : {5, 4}) {
    EXPECT_EQ(t.addNode(newerCopy(first, seq, "10.0.0.2")), AddNodeOutcome::AlreadyPresent);
    EXPECT_EQ(t.getNode(first->id), first);
  }
  // A newer one takes the same position with the seen mark, and moves the IP.
  auto newer = newerCopy(first, 6, "10.0.0.2");
  EXPECT_EQ(t.addNode(newer), AddNodeOutcome::AlreadyPresent);
  EXPECT_EQ(t.buckets()[0].nodes[1], newer);
  EXPECT_TRUE(newer->seen);
  EXPECT_FALSE(t.ipLimits().ips.contains(parseIpAddress("10.0.0.1")));
  EXPECT_EQ(t.ipLimits().ips.at(parseIpAddress("10.0.0.2")), 1u);

  // A newer one over the bucket limit keeps the old entry.
  ASSERT_EQ(t.addNode(nodeAt(bit(253), "10.0.0.3")), AddNodeOutcome::Added);
  ASSERT_EQ(t.addNode(nodeAt(bit(252), "10.0.0.3")), AddNodeOutcome::Added);
  EXPECT_EQ(t.addNode(newerCopy(first, 7, "10.0.0.3")), AddNodeOutcome::IpLimitExceeded);
  EXPECT_EQ(t.getNode(first->id), newer);
  EXPECT_EQ(t.ipLimits().ips.at(parseIpAddress("10.0.0.2")), 1u);
}

TEST_F(TableTest, BucketIpLimitCountsNodesAndReplacements) {
  // Into the bucket's nodes.
  {
    RoutingTable t = table(u256(0), 5, {100, 2});
    EXPECT_EQ(t.addNode(nodeAt(bit(255) + u256(1), "1.1.1.1")), AddNodeOutcome::Added);
    EXPECT_EQ(t.addNode(nodeAt(bit(255) + u256(2), "1.1.1.1")), AddNodeOutcome::Added);
    EXPECT_EQ(t.addNode(nodeAt(bit(255) + u256(3), "1.1.1.1")), AddNodeOutcome::IpLimitExceeded);
  }
  // Into the replacement cache of a full far bucket (depth 5, bitsPerHop 5).
  {
    // The IPs of the sixteen members differ, so only the cached nodes count towards 2.2.2.2. The
    // third is refused although the cache has room for eight.
    RoutingTable t = table(u256(0), 5, {100, 2});
    NodeId base = bit(251);
    fill(t, base);
    EXPECT_EQ(t.addNode(nodeAt(base + u256(100), "2.2.2.2")), AddNodeOutcome::ReplacementCached);
    EXPECT_EQ(t.addNode(nodeAt(base + u256(101), "2.2.2.2")), AddNodeOutcome::ReplacementCached);
    EXPECT_EQ(t.addNode(nodeAt(base + u256(102), "2.2.2.2")), AddNodeOutcome::IpLimitExceeded);
  }
}

TEST_F(TableTest, LimitsOfZeroRefuseEveryNode) {
  // One limit is zero in each case, so either one must be enough to refuse. The loopback address
  // gets no exception, and a refused node must leave no entry behind in the table's IP counts.
  for (TableIpLimits l : {TableIpLimits{0, 2}, TableIpLimits{10, 0}}) {
    RoutingTable t = table(u256(0), 5, l);
    EXPECT_EQ(t.addNode(nodeAt(bit(255))), AddNodeOutcome::IpLimitExceeded);
    EXPECT_EQ(t.addNode(nodeAt(bit(254), "127.0.0.1")), AddNodeOutcome::IpLimitExceeded);
    EXPECT_EQ(nodeCount(t), 0u);
    EXPECT_TRUE(t.ipLimits().ips.empty());
  }
}

TEST_F(TableTest, ReplacementCacheEvictionAndPromotion) {
  RoutingTable t = table(u256(0), 5, {100, 100});
  NodeId base = bit(251);
  std::vector<Rc<Node>> members = fill(t, base);
  std::vector<Rc<Node>> waiting;
  // The cache holds eight, so the ninth node pushes out waiting[0] and leaves waiting[1] to
  // waiting[8].
  for (uint64_t i = 0; i < 9; ++i) {
    waiting.push_back(nodeAt(base + u256(100 + i)));
    ASSERT_EQ(t.addNode(waiting.back()), AddNodeOutcome::ReplacementCached);
  }
  // Re-adding a cached node makes it the newest. The cache is now 1, 2, 4, 5, 6, 7, 8, 3, so
  // waiting[3] is the next to be promoted.
  EXPECT_EQ(t.addNode(waiting[3]), AddNodeOutcome::ReplacementKnown);
  // The bucket's index depends on the splits so far, so it is found by walking down from the
  // highest range to the one that covers base.
  size_t far = t.buckets().size() - 1;
  while (!t.buckets()[far].inRange(base)) --far;
  // This refers into the table's own list, so no add that could split a bucket may come while it
  // is in use. The calls below only replace nodes.
  const KBucket& b = t.buckets()[far];
  ASSERT_EQ(b.replacementCache.size(), 8u);
  EXPECT_EQ(b.replacementCache[0], waiting[1]);                      // the first was evicted...
  EXPECT_FALSE(t.ipLimits().ips.contains(waiting[0]->address->ip));  // ...and uncounted
  EXPECT_EQ(b.replacementCache.back(), waiting[3]);  // re-adding moved it to the end

  // A node that is not in the nodes list: nothing changes.
  t.replaceNode(waiting[5]);
  EXPECT_EQ(b.nodes.size(), 16u);
  EXPECT_EQ(b.replacementCache.size(), 8u);
  // A member goes; the newest replacement takes the end of the list.
  t.replaceNode(members[2]);
  // The list is full again because the promoted node was added at the end, not at index 2, where
  // the removed member stood. Its IP was counted while it was cached and must still be counted
  // after the move.
  EXPECT_EQ(b.nodes.size(), 16u);
  EXPECT_EQ(b.nodes[15], waiting[3]);
  EXPECT_EQ(b.replacementCache.size(), 7u);
  EXPECT_FALSE(t.getNode(members[2]->id));
  EXPECT_FALSE(t.ipLimits().ips.contains(members[2]->address->ip));
  EXPECT_TRUE(t.ipLimits().ips.contains(waiting[3]->address->ip));
}

TEST_F(TableTest, GetNodeDoesNotSearchTheReplacementCaches) {
  RoutingTable t = table(u256(0), 5);
  NodeId base = bit(251);
  fill(t, base);
  auto waiting = nodeAt(base + u256(100));
  ASSERT_EQ(t.addNode(waiting), AddNodeOutcome::ReplacementCached);
  EXPECT_FALSE(t.getNode(waiting->id));
  EXPECT_TRUE(t.getNode(base));
}

TEST_F(TableTest, Bans) {
  RoutingTable t = table(u256(0));
  auto n = nodeAt(bit(255));
  ASSERT_EQ(t.addNode(n), AddNodeOutcome::Added);
  // Taking this moment as 0 s, the ban runs to 10 s. The 5 s ban changes nothing, so the id is
  // still banned at 7 s. The next ban runs to 17 s: it holds at 16 s and is over at exactly 17 s.
  t.banNode(n->id, seconds(10));
  EXPECT_FALSE(t.getNode(n->id));  // a newly banned id's node leaves
  EXPECT_TRUE(t.isBanned(n->id));
  EXPECT_EQ(t.addNode(n), AddNodeOutcome::IsBanned);

  t.banNode(n->id, seconds(5));  // never shortens
  clockNow += seconds(7);
  EXPECT_TRUE(t.isBanned(n->id));
  t.banNode(n->id, seconds(10));  // extends to now + 10 s
  clockNow += seconds(9);
  EXPECT_TRUE(t.isBanned(n->id));
  clockNow += seconds(1);  // exactly at the expiry
  EXPECT_FALSE(t.isBanned(n->id));
  // An expired ban no longer blocks the id, but its entry stays in the list until
  // cleanupExpiredBans removes it.
  EXPECT_TRUE(t.bannedNodes().contains(n->id));
  t.cleanupExpiredBans();
  EXPECT_FALSE(t.bannedNodes().contains(n->id));
  EXPECT_EQ(t.addNode(n), AddNodeOutcome::Added);
}

TEST_F(TableTest, BanningAnAlreadyBannedIdLeavesTheTable) {
  RoutingTable t = table(u256(0));
  auto n = nodeAt(bit(255));
  t.banNode(n->id, seconds(1));
  clockNow += seconds(2);  // expired, not cleaned up
  ASSERT_EQ(t.addNode(n), AddNodeOutcome::Added);
  // The expired entry is still in the list, so the id does not count as newly banned. The ban is
  // extended, but the node stays in the table, unlike in the Bans test.
  t.banNode(n->id, seconds(10));
  EXPECT_TRUE(t.getNode(n->id));
  EXPECT_TRUE(t.isBanned(n->id));
}

TEST_F(TableTest, BanningLeavesReplacementCaches) {
  RoutingTable t = table(u256(0), 5);
  NodeId base = bit(251);
  fill(t, base);
  auto waiting = nodeAt(base + u256(100));
  ASSERT_EQ(t.addNode(waiting), AddNodeOutcome::ReplacementCached);
  t.banNode(waiting->id, seconds(10));
  size_t cached = 0;
  // Adds up all buckets, so the check does not depend on which one holds the cached node.
  for (const auto& b : t.buckets()) cached += b.replacementCache.size();
  EXPECT_EQ(cached, 1u);
}

// A table of random ids with some of them marked seen, for the closest-node
// queries.
class ClosestTest : public TableTest {
 protected:
  // Random ids crowd the far buckets, so many of the 600 nodes are not stored. `all` keeps those
  // as well and must not be taken for the table's content.
  void SetUp() override {
    auto ids = testing::seededRng(5);
    for (int i = 0; i < 600; ++i) {
      auto n = nodeAt(random(ids));
      all.push_back(n);
      if (t.addNode(n) == AddNodeOutcome::Added && i % 3 == 0) t.setJustSeen(n);
    }
  }
  // The reference answer: take the stored nodes that pass, sort them by XOR with the target and
  // cut the list to k. Replacement caches are left out, as they are in the table's own queries.
  // Different ids have different XOR distances to one target, so the order is unique and whole
  // lists can be compared.
  std::vector<Rc<Node>> bruteForce(const NodeId& target, size_t k, bool onlySeen,
                                   const NodeFilter& filter) {
    std::vector<Rc<Node>> held;
    for (const auto& b : t.buckets())
      for (const auto& n : b.nodes)
        if ((!onlySeen || n->seen) && (!filter || filter(*n))) held.push_back(n);
    std::sort(held.begin(), held.end(), [&](const Rc<Node>& a, const Rc<Node>& b) {
      return (a->id ^ target) < (b->id ^ target);
    });
    if (held.size() > k) held.resize(k);
    return held;
  }
  // Built before SetUp runs. The base class's members are initialised first, so table() can
  // already use the key stream and the clock.
  RoutingTable t = table(UInt256::parse("0x5555", 16));
  std::vector<Rc<Node>> all;
};

TEST_F(ClosestTest, NeighboursAreTheClosestByXor) {
  NodeFilter evenLast = [](const Node& n) { return n.id.words[0] % 2 == 0; };
  auto targets = testing::seededRng(6);
  for (int i = 0; i < 20; ++i) {
    // The first target is the local id itself, which lies in the most deeply split part of the
    // table; the rest are random.
    NodeId target = i == 0 ? t.localNode()->id : random(targets);
    struct Row {
      size_t k;
      bool onlySeen;
      NodeFilter filter;
    } rows[] = {{16, false, {}},       {5, false, {}}, {16, true, {}},
                {16, false, evenLast}, {0, false, {}}, {3, true, evenLast}};
    for (const auto& r : rows) {
      auto got = t.neighbours(target, r.k, r.onlySeen, r.filter);
      EXPECT_EQ(got, bruteForce(target, r.k, r.onlySeen, r.filter))
          << "k " << r.k << " onlySeen " << r.onlySeen;
    }
  }
  EXPECT_TRUE(t.neighbours(all[0]->id, 0).empty());
}

TEST_F(ClosestTest, NeighboursAtDistances) {
  EXPECT_TRUE(t.neighboursAtDistances({}).empty());
  const NodeId& local = t.localNode()->id;
  for (size_t k : {16, 4}) {
    auto got = t.neighboursAtDistances({256, 255}, k);
    EXPECT_LE(got.size(), k);
    EXPECT_FALSE(got.empty());
    // Results must also be among the k nodes closest to an id at the first distance asked for.
    // Those are then narrowed to the wanted distances, so fewer than k may come back.
    auto pool = t.neighbours(idAtDistance(local, 256), k);
    for (const auto& n : got) {
      uint16_t d = logDistance(n->id, local);
      EXPECT_TRUE(d == 256 || d == 255) << d;
      EXPECT_NE(std::find(pool.begin(), pool.end(), n), pool.end());
    }
  }
  for (const auto& n : t.neighboursAtDistances({256}, 16, true)) EXPECT_TRUE(n->seen);
}

TEST_F(TableTest, NodeToRevalidate) {
  RoutingTable empty = table(u256(0));
  EXPECT_FALSE(empty.nodeToRevalidate());

  RoutingTable one = table(u256(0));
  auto a = nodeAt(bit(255)), b = nodeAt(bit(254));
  one.addNode(a);
  one.addNode(b);
  // The pick is the last node of the bucket, and asking does not reorder it, so the answer stays
  // the same until setJustSeen moves b to the front and leaves a last.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(one.nodeToRevalidate(), b);
  one.setJustSeen(b);
  EXPECT_EQ(one.nodeToRevalidate(), a);
}

TEST_F(TableTest, RevalidationShuffleFollowsRandDraws) {
  testing::ScriptedRng script;
  RoutingTable t = table(u256(0), 1, {1000, 1000}, script.fill());
  // Four buckets with one node in each: [2^255, max], [2^254, ..], [2^253, ..],
  // and the local one.
  std::vector<Rc<Node>> far;
  for (unsigned b : {255, 254, 253}) {
    for (uint64_t i = 0; i < 16; ++i) far.push_back(nodeAt(bit(b) + u256(i)));
  }
  for (uint64_t i = 0; i < 16; ++i) ASSERT_EQ(t.addNode(far[i]), AddNodeOutcome::Added);
  // Id 2^254 splits the full bucket at 2^255, id 2^253 splits the lower one at 2^254, and id 1
  // splits the lowest at 2^253. The three far buckets end up with sixteen nodes each and the local
  // one with a single node.
  for (uint64_t i = 16; i < 48; ++i) (void)t.addNode(far[i]);
  (void)t.addNode(nodeAt(u256(1)));
  ASSERT_EQ(t.buckets().size(), 4u);
  // Bucket order: 0 local [0, 2^253), 1 [2^253, 2^254), 2 [2^254, 2^255), 3 [2^255, max].
  ASSERT_TRUE(t.buckets()[3].inRange(bit(255)));

  // Writes a number as eight bytes in hex, lowest byte first, so 5 becomes 0500000000000000. This
  // is the byte order in which the table's rand reads its draws.
  auto le = [](uint64_t x) {
    std::string h;
    for (int i = 0; i < 8; ++i) {
      char buf[3];
      snprintf(buf, sizeof buf, "%02x", static_cast<unsigned>(x >> (8 * i) & 255));
      h += buf;
    }
    return h;
  };
  // i = 3: rand(3) refuses 2^64 - 1 (the limit is 2^64 - 1 - 0) then draws 1;
  // i = 2: rand(2) draws 5, 5 mod 3 = 2; i = 1: rand(1) draws 0.
  script.push(le(UINT64_MAX));
  script.push(le(1));
  script.push(le(5));
  script.push(le(0));
  // [0,1,2,3] -> swap(3,1) [0,3,2,1] -> swap(2,2) -> swap(1,0) [3,0,2,1]: bucket 3 first.
  EXPECT_EQ(t.nodeToRevalidate(), t.buckets()[3].nodes.back());
  // Nothing left means that the shuffle used exactly four draws: the refused one and one for each
  // of its three steps.
  EXPECT_EQ(script.left(), 0u);

  // rand(3) refuses every draw from 2^64 - 1 - (2^64 - 1) mod 4 = 2^64 - 4 up.
  script.push(le(UINT64_MAX - 3));
  script.push(le(UINT64_MAX - 4));
  // The first draw, 2^64 - 4, is refused and the second, 2^64 - 5, is taken. It gives 3, so the
  // argument of rand is an inclusive upper bound. rand(0) then has to answer 0 with no scripted
  // draw left.
  EXPECT_EQ(t.rand(3), (UINT64_MAX - 4) % 4);
  EXPECT_EQ(t.rand(0), 0u);
  EXPECT_EQ(script.left(), 0u);
}

TEST_F(TableTest, SetJustSeenMovesToTheFrontAndCountsOnce) {
  RoutingTable t = table(u256(0));
  std::vector<Rc<Node>> ns;
  for (unsigned b : {255, 254, 253}) {
    ns.push_back(nodeAt(bit(b)));
    t.addNode(ns.back());
  }
  // The gauge is shared by all tables in the process, so only differences from this reading mean
  // anything.
  double seen = metricSample(routingTableNodes(), "seen");
  t.setJustSeen(ns[0]);  // already first: no order change
  EXPECT_EQ(t.buckets()[0].nodes[0], ns[0]);
  t.setJustSeen(ns[2]);
  EXPECT_EQ(t.buckets()[0].nodes[0], ns[2]);
  EXPECT_EQ(t.buckets()[0].nodes[1], ns[0]);
  EXPECT_EQ(t.buckets()[0].nodes[2], ns[1]);
  t.setJustSeen(ns[2]);
  // A stale copy of a seen node does not count it again.
  t.setJustSeen(newerCopy(ns[0], 1));
  EXPECT_TRUE(ns[2]->seen);
  EXPECT_EQ(metricSample(routingTableNodes(), "seen") - seen, 2);
  // The removed node was seen and no replacement is waiting, so the gauge drops by one.
  t.replaceNode(ns[2]);
  EXPECT_EQ(metricSample(routingTableNodes(), "seen") - seen, 1);
}

TEST_F(TableTest, RandomisedOperationsKeepTheInvariants) {
  double gaugeBefore = metricSample(routingTableNodes());
  double seenBefore = metricSample(routingTableNodes(), "seen");
  auto ops = testing::seededRng(77);
  // Turns eight random bytes into a number below n. n must not be 0, which is why the loop adds a
  // node whenever `known` is empty.
  auto draw = [&](uint64_t n) {
    std::array<uint8_t, 8> b;
    ops(b);
    uint64_t x = 0;
    for (auto v : b) x = x << 8 | v;
    return x % n;
  };
  std::vector<Rc<Node>> known;
  {
    RoutingTable t = table(UInt256::parse("0x1234", 16), 5, {20, 3});
    for (int i = 0; i < 10000; ++i) {
      uint64_t op = draw(10);
      if (op < 6 || known.empty()) {
        // Ids of a few forms: random, near the local node, and one shared prefix.
        NodeId id = random(ops);
        // Changes at most the lowest 20 bits, so the id shares its top 236 bits with the local
        // one. Such ids keep filling the local node's bucket and force deep splits.
        if (op == 1) id = t.localNode()->id ^ u256(draw(1 << 20));
        // Only 120 addresses are possible, so the limits of 20 per table and 3 per bucket are
        // really reached.
        auto n = nodeAt(id, "10.0." + std::to_string(draw(4)) + "." + std::to_string(draw(30)));
        known.push_back(n);
        t.addNode(n);
      } else if (op == 6) {
        // `known` also holds nodes that were refused, evicted, replaced or banned, so these calls
        // are tried on absent nodes too.
        t.setJustSeen(known[draw(known.size())]);
      } else if (op == 7) {
        t.replaceNode(known[draw(known.size())]);
      } else if (op == 8) {
        const auto& n = known[draw(known.size())];
        // The copy is not put into `known`, so it has sequence number 2 each time. The first one
        // updates a stored node; a later one is no newer and changes nothing.
        t.addNode(newerCopy(n, n->record.seqNum + 1,
                            "10.0." + std::to_string(draw(4)) + "." + std::to_string(draw(30))));
      } else {
        // Bans last 0 to 99 seconds, and the clock moves one second per ban, so some expire during
        // the run and their ids can come back.
        t.banNode(known[draw(known.size())]->id, seconds(static_cast<int64_t>(draw(100))));
        clockNow += seconds(1);
      }
    }

    // The ranges cover the id space exactly once, in order.
    const auto& bs = t.buckets();
    EXPECT_EQ(bs.front().istart, u256(0));
    EXPECT_EQ(bs.back().iend, kMax);
    for (size_t i = 1; i < bs.size(); ++i) EXPECT_EQ(bs[i].istart, bs[i - 1].iend + u256(1));
    std::map<std::string, uint64_t> tableCount;
    size_t nodes = 0, seen = 0;
    for (const auto& b : bs) {
      EXPECT_LE(b.nodes.size(), 16u);
      EXPECT_LE(b.replacementCache.size(), 8u);
      std::map<std::string, uint64_t> bucketCount;
      auto count = [&](const Rc<Node>& n) {
        EXPECT_TRUE(b.inRange(n->id));
        std::string ip = toString(n->address->ip);
        ++bucketCount[ip];
        ++tableCount[ip];
      };
      for (const auto& n : b.nodes) {
        count(n);
        ++nodes;
        seen += n->seen;
      }
      for (const auto& n : b.replacementCache) count(n);
      // Equal sizes together with equal counts per IP show that the table keeps no entry for an
      // address that has left, not even one with count 0.
      ASSERT_EQ(bucketCount.size(), b.ipLimits.ips.size());
      for (const auto& [ip, c] : bucketCount) {
        EXPECT_EQ(b.ipLimits.ips.at(parseIpAddress(ip)), c);
        EXPECT_LE(c, 3u);
      }
    }
    ASSERT_EQ(tableCount.size(), t.ipLimits().ips.size());
    for (const auto& [ip, c] : tableCount) {
      EXPECT_EQ(t.ipLimits().ips.at(parseIpAddress(ip)), c);
      EXPECT_LE(c, 20u);
    }
    // The gauges follow the nodes lists alone, while the IP counts above also include
    // replacements.
    EXPECT_EQ(metricSample(routingTableNodes()) - gaugeBefore, static_cast<double>(nodes));
    EXPECT_EQ(metricSample(routingTableNodes(), "seen") - seenBefore, static_cast<double>(seen));
    // Guards against a run in which almost everything was refused and the checks above had little
    // to look at.
    EXPECT_GT(nodes, 100u);
    EXPECT_GT(bs.size(), 10u);
  }
}

}  // namespace
}  // namespace ravo
