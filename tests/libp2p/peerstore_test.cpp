// The peer store: books and their change handlers, the census of the peers
// its books hold, forgetting disconnected peers within the capacity, storing
// identify results, and identifying new multiplexed connections between two
// peers in both directions.
#include "libp2p/peerstore.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "foundation/metrics_support.h"
#include "libp2p/peer_support.h"
#include "libp2p/source_address.h"
#include "libp2p/stream/stream_support.h"

namespace ravo {
namespace {

using testing::ma;
using testing::muxedPair;
using testing::outcome;
using testing::TestPeer;
using testing::texts;

using PeerStoreTest = testing::StreamTest;

// The label goes to the test generator, and the tests need different labels to give different
// peers.
PeerId peerNamed(const std::string& label) {
  return PeerId::init(PrivateKey::random(*testing::testRng(label))).value();
}

// For tests that feed the store directly; those that call identify() use the store of a TestPeer.
// The default capacity is far above the few peers such a test holds.
Rc<PeerStore> emptyStore(int64_t capacity = 1000) {
  return PeerStore::create(nullptr, capacity);
}

TEST(PeerBooks, ReadStoreDelete) {
  auto store = emptyStore();
  const PeerId a = peerNamed("a"), b = peerNamed("b");
  EXPECT_TRUE(store->books.empty());
  // A book is made and registered under its key on the first request.
  auto& agents = store->book<AgentBook>();
  EXPECT_EQ(store->books.size(), 1u);
  EXPECT_TRUE(store->books.contains("peerstore.AgentBook"));
  // A second request must return the same book, or handlers and entries added through one
  // reference would be missing from the other.
  EXPECT_EQ(&store->book<AgentBook>(), &agents);

  std::vector<std::string> seen;
  agents.addHandler([&](const PeerId& p) { seen.push_back("first " + shortLog(p)); });
  agents.addHandler([&](const PeerId& p) { seen.push_back("second " + shortLog(p)); });

  // A read of an absent peer gives the empty entry and stores nothing.
  EXPECT_EQ(agents[a], "");
  EXPECT_FALSE(agents.contains(a));
  // The result tells whether there was an entry to remove; without one no handler runs.
  EXPECT_FALSE(agents.del(a));
  EXPECT_TRUE(seen.empty());

  agents.set(a, "ravo/1");
  agents.set(a, "ravo/2");
  EXPECT_EQ(agents[a], "ravo/2");
  EXPECT_TRUE(agents.contains(a));
  EXPECT_FALSE(agents.contains(b));
  EXPECT_TRUE(agents.del(a));
  EXPECT_FALSE(agents.contains(a));
  const std::string s = shortLog(a);
  // Two stores and one delete are three changes, and each runs both handlers in the order they
  // were added, which makes six lines. Storing over an existing entry counts as a change here,
  // unlike in the census below.
  EXPECT_EQ(seen, (std::vector<std::string>{"first " + s, "second " + s, "first " + s,
                                            "second " + s, "first " + s, "second " + s}));

  // Insert-if-absent stores only into an empty slot and never runs a handler.
  seen.clear();
  EXPECT_TRUE(agents.insertIfAbsent(b, "ravo/3"));
  EXPECT_FALSE(agents.insertIfAbsent(b, "ravo/4"));
  EXPECT_EQ(agents[b], "ravo/3");
  EXPECT_TRUE(seen.empty());
}

TEST(PeerBooks, EveryBookHasItsKeyAndEmptyEntry) {
  auto store = emptyStore();
  const PeerId p = peerNamed("p");
  // Asking for a book makes it, even if only an absent peer is read from it. These seven reads are
  // therefore what registers the seven keys compared below.
  EXPECT_TRUE(store->book<AddressBook>()[p].empty());
  EXPECT_TRUE(store->book<ProtoBook>()[p].empty());
  EXPECT_TRUE(store->book<KeyBook>()[p] == PublicKey());
  EXPECT_EQ(store->book<AgentBook>()[p], "");
  EXPECT_EQ(store->book<ProtoVersionBook>()[p], "");
  EXPECT_TRUE(store->book<SPRBook>()[p].payload.empty());
  // The entry of this book is a result rather than an address, and its empty form is an error.
  // Callers must check it before taking the value.
  EXPECT_TRUE(store->book<LastSeenBook>()[p].isErr());
  std::vector<std::string> keys;
  for (const auto& [key, book] : store->books) keys.push_back(key);
  // Sorted so that the comparison does not depend on the order in which the store keeps its books.
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"peerstore.AddressBook", "peerstore.AgentBook",
                                            "peerstore.KeyBook", "peerstore.LastSeenBook",
                                            "peerstore.ProtoBook", "peerstore.ProtoVersionBook",
                                            "peerstore.SPRBook"}));
  for (const auto& [key, book] : store->books) {
    SCOPED_TRACE(key);
    // Whatever its entry type, a book made through book() must come with its deletor set.
    EXPECT_FALSE(book->deletor == nullptr);
  }
}

