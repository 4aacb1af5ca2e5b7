// The subscription table on a clock the test moves: limits, refreshes,
// removal cascades, lazy sweeping, expiry at the edge, and a random sequence
// of every operation checked against a naive model.
#include "ravo/ravo_filter_v2/subscriptions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>

namespace ravo {
namespace {

// The bytes follow the identity multihash layout: code 0x00, length 0x05, then the five digest
// bytes "peer" plus i. Each i from 0 to 255 therefore gives a different id. Changing the text
// means changing the length byte with it.
PeerId peer(int i) {
  Bytes mh = {0x00, 0x05, 'p', 'e', 'e', 'r', static_cast<uint8_t>(i)};
  return PeerId::init(ByteView(mh)).value();
}

FilterCriterion cr(std::string p, std::string c) {
  return {std::move(p), std::move(c)};
}

// The clock lambda captures this, so a Table must stay where it was built: a copy would go on
// reading the first object's t. t is declared before subs, so it already has its value when the
// subs constructor runs.
struct Table {
  Moment t = Moment::fromNanos(1'000'000'000);
  FilterSubscriptions subs;
  Table(uint32_t maxPeers, uint32_t maxCriteria, Duration timeout = seconds(300))
      : subs(timeout, maxPeers, maxCriteria, [this] { return t; }) {}
  void advance(Duration d) { t += d; }
  // Flattens a peer's criteria into "pubsub|content" strings, the same form as Model::key, so that
  // both sides compare directly. It applies no time-out of its own.
  std::set<std::string> of(const PeerId& p) {
    std::set<std::string> out;
    for (const auto& c : subs.getPeerSubscriptions(p))
      out.insert(c.pubsubTopic + "|" + c.contentTopic);
    return out;
  }
  // Looks the peer up with at, so the peer must have an entry.
  uint64_t count(const PeerId& p) { return subs.peersSubscribed().at(p).criteriaCount; }
};

TEST(FilterSubscriptions, PeerLimit) {
  // With a limit of 0 both loops are skipped and the very first peer is refused; with 2, peers 0
  // and 1 fill the table first.
  for (uint32_t maxPeers : {2u, 0u}) {
    Table tb(maxPeers, 10);
    for (uint32_t i = 0; i < maxPeers; ++i)
      ASSERT_TRUE(tb.subs.addSubscription(peer(i), {cr("p", "a")}).isOk());
    auto r = tb.subs.addSubscription(peer(9), {cr("p", "a")});
    ASSERT_TRUE(r.isErr());
    EXPECT_EQ(r.error(),
              "node has reached maximum number of subscriptions: " + std::to_string(maxPeers));
    EXPECT_FALSE(tb.subs.peersSubscribed().contains(peer(9)));
    // The limit counts peers, not calls: a full table still takes further criteria from peers that
    // already have an entry.
    for (uint32_t i = 0; i < maxPeers; ++i)
      EXPECT_TRUE(tb.subs.addSubscription(peer(i), {cr("p", "b")}).isOk());
  }
}

TEST(FilterSubscriptions, CriteriaLimit) {
  Table tb(10, 3);
  // The first call is held to the limit as well: no entry is made.
  auto first =
      tb.subs.addSubscription(peer(1), {cr("p", "a"), cr("p", "b"), cr("p", "c"), cr("p", "d")});
  ASSERT_TRUE(first.isErr());
  EXPECT_EQ(first.error(), "peer has reached maximum number of filter criteria");
  EXPECT_TRUE(tb.subs.peersSubscribed().empty());
  EXPECT_TRUE(tb.subs.subscriptions().empty());

  ASSERT_TRUE(tb.subs.addSubscription(peer(1), {cr("p", "a"), cr("p", "b")}).isOk());
  // Taken before the clock moves, so a refused call that refreshed the entry would show as a
  // difference of one second.
  Moment seen = tb.subs.peersSubscribed().at(peer(1)).lastSeen;
  tb.advance(seconds(1));
  // 2 held + 2 asked > 3, although only one is new; nothing changes, lastSeen included.
  auto r = tb.subs.addSubscription(peer(1), {cr("p", "b"), cr("p", "c")});
  ASSERT_TRUE(r.isErr());
  EXPECT_EQ(r.error(), "peer has reached maximum number of filter criteria");
  EXPECT_EQ(tb.subs.peersSubscribed().at(peer(1)).lastSeen, seen);
  EXPECT_EQ(tb.count(peer(1)), 2u);
  // A held criterion again: only lastSeen moves.
  ASSERT_TRUE(tb.subs.addSubscription(peer(1), {cr("p", "a")}).isOk());
  // 2 held + 1 asked = 3, which meets the limit without passing it. The criterion is already held,
  // so the count stays at 2.
  EXPECT_EQ(tb.count(peer(1)), 2u);
  EXPECT_EQ(tb.subs.peersSubscribed().at(peer(1)).lastSeen, tb.t);
}

// What the entries admitted from one source address hold counts against that
// address, whichever address their later requests come from, and goes back
// to it however they leave. Each row is one call in turn.
TEST(FilterSubscriptions, AnAddressShareIsHeldAndGivenBack) {
  Moment t = Moment::fromNanos(1'000'000'000);
  // The clock reads the local t by reference, so t has to outlive subs. The last argument allows
  // each source address 2 entries and 10 bytes of criteria, the two figures quoted in the error
  // texts.
  FilterSubscriptions subs(
      seconds(300), 10, 10, [&] { return t; }, FilterSubscriptions::DefaultMaxBytesPerPeer,
      FilterAddressShare{2, 10});
  const std::string a = "/ip4/127.0.0.2", b = "/ip4/127.0.0.3";
  const std::string noPlace = "source address has reached maximum number of subscriptions: 2";
  const std::string noBytes =
      "source address has reached maximum size of filter criteria: 10 bytes";
  struct Row {
    const char* name;
    int peer;
    std::string contentTopic;  // under the pubsub topic "p"
    std::string source;
    std::string error;
    uint64_t peersFromA, bytesFromA, bytesFromB;
  };
  // A criterion costs the length of both topics, so "aa" under "p" is 3 bytes. Address a goes 3,
  // 6, and then "cccc" would make 6 + 5 = 11 and is refused, while "ccc" makes 6 + 4 = 10 and
  // fits. Asking for "ccc" again is weighed as 4 more bytes although it is already held. Without a
  // source, 41 bytes pass and neither address is charged.
  const Row rows[] = {
      {"a first key", 1, "aa", a, "", 1, 3, 0},
      {"a second key", 2, "bb", a, "", 2, 6, 0},
      {"a third key", 3, "c", a, noPlace, 2, 6, 0},
      {"the third from elsewhere", 3, "c", b, "", 2, 6, 2},
      {"the first key, now from elsewhere, past a's bytes", 1, "cccc", b, noBytes, 2, 6, 2},
      {"up to a's bytes", 1, "ccc", b, "", 2, 10, 2},
      {"a criterion held again counts again", 1, "ccc", a, noBytes, 2, 10, 2},
      {"without an address", 4, std::string(40, 'd'), "", "", 2, 10, 2},
  };
  // The rows share one table and each expects the totals left by those before it, so they can't be
  // reordered or dropped singly.
  for (const auto& row : rows) {
    const std::vector<ContentTopic> topics{row.contentTopic};
    auto added = subs.addCriteria(peer(row.peer), criteriaOf("p", topics), row.source);
    EXPECT_EQ(added.isOk() ? "" : added.error(), row.error) << row.name;
    EXPECT_EQ(subs.peersFrom(a), row.peersFromA) << row.name;
    EXPECT_EQ(subs.bytesFrom(a), row.bytesFromA) << row.name;
    EXPECT_EQ(subs.bytesFrom(b), row.bytesFromB) << row.name;
  }
  const std::vector<ContentTopic> aa{"aa"};
  // Gives back the 3 bytes of "aa": 10 - 3 = 7.
  ASSERT_TRUE(subs.removeCriteria(peer(1), criteriaOf("p", aa)).isOk());
  EXPECT_EQ(subs.bytesFrom(a), 7u);
  // The share returns at once, before any cleanUp: peer 2's "bb" was 3 bytes, so 7 - 3 = 4 remain,
  // all of them peer 1's "ccc".
  subs.removePeer(peer(2));
  EXPECT_EQ(subs.peersFrom(a), 1u);
  EXPECT_EQ(subs.bytesFrom(a), 4u);
  // One second past the time-out, so the sweep takes the remaining entries, and expiry must hand
  // back what they were charged just as removal does.
  t += seconds(301);
  subs.cleanUp();
  EXPECT_EQ(subs.peersFrom(a), 0u);
  EXPECT_EQ(subs.bytesFrom(a), 0u);
  EXPECT_EQ(subs.peersFrom(b), 0u);
  EXPECT_EQ(subs.bytesFrom(b), 0u);
}

TEST(FilterSubscriptions, EmptySetAndRemovals) {
  Table tb(10, 10, seconds(10));
  // An empty set still makes an entry, one with no criteria. cleanUp judges it by age alone, so it
  // stays until the time-out has passed.
  ASSERT_TRUE(tb.subs.addSubscription(peer(1), {}).isOk());
  EXPECT_EQ(tb.count(peer(1)), 0u);
  EXPECT_TRUE(tb.of(peer(1)).empty());
  tb.subs.cleanUp();
  EXPECT_TRUE(tb.subs.peersSubscribed().contains(peer(1)));
  tb.advance(seconds(10) + nanoseconds(1));
  tb.subs.cleanUp();
  EXPECT_FALSE(tb.subs.peersSubscribed().contains(peer(1)));

  ASSERT_TRUE(tb.subs.addSubscription(peer(1), {cr("p", "a"), cr("p", "b")}).isOk());
  ASSERT_TRUE(tb.subs.addSubscription(peer(2), {cr("p", "b")}).isOk());
  tb.advance(seconds(1));
  // An empty set only refreshes.
  ASSERT_TRUE(tb.subs.removeSubscription(peer(1), {}).isOk());
  EXPECT_EQ(tb.subs.peersSubscribed().at(peer(1)).lastSeen, tb.t);
  // A criterion others hold but this peer does not: success, nothing else.
  ASSERT_TRUE(tb.subs.addSubscription(peer(3), {cr("p", "c")}).isOk());
  // This succeeds only because peer 3's call has just made a set for this criterion. Where no set
  // exists at all, as for "zz" below, the same request is an error.
  ASSERT_TRUE(tb.subs.removeSubscription(peer(2), {cr("p", "c")}).isOk());
  EXPECT_EQ(tb.count(peer(2)), 1u);
  // Unknown criterion.
  EXPECT_EQ(tb.subs.removeSubscription(peer(1), {cr("p", "zz")}).error(),
            "Peer was not subscribed to criterion");
  EXPECT_EQ(tb.subs.removeSubscription(peer(7), {cr("p", "a")}).error(),
            "Peer has no subscriptions");
  // The last criteria go: the peer's entry, and the criterion nobody else holds.
  ASSERT_TRUE(tb.subs.removeSubscription(peer(1), {cr("p", "a"), cr("p", "b")}).isOk());
  EXPECT_FALSE(tb.subs.isSubscribed(peer(1)));
  EXPECT_FALSE(tb.subs.subscriptions().contains(cr("p", "a")));
  // Peer 2 still holds "b", so its set outlives peer 1's removal, while the set of "a" went with
  // its last holder.
  EXPECT_TRUE(tb.subs.subscriptions().contains(cr("p", "b")));
}

TEST(FilterSubscriptions, RemovePeerIsSweptLazily) {
  Table tb(10, 10);
  ASSERT_TRUE(tb.subs.addSubscription(peer(1), {cr("p", "a"), cr("p", "b")}).isOk());
  ASSERT_TRUE(tb.subs.addSubscription(peer(2), {cr("p", "a")}).isOk());
  // removePeer drops the entry but leaves the id in the criterion sets. Lookups have to skip such
  // leftovers until cleanUp takes them out, which is why the raw set of "b" still names peer 1
  // below.
  tb.subs.removePeer(peer(1));
  EXPECT_FALSE(tb.subs.isSubscribed(peer(1)));
  EXPECT_EQ(tb.subs.findSubscribedPeers("p", "a"), std::vector<PeerId>{peer(2)});
  EXPECT_TRUE(tb.subs.subscriptions().at(cr("p", "b")).contains(peer(1)));
  tb.subs.cleanUp();
  EXPECT_FALSE(tb.subs.subscriptions().contains(cr("p", "b")));
  EXPECT_FALSE(tb.subs.subscriptions().at(cr("p", "a")).contains(peer(1)));

  // Removed, then back before a cleanUp: the old set entries are swept first,
  // so the count stays the number of sets holding it.
  ASSERT_TRUE(tb.subs.addSubscription(peer(1), {cr("p", "a"), cr("p", "b")}).isOk());
  tb.subs.removePeer(peer(1));
  ASSERT_TRUE(tb.subs.addSubscription(peer(1), {cr("p", "a")}).isOk());
  EXPECT_EQ(tb.count(peer(1)), 1u);
  EXPECT_EQ(tb.of(peer(1)), (std::set<std::string>{"p|a"}));
  EXPECT_FALSE(tb.subs.subscriptions().contains(cr("p", "b")));
  // Had the leftover place under "b" been counted, one would remain after this removal and the
  // entry would stay. With a count of 1 it drops to 0 and the entry goes.
  ASSERT_TRUE(tb.subs.removeSubscription(peer(1), {cr("p", "a")}).isOk());
  EXPECT_FALSE(tb.subs.peersSubscribed().contains(peer(1)));
}

TEST(FilterSubscriptions, ExpiryAtTheEdge) {
  Table tb(10, 10, seconds(300));
  ASSERT_TRUE(tb.subs.addSubscription(peer(1), {cr("p", "a")}).isOk());
  // An entry expires only when its age is greater than the time-out. At exactly 300 s both
  // isSubscribed and cleanUp keep it; one nanosecond more ends it.
  tb.advance(seconds(300));
  EXPECT_TRUE(tb.subs.isSubscribed(peer(1)));
  tb.subs.cleanUp();
  EXPECT_EQ(tb.subs.findSubscribedPeers("p", "a").size(), 1u);
  tb.advance(nanoseconds(1));
  EXPECT_FALSE(tb.subs.isSubscribed(peer(1)));
  // Expired, not yet swept: left out of the push path, still listed.
  EXPECT_TRUE(tb.subs.findSubscribedPeers("p", "a").empty());
  EXPECT_EQ(tb.of(peer(1)), (std::set<std::string>{"p|a"}));
  tb.subs.cleanUp();
  EXPECT_TRUE(tb.subs.peersSubscribed().empty());
  EXPECT_TRUE(tb.subs.subscriptions().empty());
  // Letter case matters.
  ASSERT_TRUE(tb.subs.addSubscription(peer(2), {cr("p", "/app/1/t/proto")}).isOk());
  EXPECT_TRUE(tb.subs.findSubscribedPeers("p", "/App/1/t/proto").empty());
  EXPECT_TRUE(tb.subs.findSubscribedPeers("P", "/app/1/t/proto").empty());
}

// The table as plain maps searched end to end: who has an entry and when it
// was last seen, and which peers each criterion's set holds.
struct Model {
  Duration timeout;
  size_t maxPeers, maxCriteria;
  // entries and sets may disagree on purpose: a removed peer loses its entry here but stays in
  // sets until a cleanUp or its next add.
  std::map<PeerId, Moment> entries;
  // The separator keeps keys distinct as long as no topic contains "|", which holds for the topics
  // used here.
  std::map<std::string, std::set<PeerId>> sets;  // key "pubsub|content"

  static std::string key(const FilterCriterion& c) { return c.pubsubTopic + "|" + c.contentTopic; }
  // Counts by scanning every set instead of keeping a counter, so it gives an independent figure.
  // It also counts places left by an earlier entry, and add must therefore erase those before a
  // new entry begins.
  size_t held(const PeerId& p) const {
    size_t n = 0;
    for (const auto& [k, peers] : sets) n += peers.contains(p);
    return n;
  }
  // A clock behind lastSeen counts as live, and testing that first means the subtraction is only
  // made when its result is not negative.
  bool live(const PeerId& p, Moment now) const {
    auto it = entries.find(p);
    return it != entries.end() && (now < it->second || now - it->second <= timeout);
  }
  void dropEmptySets() {
    std::erase_if(sets, [](const auto& kv) { return kv.second.empty(); });
  }
  // All limits are tested before anything is written, so a refusal leaves the model as it was. An
  // existing peer is measured by what it holds plus what it asks, with repeats counted twice: 4
  // held + 2 asked is over 5 even if both are already held.
  std::string add(const PeerId& p, const FilterCriteria& set, Moment now) {
    if (!entries.contains(p)) {
      if (entries.size() >= maxPeers)
        return "node has reached maximum number of subscriptions: " + std::to_string(maxPeers);
      if (set.size() > maxCriteria) return "peer has reached maximum number of filter criteria";
      // Set places left by an earlier entry are not this entry's.
      for (auto& [k, peers] : sets) peers.erase(p);
      dropEmptySets();
    } else if (set.size() + held(p) > maxCriteria) {
      return "peer has reached maximum number of filter criteria";
    }
    entries[p] = now;
    for (const auto& c : set) sets[key(c)].insert(p);
    return "";
  }
  // lastSeen moves before the criteria are looked up, so a failed removal still refreshes the
  // entry. Criteria handled before an unknown one stay removed; there is no rollback.
  std::string remove(const PeerId& p, const FilterCriteria& set, Moment now) {
    if (!entries.contains(p)) return "Peer has no subscriptions";
    entries[p] = now;
    for (const auto& c : set) {
      auto it = sets.find(key(c));
      if (it == sets.end()) return "Peer was not subscribed to criterion";
      if (it->second.erase(p)) {
        if (it->second.empty()) sets.erase(it);
        // Reached only after a place was really given up, so a peer that entered with an empty set
        // keeps its entry. The loop goes on after the entry is gone, and a later unknown criterion
        // still gives the error.
        if (held(p) == 0) entries.erase(p);
      }
    }
    return "";
  }
  void cleanUp(Moment now) {
    // The opposite of the test in live: an entry exactly at its time-out stays. The sets then lose
    // expired peers and those whose entry was removed earlier, since live finds no entry for
    // either.
    std::erase_if(entries,
                  [&](const auto& kv) { return now > kv.second && now - kv.second > timeout; });
    for (auto& [k, peers] : sets)
      std::erase_if(peers, [&](const PeerId& q) { return !live(q, now); });
    dropEmptySets();
  }
  std::set<PeerId> find(const std::string& k, Moment now) const {
    std::set<PeerId> out;
    if (auto it = sets.find(k); it != sets.end())
      for (const auto& q : it->second)
        if (live(q, now)) out.insert(q);
    return out;
  }
  // Asks for an entry but not for a live one: an expired peer is listed until it is swept, while
  // places left after a removal are hidden at once.
  std::set<std::string> of(const PeerId& p) const {
    std::set<std::string> out;
    if (!entries.contains(p)) return out;
    for (const auto& [k, peers] : sets)
      if (peers.contains(p)) out.insert(k);
    return out;
  }
};

// Every operation at random, each result and the whole state compared with
// the model after each step; the count and byte rules after each step, and after each
// cleanUp no empty set and nobody unsubscribed in a set.
TEST(FilterSubscriptions, ModelCheck) {
  // The fixed seed makes every run draw the same sequence, so a step number in a failure message
  // can be reached again.
  std::mt19937 rng(2026);
  const Duration timeout = seconds(50);
  // Eight peers compete for 6 places, and eight criteria for 5 per peer, so both limits are met in
  // the course of the run.
  Table tb(6, 5, timeout);
  Model m{timeout, 6, 5, {}, {}};
  std::vector<PeerId> peers;
  for (int i = 0; i < 8; ++i) peers.push_back(peer(i));
  std::vector<FilterCriterion> all;
  for (int a = 0; a < 2; ++a)
    for (int b = 0; b < 4; ++b) all.push_back(cr("p" + std::to_string(a), "c" + std::to_string(b)));
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  auto text = [](const Result<void, std::string>& r) {
    return r.isOk() ? std::string() : r.error();
  };
  for (int step = 0; step < 20000; ++step) {
    const PeerId& p = peers[static_cast<size_t>(pick(8))];
    FilterCriteria set;
    // Draws up to three criteria; repeats collapse in the set, and an empty set is a case of its
    // own.
    for (int k = pick(4); k > 0; --k) set.insert(all[static_cast<size_t>(pick(8))]);
    switch (pick(8)) {
      case 0:
      case 1:
        ASSERT_EQ(text(tb.subs.addSubscription(p, set)), m.add(p, set, tb.t)) << step;
        break;
      case 2:
        ASSERT_EQ(text(tb.subs.removeSubscription(p, set)), m.remove(p, set, tb.t)) << step;
        break;
      case 3:
        tb.subs.removePeer(p);
        // Only the entry goes; m.sets is left alone to mirror the lazy removal in the table.
        m.entries.erase(p);
        break;
      case 4:
        tb.subs.refreshSubscription(p);
        // The check matters because operator[] would otherwise create an entry for a peer that has
        // none.
        if (m.entries.contains(p)) m.entries[p] = tb.t;
        break;
      case 5:
        tb.advance(seconds(pick(20)));
        break;
      case 6:
        // Exactly at a peer's time-out, where the edge lies.
        if (auto it = m.entries.find(p); it != m.entries.end() && it->second + timeout > tb.t)
          tb.t = it->second + timeout + nanoseconds(pick(2));
        break;
      case 7: {
        tb.subs.cleanUp();
        m.cleanUp(tb.t);
        for (const auto& [c, held] : tb.subs.subscriptions()) {
          ASSERT_FALSE(held.empty()) << step;
          for (const auto& q : held) ASSERT_TRUE(tb.subs.isSubscribed(q)) << step;
        }
        break;
      }
    }
    // The whole state against the model.
    ASSERT_EQ(tb.subs.peersSubscribed().size(), m.entries.size()) << step;
    for (const auto& [q, data] : tb.subs.peersSubscribed()) {
      ASSERT_TRUE(m.entries.contains(q)) << step;
      ASSERT_EQ(data.lastSeen, m.entries.at(q)) << step;
      // The count and byte totals kept with each entry are recomputed from the sets, so a missed
      // update in any add, removal or sweep shows at the step where it happens.
      uint64_t sets = 0, bytes = 0;
      for (const auto& [c, held] : tb.subs.subscriptions())
        if (held.contains(q)) {
          ++sets;
          bytes += c.pubsubTopic.size() + c.contentTopic.size();
        }
      ASSERT_EQ(data.criteriaCount, sets) << "step " << step;
      ASSERT_EQ(data.criteriaBytes, bytes) << "step " << step;
      ASSERT_LE(data.criteriaCount, 5u);
    }
    std::map<std::string, std::set<PeerId>> real;
    for (const auto& [c, held] : tb.subs.subscriptions())
      real[Model::key(c)] = std::set<PeerId>(held.begin(), held.end());
    // Compares leftovers too, so sweeping earlier or later than the model fails here even when
    // lookups agree.
    ASSERT_EQ(real, m.sets) << step;
    for (const auto& q : peers) {
      ASSERT_EQ(tb.subs.isSubscribed(q), m.live(q, tb.t)) << step;
      ASSERT_EQ(tb.of(q), m.of(q)) << step;
    }
    for (const auto& c : all) {
      auto found = tb.subs.findSubscribedPeers(c.pubsubTopic, c.contentTopic);
      ASSERT_EQ(std::set<PeerId>(found.begin(), found.end()), m.find(Model::key(c), tb.t)) << step;
    }
  }
}

}  // namespace
}  // namespace ravo
