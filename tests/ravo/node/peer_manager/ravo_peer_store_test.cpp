/*
 * Exercises the peer store through its books, the per-field tables keyed by peer id, and through
 * the free functions that work across them. The first tests write with addPeer and read back with
 * getPeer, checking how an incoming record is merged, bounded and announced to handlers. The later
 * ones fill single books by hand, so that listings and queries can be told apart by the book an
 * entry sits in. Each test, and each row of a table, starts from its own empty store, so entries
 * and handlers do not carry over.
 */
#include "ravo/node/peer_manager/ravo_peer_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "ravo/node/peer_manager/pm_support.h"

namespace ravo::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// Holds no books at all until one is asked for, which the exact key list of the first test relies
// on.
Rc<PeerStore> emptyStore() {
  return PeerStore::create(nullptr);
}

// Reduces records to their ids in list order, so a matcher compares peers and not the handles of
// separately built records.
std::vector<PeerId> idsOf(const std::vector<Rc<RemotePeerInfo>>& list) {
  std::vector<PeerId> out;
  for (const auto& p : list) out.push_back(p->peerId);
  return out;
}

// Asking for a book creates it under "ravo_peer_store." plus its type name. The match is exact: a
// book created on the side, or two types under one key, would fail it.
TEST(NodePeerStoreBooks, SitUnderTheirKeys) {
  auto store = emptyStore();
  store->book<ENRBook>();
  store->book<ConnectionBook>();
  store->book<DisconnectBook>();
  store->book<SourceBook>();
  store->book<DirectionBook>();
  store->book<LastFailedConnBook>();
  store->book<NumberFailedConnBook>();
  std::vector<std::string> keys;
  for (const auto& [k, _] : store->books) keys.push_back(k);
  EXPECT_THAT(keys, UnorderedElementsAre(
                        "ravo_peer_store.ENRBook", "ravo_peer_store.ConnectionBook",
                        "ravo_peer_store.DisconnectBook", "ravo_peer_store.SourceBook",
                        "ravo_peer_store.DirectionBook", "ravo_peer_store.LastFailedConnBook",
                        "ravo_peer_store.NumberFailedConnBook"));
}

// The peer as the store holds it before each case: two addresses' worth of
// history, protocols A and B, a record of sequence number 5, learnt through
// discovery, last seen as able to connect.
struct Stored {
  // Sequence number 5 leaves room on both sides: the cases bring 3 and 4 as older records and 6 as
  // a newer one.
  Record enr5 = nodeRecord(1, {1}, 5);
  Rc<RemotePeerInfo> peer;
  Stored() {
    // The origin is not set here; into() passes it as the argument of addPeer.
    peer = remotePeer("p", {"A", "B"}, enr5, {addr("/ip4/10.0.0.1/tcp/1")});
    peer->agent = "stored-agent";
    peer->connectedness = Connectedness::CanConnect;
  }
  // Leaves the peer unchanged, so one Stored can seed the store of every case that needs a known
  // peer.
  void into(PeerStore& store) const { addPeer(store, *peer, PeerOrigin::Discv5); }
};