TEST(PeerBooks, DeletingAPeerRunsOnlyTheBooksThatHeldIt) {
  auto store = emptyStore();
  const PeerId p = peerNamed("p");
  std::map<std::string, int> runs;
  // A handler may read a book that does not exist yet, registering it mid-walk.
  store->book<AgentBook>().addHandler([&](const PeerId& id) {
    ++runs["agent"];
    // The handler also runs on the store below, when the entry is present, so the read happens
    // only on the delete. By then the entry is already gone. Reading adds a book to store->books
    // while del() is walking over them, so that walk must bear a container that grows under it.
    if (!store->book<AgentBook>().contains(id)) (void)store->book<ProtoVersionBook>()[id];
  });
  store->book<ProtoBook>().addHandler([&](const PeerId&) { ++runs["proto"]; });
  store->book<KeyBook>().addHandler([&](const PeerId&) { ++runs["key"]; });
  store->book<AgentBook>().set(p, "ravo");
  store->book<ProtoBook>().set(p, {"/a"});
  // Drops the runs caused by the two stores, so that the counts below come from the delete alone.
  runs.clear();
  // If the book existed already, the handler would register nothing during the walk and the case
  // would go untested.
  ASSERT_FALSE(store->books.contains("peerstore.ProtoVersionBook"));
  store->del(p);
  // The key book has a handler but no entry for this peer, so it must be missing from the counts
  // altogether.
  EXPECT_EQ(runs, (std::map<std::string, int>{{"agent", 1}, {"proto", 1}}));
  EXPECT_FALSE(store->book<AgentBook>().contains(p));
  EXPECT_FALSE(store->book<ProtoBook>().contains(p));
  EXPECT_TRUE(store->books.contains("peerstore.ProtoVersionBook"));
}

