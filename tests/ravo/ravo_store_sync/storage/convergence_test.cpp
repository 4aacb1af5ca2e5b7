// Two storages reconcile in memory, over the wire encoding, from the opening
// payload until one side has nothing left to compare: each side learns exactly
// what the other lacks, and wants exactly what the other pushes.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "ravo/ravo_store_sync/codec.h"
#include "ravo/ravo_store_sync/storage/seq_storage.h"

namespace ravo {
namespace {

constexpr node::Timestamp WindowStart = 1'700'000'000'000'000'000;
constexpr node::Timestamp WindowLength = 3'600'000'000'000;
constexpr SyncTimeRange Window{WindowStart, WindowStart + WindowLength};

struct Entry {
  SyncID id;
  std::string pubsub, content;
};

struct Side {
  SeqStorage store{50000, 100, 8};
  std::vector<std::string> pubsubTopics, contentTopics;  // what its payloads name
  std::vector<Entry> entries;
  std::vector<RavoMessageHash> pushes;  // its hash_to_send over the session
  SyncWants wants;

  void add(const Entry& e) {
    entries.push_back(e);
    EXPECT_TRUE(store.insert(e.id, e.pubsub, e.content).isOk());
  }
};

// Runs one session that `init` opens; returns the number of payloads decoded.
// `answered`, when given, runs on each side after it answers, as entries reach
// it from other peers while its answer is on the way.
int reconcile(Side& init, Side& resp, const std::function<void(Side&)>& answered = {}) {
  RangesData opening;
  opening.pubsubTopics = init.pubsubTopics;
  opening.contentTopics = init.contentTopics;
  SyncBounds whole{{Window.start, {}}, {Window.end, RavoMessageHash{FullFingerprint}}};
  opening.ranges = {{whole, RangeType::Fingerprint}};
  opening.fingerprints = {
      init.store.computeFingerprint(whole, init.pubsubTopics, init.contentTopics)};
  Bytes wire = deltaEncode(opening);
  Side* receiver = &resp;
  Side* other = &init;
  for (int trips = 1; trips <= 200; ++trips) {
    auto in = deltaDecode(wire);
    EXPECT_TRUE(in.isOk()) << in.error();
    if (in.isErr() || settled(in.value())) return trips;
    std::vector<RavoMessageHash> recv;
    auto out = receiver->store.processPayload(in.value(), receiver->pushes, recv, &receiver->wants);
    EXPECT_TRUE(out.isOk());
    out.value().pubsubTopics = receiver->pubsubTopics;
    out.value().contentTopics = receiver->contentTopics;
    wire = deltaEncode(out.value());
    if (answered) answered(*receiver);
    std::swap(receiver, other);
  }
  ADD_FAILURE() << "no end after 200 round trips";
  return 200;
}

bool passes(const Side& filterOwner, const Entry& e) {
  auto named = [](const std::vector<std::string>& topics, const std::string& t) {
    return topics.empty() || std::find(topics.begin(), topics.end(), t) != topics.end();
  };
  return named(filterOwner.pubsubTopics, e.pubsub) && named(filterOwner.contentTopics, e.content);
}

// The sorted hashes of `from`'s entries that `other` lacks and both filters pass.
std::vector<RavoMessageHash> lacking(const Side& from, const Side& other) {
  std::vector<SyncID> mine, theirs;
  for (const auto& e : from.entries)
    if (passes(from, e) && passes(other, e)) mine.push_back(e.id);
  for (const auto& e : other.entries) theirs.push_back(e.id);
  std::sort(mine.begin(), mine.end());
  std::sort(theirs.begin(), theirs.end());
  mine.erase(std::unique(mine.begin(), mine.end()), mine.end());
  std::vector<SyncID> diff;
  std::set_difference(mine.begin(), mine.end(), theirs.begin(), theirs.end(),
                      std::back_inserter(diff));
  std::vector<RavoMessageHash> hashes;
  for (const auto& id : diff) hashes.push_back(id.hash);
  std::sort(hashes.begin(), hashes.end());
  return hashes;
}

// Every identifier `pusher` pushes is wanted by `wanter`, by identifier or
// inside a span, and no identifier want is one that `pusher` does not push.
void checkWants(const Side& wanter, const Side& pusher) {
  std::unordered_map<RavoMessageHash, SyncID> byHash;
  for (const auto& e : pusher.entries) byHash.emplace(e.id.hash, e.id);
  std::vector<SyncID> wantedIds = wanter.wants.ids;
  std::sort(wantedIds.begin(), wantedIds.end());
  std::vector<SyncID> pushed;
  for (const auto& h : pusher.pushes) pushed.push_back(byHash.at(h));
  std::sort(pushed.begin(), pushed.end());
  for (const auto& id : pushed) {
    bool wanted = std::binary_search(wantedIds.begin(), wantedIds.end(), id) ||
                  std::any_of(wanter.wants.spans.begin(), wanter.wants.spans.end(),
                              [&](const SyncTimeRange& s) { return s.start <= id.time && id.time <= s.end; });
    EXPECT_TRUE(wanted) << toString(id) << " pushed but not wanted";
  }
  for (const auto& id : wantedIds)
    EXPECT_TRUE(std::binary_search(pushed.begin(), pushed.end(), id))
        << toString(id) << " wanted but never pushed";
}

void checkSession(Side& a, Side& b) {
  reconcile(a, b);
  std::vector<RavoMessageHash> sentByA = a.pushes, sentByB = b.pushes;
  std::sort(sentByA.begin(), sentByA.end());
  std::sort(sentByB.begin(), sentByB.end());
  EXPECT_EQ(sentByA, lacking(a, b));
  EXPECT_EQ(sentByB, lacking(b, a));
  checkWants(a, b);
  checkWants(b, a);
}

class Generator {
 public:
  explicit Generator(uint64_t seed) : rng_(seed) {}
  uint64_t below(uint64_t n) { return n == 0 ? 0 : rng_() % n; }