// For a known peer with the same addresses and key, a missing, older or identical record makes the
// whole call a no-op: even the new protocol C and the origin Static are ignored. Otherwise the
// addresses are replaced, the protocols merged, and a record, if one came, replaces the stored
// one. Connectedness and agent of a known peer stay as stored in every case.
TEST(NodePeerStoreAddPeer, MergeRules) {
  const Stored stored;
  // enr5b has the sequence number of the stored record but names shard 2 instead of 1, so only its
  // raw bytes tell the two apart.
  const Record enr4 = nodeRecord(1, {1}, 4), enr5b = nodeRecord(1, {2}, 5),
               enr6 = nodeRecord(1, {1}, 6), enr3 = nodeRecord(1, {1}, 3);
  const auto a1 = addr("/ip4/10.0.0.1/tcp/1"), a2 = addr("/ip4/10.0.0.2/tcp/2");
  struct Case {
    const char* name;
    // True puts the Stored peer in the store first; false leaves the store empty, so the incoming
    // record is new.
    bool known;
    std::vector<MultiAddress> addrs;
    std::vector<std::string> protos;
    std::optional<Record> enr;
    // argOrigin is handed to addPeer, recordOrigin sits on the incoming record. A known origin in
    // the argument wins; with UnknownOrigin a new peer takes the record's own, here Dns, while a
    // known peer keeps its stored Discv5.
    PeerOrigin argOrigin, recordOrigin;
    // Expected afterwards.
    std::vector<MultiAddress> wantAddrs;
    std::vector<std::string> wantProtos;
    // Empty means that no record may be stored afterwards; wantRaw is then not looked at.
    std::optional<uint64_t> wantSeq;
    Bytes wantRaw;
    PeerOrigin wantOrigin;
    Connectedness wantConn;
    std::string wantAgent;
  };
  using O = PeerOrigin;
  using C = Connectedness;
  // In "newer record", the incoming B, C, C meets the stored A, B and gives A, B, C: repeats are
  // dropped against the stored list and within the incoming one, and stored entries keep their
  // place. In "changed addresses, older record", the new address alone lets the call through, and
  // the sequence number goes down from 5 to 3.
  const Case cases[] = {
      {"a new peer",
       false,
       {a1},
       {"X"},
       enr3,
       O::Static,
       O::Dns,
       {a1},
       {"X"},
       3,
       enr3.raw,
       O::Static,
       C::Connected,
       "incoming-agent"},
      {"a new peer keeps its own origin",
       false,
       {a1},
       {},
       {},
       O::UnknownOrigin,
       O::Dns,
       {a1},
       {},
       {},
       {},
       O::Dns,
       C::Connected,
       "incoming-agent"},
      {"same addresses and key, no record",
       true,
       {a1},
       {"C"},
       {},
       O::Static,
       O::Dns,
       {a1},
       {"A", "B"},
       5,
       stored.enr5.raw,
       O::Discv5,
       C::CanConnect,
       "stored-agent"},
      {"older record",
       true,
       {a1},
       {"C"},
       enr4,
       O::Static,
       O::Dns,
       {a1},
       {"A", "B"},
       5,
       stored.enr5.raw,
       O::Discv5,
       C::CanConnect,
       "stored-agent"},
      {"the same record",
       true,
       {a1},
       {"C"},
       stored.enr5,
       O::Static,
       O::Dns,
       {a1},
       {"A", "B"},
       5,
       stored.enr5.raw,
       O::Discv5,
       C::CanConnect,
       "stored-agent"},
      {"equal sequence, other encoding",
       true,
       {a1},
       {"C"},
       enr5b,
       O::UnknownOrigin,
       O::Dns,
       {a1},
       {"A", "B", "C"},
       5,
       enr5b.raw,
       O::Discv5,
       C::CanConnect,
       "stored-agent"},
      {"newer record",
       true,
       {a1},
       {"B", "C", "C"},
       enr6,
       O::UnknownOrigin,
       O::Dns,
       {a1},
       {"A", "B", "C"},
       6,
       enr6.raw,
       O::Discv5,
       C::CanConnect,
       "stored-agent"},
      {"changed addresses, older record",
       true,
       {a2},
       {},
       enr3,
       O::UnknownOrigin,
       O::Dns,
       {a2},
       {"A", "B"},
       3,
       enr3.raw,
       O::Discv5,
       C::CanConnect,
       "stored-agent"},
      {"Static replaces Discv5",
       true,
       {a2},
       {},
       {},
       O::Static,
       O::Dns,
       {a2},
       {"A", "B"},
       5,
       stored.enr5.raw,
       O::Static,
       C::CanConnect,
       "stored-agent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = emptyStore();
    if (c.known) stored.into(*store);
    // Same id and key as the stored peer, so only the addresses, the record, the protocols and the
    // origins decide the outcome.
    auto in =
        RemotePeerInfo::init(stored.peer->peerId, c.addrs, c.enr, c.protos, stored.peer->publicKey);
    // Agent and connectedness differ from the stored values, so the result shows which side was
    // kept.
    in->agent = "incoming-agent";
    in->origin = c.recordOrigin;
    in->connectedness = Connectedness::Connected;
    addPeer(*store, *in, c.argOrigin);
    auto got = getPeer(*store, in->peerId);
    EXPECT_EQ(got->addrs, c.wantAddrs);
    EXPECT_EQ(got->protocols, c.wantProtos);
    EXPECT_EQ(got->enr.has_value(), c.wantSeq.has_value());
    // Both sides are checked because the expectation above does not end the test; a missing record
    // must not be dereferenced.
    if (got->enr && c.wantSeq) {
      EXPECT_EQ(got->enr->seqNum, *c.wantSeq);
      EXPECT_EQ(got->enr->raw, c.wantRaw);
    }
    EXPECT_EQ(got->origin, c.wantOrigin);
    EXPECT_EQ(got->connectedness, c.wantConn);
    EXPECT_EQ(got->agent, c.wantAgent);
    // Both records carry this key, so it must come back whether the call wrote it or skipped the
    // write.
    EXPECT_EQ(got->publicKey, stored.peer->publicKey);
  }
}

// A record that discovery or a rendezvous point brings is kept within the
// bounds of an identify record; the stored protocols come first.
TEST(NodePeerStoreAddPeer, KeepsARecordWithinTheBounds) {
  // Gives distinct names, "/n0" to "/n29" for 30, so that none is lost as a duplicate and the
  // counts below depend on the bound alone.
  auto many = [](const std::string& prefix, size_t n) {
    std::vector<std::string> out;
    for (size_t i = 0; i < n; ++i) out.push_back(prefix + std::to_string(i));
    return out;
  };
  std::vector<MultiAddress> hundred;
  for (int i = 0; i < 100; ++i)
    hundred.push_back(addr("/ip4/10.0.1." + std::to_string(i) + "/tcp/1"));
  // Taken from the real limits, so the cases follow a change of them. The figures still need P to
  // be at least 30, for the first case to fit, and A to lie between 3 and 100.
  const size_t P = IdentifyProtocolsKept.entries, A = IdentifyAddrsKept.entries;
  struct Case {
    const char* name;
    std::vector<std::string> stored;
    std::vector<MultiAddress> addrs;
    std::vector<std::string> incoming;
    size_t addrsKept, protosKept;
    // Addresses first, then protocols. In the last case P - 8 protocols are stored and 20 arrive:
    // 8 fit, 12 are dropped, hence {0, 12}.
    IdentifyInfo::Dropped dropped;
  } cases[] = {
      {"a record within the bounds",
       {},
       {hundred.begin(), hundred.begin() + 3},
       many("/n", 30),
       3,
       30,
       {}},
      {"a hundred addresses", {}, hundred, {}, A, 0, {100 - A}},
      {"new protocols up to the bound, after the stored ones",
       many("/s", P - 8),
       {hundred[0]},
       many("/n", 20),
       1,
       P,
       {0, 12}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = emptyStore();
    const PeerId id = peerIdOf("bounded");
    // Only the protocol book is seeded. The peer has no stored addresses, so the incoming ones
    // count as changed and the merge goes ahead.
    if (!c.stored.empty()) store->book<ProtoBook>().set(id, c.stored);
    auto in = RemotePeerInfo::init(id, c.addrs, std::nullopt, c.incoming);
    // The result tells how many entries of each list were left out, so a cut is visible to the
    // caller.
    const auto dropped = addPeer(*store, *in);
    const auto got = getPeer(*store, id);
    EXPECT_EQ(got->addrs.size(), c.addrsKept);
    EXPECT_EQ(got->protocols.size(), c.protosKept);
    EXPECT_EQ(dropped.addrs, c.dropped.addrs);
    EXPECT_EQ(dropped.protos, c.dropped.protos);
    // What is kept is the first of each list.
    if (!c.addrs.empty()) {
      // Comparing with the front of the input checks the order as well as the number of addresses
      // kept.
      EXPECT_EQ(got->addrs,
                std::vector<MultiAddress>(c.addrs.begin(), c.addrs.begin() + c.addrsKept));
    }
    if (!c.stored.empty()) {
      // Stored protocols must open the merged list unchanged; when the bound is reached it is the
      // incoming ones that give way.
      EXPECT_TRUE(std::equal(c.stored.begin(), c.stored.end(), got->protocols.begin()));
    }
  }
}

// A new peer's key, agent and connectedness are stored too, as the merge table shows, yet their
// handlers stay silent. Code that listens on those books therefore hears nothing from addPeer.
TEST(NodePeerStoreAddPeer, OnlyTheReplacingWritesRunHandlersInOrder) {
  auto store = emptyStore();
  std::vector<std::string> seen;
  auto watch = [&](auto& book, std::string name) {
    // The name is captured by value because the parameter is gone when the handler runs. The
    // suffix looks at the whole protocol book and not at the one peer, so it can appear only until
    // the first protocols are stored.
    book.addHandler([&seen, name, &store](const PeerId&) {
      // The address book goes first: its handlers see the other books as they were.
      seen.push_back(name + (store->book<ProtoBook>().book.empty() ? " (no protocols yet)" : ""));
    });
  };
  watch(store->book<AddressBook>(), "addresses");
  watch(store->book<ProtoBook>(), "protocols");
  watch(store->book<KeyBook>(), "key");
  watch(store->book<AgentBook>(), "agent");
  watch(store->book<ProtoVersionBook>(), "version");
  watch(store->book<ENRBook>(), "enr");
  watch(store->book<ConnectionBook>(), "connection");
  watch(store->book<DisconnectBook>(), "disconnect");
  watch(store->book<SourceBook>(), "source");
  watch(store->book<DirectionBook>(), "direction");
  watch(store->book<LastFailedConnBook>(), "failed at");
  watch(store->book<NumberFailedConnBook>(), "failures");
  auto peer = remotePeer("p", {"A"}, nodeRecord(1, {1}));
  addPeer(*store, *peer, PeerOrigin::Static);
  // The order is part of the contract: addresses, protocols, source, record. A handler of an early
  // book cannot count on the later ones being filled for this peer.
  EXPECT_THAT(seen, ElementsAre("addresses (no protocols yet)", "protocols", "source", "enr"));
  seen.clear();
  // With neither an origin nor a record to write, the source and record handlers are not run. The
  // suffix is gone as well, since the protocol book already holds the first peer.
  addPeer(*store, *remotePeer("q", {"A"}), PeerOrigin::UnknownOrigin);
  EXPECT_THAT(seen, ElementsAre("addresses", "protocols"));
}

// An id that no book holds yields a record of defaults, not null or an error, so a caller cannot
// use getPeer to find out whether a peer is known.
TEST(NodePeerStoreGetPeer, DefaultsAndTheLastSeenAddress) {
  auto store = emptyStore();
  const PeerId id = peerIdOf("nobody");
  auto none = getPeer(*store, id);
  EXPECT_EQ(none->peerId, id);
  EXPECT_TRUE(none->addrs.empty());
  EXPECT_FALSE(none->enr);
  EXPECT_TRUE(none->protocols.empty());
  EXPECT_EQ(none->agent, "");
  EXPECT_EQ(none->protoVersion, "");
  EXPECT_EQ(none->publicKey, PublicKey{});
  EXPECT_EQ(none->connectedness, Connectedness::NotConnected);
  EXPECT_EQ(none->disconnectTime, 0);
  EXPECT_EQ(none->origin, PeerOrigin::UnknownOrigin);
  EXPECT_EQ(none->direction, PeerDirection::UnknownDirection);
  EXPECT_EQ(none->lastFailedConn, UnixSeconds{});
  EXPECT_EQ(none->numberFailedConn, 0);

  auto a = addr("/ip4/10.0.0.1/tcp/1"), b = addr("/ip4/10.0.0.2/tcp/2");
  store->book<AddressBook>().set(id, {a, b});
  store->book<LastSeenBook>().set(id, ok(b));
  // The last seen address is put in front of the listed ones without removing its other
  // occurrence: a, b with b last seen reads as b, a, b.
  EXPECT_EQ(getPeer(*store, id)->addrs, (std::vector<MultiAddress>{b, a, b}));

  // Changing the record changes no book.
  auto copy = getPeer(*store, id);
  copy->addrs.clear();
  EXPECT_EQ(store->book<AddressBook>()[id].size(), 2u);

  deletePeer(*store, id);
  // An empty list shows that the last seen entry went too; had it stayed, b would still be
  // returned.
  EXPECT_TRUE(getPeer(*store, id)->addrs.empty());
  EXPECT_TRUE(peers(*store).empty());
}

// A peer is listed when the last seen, address, protocol or key book has an entry for it. The
// entry alone counts: b is listed with an empty address list, while e, connected and with an
// agent, is not.
TEST(NodePeerStoreListing, ListsPeersOfTheFourLibp2pBooksOnly) {
  auto store = emptyStore();
  const PeerId a = peerIdOf("a"), b = peerIdOf("b"), c = peerIdOf("c"), d = peerIdOf("d"),
               e = peerIdOf("e");
  store->book<LastSeenBook>().set(a, ok(addr("/ip4/10.0.0.1/tcp/1")));
  store->book<AddressBook>().set(b, {});
  store->book<ProtoBook>().set(c, {"/x"});
  store->book<KeyBook>().set(d, publicKeyOf("d"));
  store->book<ConnectionBook>().set(e, Connectedness::Connected);
  store->book<AgentBook>().set(e, "agent");
  EXPECT_THAT(idsOf(peers(*store)), UnorderedElementsAre(a, b, c, d));
}

TEST(NodePeerStoreQueries, Table) {
  auto store = emptyStore();
  // The only peer with a record: cluster 1, shard 4, relay capability. The shard and capability
  // queries can match no other.
  auto onShard = remotePeer("on shard", {"/jiv/ravo/store-query/3.0.0", "/jiv/ravo/relay/2.0.0"},
                            nodeRecord(1, {4}));
  auto noRecord = remotePeer("no record", {"/jiv/ravo/relay/2.0.0", "/ipfs/id/1.0.0"});
  // Shares the leading text "/jiv/ravo" but has no slash after it; this shows further down that
  // the protocol listing compares plain prefixes.
  auto failed = remotePeer("failed", {"/jiv/ravoish"});
  auto connected = remotePeer("connected", {"/ipfs/id/1.0.0"});
  // Set before addPeer, which takes over the connectedness of a peer that is new to the store.
  failed->connectedness = Connectedness::CannotConnect;
  connected->connectedness = Connectedness::Connected;
  for (const auto& p : {onShard, noRecord, failed, connected}) addPeer(*store, *p);
  // Connected but absent from the four listing books, which separates queries over listed peers
  // from those that read the connection book directly.
  const PeerId onlyBook = peerIdOf("only connection book");
  store->book<ConnectionBook>().set(onlyBook, Connectedness::Connected);
  const PeerId emptyAddrs = peerIdOf("empty addresses");
  store->book<AddressBook>().set(emptyAddrs, {});

  EXPECT_THAT(idsOf(getPeersByProtocol(*store, "/jiv/ravo/store-query/3.0.0")),
              ElementsAre(onShard->peerId));
  // Protocol names must match in full, version included; a prefix finds nothing here or in
  // hasPeer.
  EXPECT_TRUE(getPeersByProtocol(*store, "/jiv/ravo/store-query").empty());
  EXPECT_TRUE(hasPeer(*store, onShard->peerId, "/jiv/ravo/store-query/3.0.0"));
  EXPECT_FALSE(hasPeer(*store, onShard->peerId, "/jiv/ravo/store-query"));
  EXPECT_FALSE(hasPeer(*store, onlyBook, "/ipfs/id/1.0.0"));
  // Takes a predicate, so a caller can match by prefix where the exact lookups above cannot.
  EXPECT_TRUE(
      hasPeers(*store, [](std::string_view p) { return p.starts_with("/jiv/ravo/relay"); }));
  EXPECT_FALSE(hasPeers(*store, [](std::string_view p) { return p.starts_with("/nothing"); }));

  // Existence follows the listing rule: an entry with no addresses is enough, an entry in the
  // connection book is not.
  EXPECT_TRUE(peerExists(*store, emptyAddrs));
  EXPECT_FALSE(peerExists(*store, onlyBook));

  // Only CannotConnect rules a listed peer out, so one that was never tried counts as reachable.
  EXPECT_THAT(
      idsOf(getReachablePeers(*store)),
      UnorderedElementsAre(onShard->peerId, noRecord->peerId, connected->peerId, emptyAddrs));
  // Every listed peer that is not connected, including the one whose connection failed.
  EXPECT_THAT(idsOf(getDisconnectedPeers(*store)),
              UnorderedElementsAre(onShard->peerId, noRecord->peerId, failed->peerId, emptyAddrs));

  EXPECT_TRUE(hasShard(*store, onShard->peerId, 1, 4));
  EXPECT_FALSE(hasShard(*store, onShard->peerId, 1, 5));
  // The cluster has to match as well as the shard: shard 4 of cluster 2 is a different shard.
  EXPECT_FALSE(hasShard(*store, onShard->peerId, 2, 4));
  // Shard 1024 gives a plain false, and further down an empty list, not an error.
  EXPECT_FALSE(hasShard(*store, onShard->peerId, 1, 1024));
  EXPECT_FALSE(hasShard(*store, noRecord->peerId, 1, 4));
  EXPECT_THAT(idsOf(getPeersByShard(*store, 1, 4)), ElementsAre(onShard->peerId));
  EXPECT_TRUE(getPeersByShard(*store, 1, 1024).empty());
  // The passes' queries: ids, not records.
  EXPECT_THAT(getPeerIdsByShard(*store, 1, 4), ElementsAre(onShard->peerId));
  EXPECT_THAT(getDisconnectedPeerIds(*store),
              UnorderedElementsAre(onShard->peerId, noRecord->peerId, failed->peerId, emptyAddrs));
  // One, although two peers are marked Connected: the one held only by the connection book is not
  // counted.
  EXPECT_EQ(countConnectedPeers(*store), 1u);
  // Every peer some book holds, listed or not: the one only the connection
  // book holds is connected, so it is not among them.
  const PeerId onlyFailures = peerIdOf("only failure books");
  // No connection entry reads as NotConnected, so this peer belongs among the disconnected held
  // ids although no listing shows it.
  store->book<NumberFailedConnBook>().set(onlyFailures, 5);
  EXPECT_THAT(getDisconnectedHeldIds(*store),
              UnorderedElementsAre(onShard->peerId, noRecord->peerId, failed->peerId, emptyAddrs,
                                   onlyFailures));
  // Four added peers plus the three set by hand: connection book only, empty addresses, failure
  // book only.
  EXPECT_EQ(store->peerCount(), 7u);

  EXPECT_EQ(connectedness(*store, peerIdOf("never seen")), Connectedness::NotConnected);
  // Reads the connection book alone, so it is true for a peer that peerExists denies.
  EXPECT_TRUE(isConnected(*store, onlyBook));
  EXPECT_FALSE(isConnected(*store, failed->peerId));
  EXPECT_TRUE(hasCapability(*store, onShard->peerId, Capabilities::Relay));
  EXPECT_FALSE(hasCapability(*store, onShard->peerId, Capabilities::Store));
  // Without a record no capability is known, even though this peer lists a relay protocol.
  EXPECT_FALSE(hasCapability(*store, noRecord->peerId, Capabilities::Relay));

  store->capacity = 42;
  EXPECT_EQ(getCapacity(*store), 42);

  auto ravo = getRavoProtos(*store);
  // Each protocol comes once although two peers hold the relay one, and "/ipfs/id/1.0.0" is left
  // out.
  EXPECT_THAT(ravo, UnorderedElementsAre("/jiv/ravo/store-query/3.0.0", "/jiv/ravo/relay/2.0.0",
                                         "/jiv/ravoish"));
}

}  // namespace
}  // namespace ravo::testing