// Every book counts: a peer is held while any book holds it, whatever book
// that is, and the census handlers hear of its first book and its last.
TEST(PeerBooks, TheCensusCountsEveryBook) {
  // The capacity of 1 matters only to the last step, the one that calls cleanup().
  auto store = emptyStore(1);
  const PeerId a = peerNamed("a"), b = peerNamed("b");
  std::vector<std::string> heard;
  // The count is read inside the handler to show that it already includes the change being told:
  // the first peer is heard with 1, not 0, and the last one leaves with 0.
  store->addCensusHandler([&](const PeerId& p, bool held) {
    heard.push_back((held ? "+" : "-") + std::string(p == a ? "a" : "b") + " " +
                    std::to_string(store->peerCount()));
  });
  // The steps share one store and each starts from what the one before left behind, so their order
  // is part of the test. `heard` lists the calls of that step alone.
  struct Step {
    const char* name;
    std::function<void()> act;
    size_t count;
    std::vector<std::string> heard;
  } steps[] = {
      {"a protocol list alone holds a peer",
       [&] { store->book<ProtoBook>().set(a, {"/x"}); },
       1,
       {"+a 1"}},
      {"a second book of the same peer is no second peer",
       [&] { store->book<AgentBook>().insertIfAbsent(a, "x/1"); },
       1,
       {}},
      {"a store over an entry changes nothing",
       [&] { store->book<ProtoBook>().set(a, {"/y"}); },
       1,
       {}},
      {"an insert that finds an entry changes nothing",
       [&] { store->book<AgentBook>().insertIfAbsent(a, "x/2"); },
       1,
       {}},
      {"another peer in another book",
       [&] { store->book<KeyBook>().set(b, PublicKey()); },
       2,
       {"+b 2"}},
      {"a delete of one of two books keeps the peer",
       [&] { store->book<ProtoBook>().del(a); },
       2,
       {}},
      {"a delete of what is not there changes nothing",
       [&] { store->book<ProtoBook>().del(a); },
       2,
       {}},
      {"the last book of a peer lets it go", [&] { store->book<AgentBook>().del(a); }, 1, {"-a 1"}},
      {"a peer forgotten everywhere at once",
       [&] {
         // The peer already has a key entry, so this second book is silent. del() then empties
         // both books, yet the handler must hear of one departure, after the last entry is gone.
         store->book<AgentBook>().set(b, "y/1");
         store->del(b);
       },
       0,
       {"-b 0"}},
      {"forgetting past the capacity goes through the census",
       [&] {
         // Storing both peers gives two arrivals. The first cleanup() fills the single place in
         // the queue, the second goes past it, and the older peer is forgotten while the newer one
         // stays.
         store->book<ProtoBook>().set(a, {"/x"});
         store->book<ProtoBook>().set(b, {"/x"});
         store->cleanup(a);
         store->cleanup(b);
       },
       1,
       {"+a 1", "+b 2", "-a 1"}},
  };
  for (auto& step : steps) {
    SCOPED_TRACE(step.name);
    heard.clear();
    step.act();
    EXPECT_EQ(store->peerCount(), step.count);
    EXPECT_EQ(heard, step.heard);
  }
}

// One step of a peer's life as the peer store sees it.
struct Event {
  char peer;
  bool disconnects;  // false: identified
};

TEST(PeerStoreCleanup, ForgetsWithinTheCapacity) {
  // The capacity bounds the queue of disconnected peers, not the number of known ones: with
  // capacity 2, three connected peers are all kept. Zero leaves no place in the queue, and a
  // negative capacity queues nothing.
  struct Case {
    const char* name;
    int64_t capacity;
    std::vector<Event> events;
    std::string known;    // peers with an entry afterwards
    // Listed oldest first, and a peer may stand in it twice. With capacity 2, the disconnects A,
    // A, B make the queue AAB; the front A is dropped and the peer forgotten, which leaves AB
    // queued and only B known.
    std::string toClean;  // the queue afterwards
  } cases[] = {
      {"capacity 0 forgets at once", 0, {{'A', false}, {'A', true}}, "", ""},
      {"capacity 2 keeps the last two",
       2,
       {{'A', false}, {'B', false}, {'C', false}, {'A', true}, {'B', true}, {'C', true}},
       "BC",
       "BC"},
      {"below 0 never forgets",
       -1,
       {{'A', false}, {'B', false}, {'A', true}, {'B', true}, {'A', true}},
       "AB",
       ""},
      {"identified again leaves the queue",
       2,
       {{'A', false},
        {'B', false},
        {'C', false},
        {'A', true},
        {'A', false},
        {'B', true},
        {'C', true}},
       "ABC",
       "BC"},
      {"two disconnects queue twice; the older one forgets",
       2,
       {{'A', false}, {'B', false}, {'A', true}, {'A', true}, {'B', true}},
       "B",
       "AB"},
      {"identified again removes the first occurrence only",
       3,
       {{'A', false}, {'A', true}, {'A', true}, {'A', false}},
       "A",
       "A"},
  };
  std::map<char, PeerId> ids;
  for (char name : std::string("ABC")) ids[name] = peerNamed(std::string(1, name));
  auto nameOf = [&](const PeerId& p) {
    for (const auto& [n, id] : ids)
      if (id == p) return n;
    return '?';
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = emptyStore(c.capacity);
    for (const Event& e : c.events) {
      if (e.disconnects) {
        store->cleanup(ids[e.peer]);
      } else {
        IdentifyInfo info;
        info.peerId = ids[e.peer];
        // The agent version gives the peer an entry in the agent book, which serves below as the
        // sign that it is known.
        info.agentVersion = some(std::string("ravo"));
        store->updatePeerInfo(info);
      }
    }
    std::string known, queued;
    // The map yields the names in alphabetical order, so `known` is written that way in the table.
    // `queued` keeps the order of the queue.
    for (const auto& [name, id] : ids) {
      bool agent = store->book<AgentBook>().contains(id);
      // updatePeerInfo() writes a last-seen entry even without an address, and forgetting clears
      // every book. The two books must therefore agree on each peer.
      EXPECT_EQ(store->book<LastSeenBook>().contains(id), agent);
      if (agent) known += name;
    }
    for (const PeerId& p : store->toClean) queued += nameOf(p);
    EXPECT_EQ(known, c.known);
    EXPECT_EQ(queued, c.toClean);
  }
}