  Entry entry(node::Timestamp from = Window.start, node::Timestamp to = Window.end) {
    Entry e;
    // A quarter of the entries share a handful of times.
    node::Timestamp span = to - from;
    e.id.time = below(4) == 0 ? from + static_cast<node::Timestamp>(below(50)) * (span / 50)
                              : from + static_cast<node::Timestamp>(below(span));
    for (auto& byte : e.id.hash.data) byte = static_cast<uint8_t>(rng_());
    e.pubsub = "/ravo/2/rs/0/" + std::to_string(below(3));
    e.content = "/app/1/c" + std::to_string(below(4)) + "/proto";
    return e;
  }

 private:
  std::mt19937_64 rng_;
};

// Random entries both sides hold, and others each holds alone.
void fillApart(Generator& g, Side& a, Side& b) {
  uint64_t shared = g.below(3000), onlyA = g.below(2000), onlyB = g.below(2000);
  for (uint64_t i = 0; i < shared; ++i) {
    Entry e = g.entry();
    a.add(e);
    b.add(e);
  }
  for (uint64_t i = 0; i < onlyA; ++i) a.add(g.entry());
  for (uint64_t i = 0; i < onlyB; ++i) b.add(g.entry());
}

TEST(SyncConvergence, SeededRandomSets) {
  for (uint64_t seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE(seed);
    Generator g(seed);
    Side a, b;
    if (seed % 3 == 0) {
      a.pubsubTopics = {"/ravo/2/rs/0/0", "/ravo/2/rs/0/1"};
      b.pubsubTopics = a.pubsubTopics;
      a.contentTopics = {"/app/1/c1/proto", "/app/1/c2/proto", "/app/1/c3/proto"};
      b.contentTopics = a.contentTopics;
    }
    fillApart(g, a, b);
    checkSession(a, b);
  }
}

TEST(SyncConvergence, FixedGaps) {
  struct Case {
    const char* name;
    // Whether side A holds an entry of side B at this time.
    bool (*aHolds)(node::Timestamp t, size_t index);
  };
  const Case cases[] = {
      {"one side empty", [](node::Timestamp, size_t) { return false; }},
      {"newest minutes missing",
       [](node::Timestamp t, size_t) { return t < Window.start + WindowLength * 9 / 10; }},
      {"everything before some time missing",
       [](node::Timestamp t, size_t) { return t >= Window.start + WindowLength / 3; }},
      {"clustered gap in the middle", [](node::Timestamp, size_t i) { return i < 2000 || i >= 2500; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Generator g(46);
    std::vector<Entry> all;
    for (int i = 0; i < 5000; ++i) all.push_back(g.entry());
    std::sort(all.begin(), all.end(), [](const Entry& x, const Entry& y) { return x.id < y.id; });
    Side a, b;
    for (size_t i = 0; i < all.size(); ++i) {
      b.add(all[i]);
      if (c.aHolds(all[i].id.time, i)) a.add(all[i]);
    }
    checkSession(a, b);
    EXPECT_FALSE(b.pushes.empty());
  }
}

// Entries reach both sides from a third node while they reconcile: what each
// pushes of them, on an answer that listed the other's range, is still wanted.
TEST(SyncConvergence, EntriesArrivingDuringTheSessionAreWantedWhereTheyArePushed) {
  for (uint64_t seed = 1; seed <= 6; ++seed) {
    SCOPED_TRACE(seed);
    Generator g(100 + seed);
    Side a, b;
    fillApart(g, a, b);
    reconcile(a, b, [&](Side& s) {
      for (int i = 0; i < 40; ++i) s.add(g.entry());
    });
    checkWants(a, b);
    checkWants(b, a);
  }
}

// The opening payload's upper bound travels without its hash, so an entry at
// exactly the window's end time falls outside what the peer compares.
TEST(SyncConvergence, EntriesAtTheWindowEndAreLeftOut) {
  Side a, b;
  Entry atEnd{{Window.end, RavoMessageHash{FullFingerprint}}, "p", "c"};
  atEnd.id.hash.data[31] = 0xFE;
  Entry inside{{Window.end - 1, {}}, "p", "c"};
  inside.id.hash.data[0] = 1;
  b.add(atEnd);
  b.add(inside);
  reconcile(a, b);
  EXPECT_EQ(b.pushes, std::vector<RavoMessageHash>{inside.id.hash});
}

}  // namespace
}  // namespace ravo