// The disconnected peers of one address hold a share of the capacity: fresh
// keys from one host forget their own oldest, not the peers of others. A peer
// another peer told of counts for the teller's address.
TEST(PeerStoreCleanup, AnAddressHoldsItsShare) {
  // A step is one of three things: an identify result when `from` is set, a disconnect when it is
  // null, or a peer heard of from another when `told` is set. An empty `from` is not null and
  // means that the address is unknown.
  struct Step {
    char peer;
    const char* from;  // identified from this address ("" none); nullptr: disconnects
    bool told = false;  // instead: stored and queued as told of from `from`
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::string known;
    std::string toClean;
    // How far the metric for peers forgotten because of their address rises during the row.
    double forgotten;
  } cases[] = {
      {"an address's third disconnected peer forgets its first",
       {{'A', "10.0.0.1"},
        {'B', "10.0.0.1"},
        {'C', "10.0.0.1"},
        {'D', "10.0.0.2"},
        {'A', nullptr},
        {'D', nullptr},
        {'B', nullptr},
        {'C', nullptr}},
       "BCD",
       "DBC",
       1},
      {"peers without an address have no share",
       {{'A', ""}, {'B', ""}, {'C', ""}, {'A', nullptr}, {'B', nullptr}, {'C', nullptr}},
       "ABC",
       "ABC",
       0},
      {"identified again, a peer leaves its address's count",
       {{'A', "10.0.0.1"},
        {'B', "10.0.0.1"},
        {'A', nullptr},
        {'B', nullptr},
        {'A', "10.0.0.1"},
        {'C', "10.0.0.1"},
        {'C', nullptr}},
       "ABC",
       "BC",
       0},
      {"a peer counts for the address it was last identified from",
       {{'A', "10.0.0.1"},
        {'B', "10.0.0.1"},
        {'C', "10.0.0.1"},
        {'C', "10.0.0.2"},
        {'A', nullptr},
        {'B', nullptr},
        {'C', nullptr}},
       "ABC",
       "ABC",
       0},
      {"peers told of share their teller's address with those identified from it",
       {{'A', "10.0.0.1"},
        {'A', nullptr},
        {'B', "10.0.0.1", true},
        {'D', "10.0.0.2", true},
        {'C', "10.0.0.1", true}},
       "BCD",
       "BDC",
       1},
      {"peers told of by no IP address have no share",
       {{'A', "", true}, {'B', "", true}, {'C', "", true}},
       "ABC",
       "ABC",
       0},
  };
  std::map<char, PeerId> ids;
  for (char name : std::string("ABCD")) ids[name] = peerNamed(std::string(1, name));
  auto nameOf = [&](const PeerId& p) {
    for (const auto& [n, id] : ids)
      if (id == p) return n;
    return '?';
  };
  // Reads the current value from the process-wide registry, or 0 if no such collector is
  // registered. Other rows and tests may have raised it, so the rows compare differences.
  auto forgotten = [] {
    for (const auto& c : defaultRegistry().collectors)
      if (c->name == "libp2p_peerstore_forgotten_for_address") return testing::metricSample(*c);
    return 0.0;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A capacity of 16: each address holds 2.
    auto store = emptyStore(16);
    // The rows are worked out for a share of 2; with another share their expectations would mean
    // nothing.
    ASSERT_EQ(store->rememberedPerAddress(), 2);
    const double before = forgotten();
    for (const Step& step : c.steps) {
      if (!step.from) {
        store->cleanup(ids[step.peer]);
        continue;
      }
      if (step.told) {
        // A peer heard of has no disconnect to wait for. It is stored and then queued straight
        // away, and a single call may push out an older peer of the same address.
        store->book<AgentBook>().set(ids[step.peer], "ravo");
        // This address has no port, while an identified peer is seen at one with tcp/4001. The row
        // that mixes both kinds expects them to share a count, so the share goes by the IP address
        // and not by the whole address.
        store->cleanupHeardOf(ids[step.peer], *step.from ? "/ip4/" + std::string(step.from)
                                                         : std::string(NoIpSource));
        continue;
      }
      IdentifyInfo info;
      info.peerId = ids[step.peer];
      info.agentVersion = some(std::string("ravo"));
      // Stays none for an empty `from`, which leaves the peer outside every share.
      Opt<MultiAddress> seen = none();
      if (*step.from) seen = some(ma("/ip4/" + std::string(step.from) + "/tcp/4001"));
      store->updatePeerInfo(info, seen);
    }
    std::string known, queued;
    // Only the agent book is asked, because a peer heard of gets no last-seen entry in this test.
    for (const auto& [name, id] : ids)
      if (store->book<AgentBook>().contains(id)) known += name;
    for (const PeerId& p : store->toClean) queued += nameOf(p);
    EXPECT_EQ(known, c.known);
    EXPECT_EQ(queued, c.toClean);
    EXPECT_EQ(forgotten() - before, c.forgotten);
  }
}

TEST(PeerStoreUpdate, StoresWhatIdentifyLearnt) {
  TestPeer peer("learnt", {"/ip4/10.0.0.1/tcp/1"}, {"/a/1"}, "ravo/1");
  auto store = emptyStore();
  const PeerId p = peer.id();
  IdentifyInfo full;
  full.peerId = p;
  full.pubkey = some(peer.info->publicKey);
  full.addrs = peer.info->addrs;
  full.protos = {"/a/1", "/b/1"};
  full.agentVersion = some(std::string("ravo/1"));
  full.protoVersion = some(std::string("ipfs/0.1.0"));
  full.signedPeerRecord = some(peer.info->signedPeerRecord.envelope);

  // Handlers see the books as the earlier stores left them.
  bool keyBeforeProtos = false;
  store->book<ProtoBook>().addHandler(
      [&](const PeerId& id) { keyBeforeProtos = store->book<KeyBook>().contains(id); });
  // The key goes in before the protocols, so a protocol handler can already look it up; swapping
  // the two stores would break that. The address passed beside the result is where the peer was
  // seen, and it goes to the last-seen book.
  store->updatePeerInfo(full, some(ma("/ip4/10.0.0.1/tcp/1")));
  EXPECT_TRUE(keyBeforeProtos);
  EXPECT_EQ(texts(store->book<AddressBook>()[p]), std::vector<std::string>{"/ip4/10.0.0.1/tcp/1"});
  EXPECT_EQ(store->book<ProtoBook>()[p], (std::vector<std::string>{"/a/1", "/b/1"}));
  EXPECT_TRUE(store->book<KeyBook>()[p] == peer.info->publicKey);
  EXPECT_EQ(store->book<AgentBook>()[p], "ravo/1");
  EXPECT_EQ(store->book<ProtoVersionBook>()[p], "ipfs/0.1.0");
  EXPECT_EQ(store->book<SPRBook>()[p].payload, peer.info->signedPeerRecord.envelope.payload);
  EXPECT_EQ(toString(store->book<LastSeenBook>()[p].value()), "/ip4/10.0.0.1/tcp/1");

  // A later result without lists keeps them; the last-seen address is always
  // replaced, by none when the connection had no address.
  IdentifyInfo bare;
  bare.peerId = p;
  bare.agentVersion = some(std::string("ravo/2"));
  // Leaving out the second argument means that the connection had no address.
  store->updatePeerInfo(bare);
  // An empty list in a result means that nothing was learnt, not that the peer has none, so it
  // must not wipe what is stored.
  EXPECT_EQ(store->book<AddressBook>()[p].size(), 1u);
  EXPECT_EQ(store->book<ProtoBook>()[p].size(), 2u);
  EXPECT_EQ(store->book<AgentBook>()[p], "ravo/2");
  // The entry is there but holds an error. This keeps a peer seen without an address apart from
  // one that was never identified, for which contains() is false.
  EXPECT_TRUE(store->book<LastSeenBook>().contains(p));
  EXPECT_TRUE(store->book<LastSeenBook>()[p].isErr());
}

// Every book of `store` holds what `peer` announces, seen at `seenAt`.
void expectKnown(PeerStore& store, const TestPeer& peer, const std::string& seenAt) {
  const PeerId& p = peer.id();
  EXPECT_EQ(texts(store.book<AddressBook>()[p]), texts(peer.info->addrs));
  EXPECT_EQ(store.book<ProtoBook>()[p], peer.info->protocols);
  EXPECT_TRUE(store.book<KeyBook>()[p] == peer.info->publicKey);
  EXPECT_EQ(store.book<AgentBook>()[p], peer.info->agentVersion);
  EXPECT_EQ(store.book<ProtoVersionBook>()[p], "ipfs/0.1.0");
  // Comparing the encoded form covers the whole envelope, not just its payload.
  EXPECT_EQ(encode(store.book<SPRBook>()[p]).value(),
            encode(peer.info->signedPeerRecord.envelope).value());
  EXPECT_EQ(toString(store.book<LastSeenBook>()[p].value()), seenAt);
}

TEST_F(PeerStoreTest, IdentifiesBothWays) {
  TestPeer alice("alice", {"/ip4/10.0.0.1/tcp/4001", "/ip4/10.0.0.1/tcp/4002/ws"},
                 {"/ipfs/id/1.0.0", "/ipfs/ping/1.0.0"}, "alice/1");
  TestPeer bob("bob", {"/ip4/10.0.0.2/tcp/4001"}, {"/ipfs/id/1.0.0", "/meshsub/1.1.0"}, "bob/1");
  // The first address is where bob sees alice and the second where alice sees bob. Alice's is not
  // among those she announces, so a mix-up of the last-seen and the announced addresses would
  // show.
  auto [muxA, muxB] = muxedPair(alice, bob, some(ma("/ip4/203.0.113.1/tcp/5001")),
                                some(ma("/ip4/10.0.0.2/tcp/4001")));
  // Both directions are started before either outcome is taken, so the two exchanges run over the
  // same connection pair.
  auto byAlice = alice.store->identify(muxA);
  auto byBob = bob.store->identify(muxB);
  EXPECT_EQ(outcome(byAlice), "");
  EXPECT_EQ(outcome(byBob), "");
  expectKnown(*alice.store, bob, "/ip4/10.0.0.2/tcp/4001");
  expectKnown(*bob.store, alice, "/ip4/203.0.113.1/tcp/5001");
  // Each took the other's report of its address as one vote.
  EXPECT_EQ(texts(alice.identify->observedAddrManager->observedIPsAndPorts()),
            std::vector<std::string>{"/ip4/203.0.113.1/tcp/5001"});
  EXPECT_EQ(texts(bob.identify->observedAddrManager->observedIPsAndPorts()),
            std::vector<std::string>{"/ip4/10.0.0.2/tcp/4001"});
  // Both ends are closed while the two peers still exist.
  waitFor(muxA->shutdown());
  waitFor(muxB->shutdown());
}

TEST_F(PeerStoreTest, IdentifyOutcomes) {
  // An empty error means that identify() ends without raising. That is also how it ends when the
  // peer declines or the muxer yields no stream, whereas a failing muxer raises its own error.
  struct Case {
    const char* name;
    bool remoteServesIdentify;
    bool noStream;
    bool failNewStream;
    bool wrongPeer;  // the connection claims another peer than the one answering
    std::string error;
  } cases[] = {
      {"the peer answers", true, false, false, false, ""},
      {"the peer declines identify", false, false, false, false, ""},
      {"the muxer yields no stream", true, true, false, false, ""},
      {"the muxer fails", true, false, true, false, "MuxerError: no stream for you"},
      {"the answer is of another peer", true, false, false, true,
       "IdentityNoMatchError: Peer ids don't match"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestPeer asker("asker");
    TestPeer answerer("answerer", {"/ip4/10.0.0.2/tcp/4001"}, {"/x/1"}, "x/1");
    // Without handlers the answerer accepts no protocol, so the request for identify is turned
    // down.
    if (!c.remoteServesIdentify) answerer.ms->handlers.clear();
    auto [mine, theirs] = muxedPair(asker, answerer);
    mine->yieldNoStream = c.noStream;
    mine->failNewStream = c.failNewStream;
    // Must be set before identify() runs, which compares the id in the answer with the one of the
    // connection. The mismatch raises before anything reaches the books.
    if (c.wrongPeer) mine->connection->peerId = peerNamed("somebody else");
    EXPECT_EQ(outcome(asker.store->identify(mine)), c.error);
    // The absence of an error is not enough: the rows where the peer declines or no stream comes
    // end quietly and store nothing.
    const bool stored = c.error.empty() && c.remoteServesIdentify && !c.noStream;
    // Nothing stored means not even a book was made.
    EXPECT_EQ(asker.store->books.empty(), !stored);
    // Asking for a book makes it, so this may only come after the check that there are none.
    if (stored) {
      EXPECT_EQ(asker.store->book<AgentBook>()[answerer.id()], "x/1");
    }
    waitFor(mine->shutdown());
    waitFor(theirs->shutdown());
  }
}

TEST(PeerStoreObserved, ForwardsTheAddressGuesses) {
  TestPeer peer("guess");
  // Three equal reports are enough here for the address to be used both in the guess and in the
  // list of the most observed.
  for (int i = 0; i < 3; ++i)
    peer.identify->observedAddrManager->addObservation(ma("/ip4/203.0.113.9/tcp/4001"));
  // The guess takes the observed IP address but keeps the port it was asked about, 60000. The list
  // below keeps the observed port, 4001.
  EXPECT_EQ(toString(peer.store->guessDialableAddr(ma("/ip4/192.168.0.2/tcp/60000"))),
            "/ip4/203.0.113.9/tcp/60000");
  EXPECT_EQ(texts(peer.store->getMostObservedProtosAndPorts()),
            std::vector<std::string>{"/ip4/203.0.113.9/tcp/4001"});
}

}  // namespace
}  // namespace ravo
