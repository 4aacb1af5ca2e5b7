/*
 * Drives SeqStorage directly, without streams: identifiers go in, a payload is processed, and the
 * tests compare the answering payload, the hashes to send and receive, and the wants recorded.
 * Identifiers sort by time and then by hash, and the small helpers build both from one byte so
 * that order and fingerprints can be worked out by hand. A range that matches is answered with
 * Skip, a small one that differs with a list of its identifiers, and a larger one is first split
 * into equal spans of time. The last tests take the helpers for splitting a range and for
 * computing the window on their own.
 */
#include "ravo/ravo_store_sync/storage/seq_storage.h"

#include <gtest/gtest.h>

#include "ravo/ravo_store_sync/codec.h"

#include <string>
#include <vector>

namespace ravo {
namespace {

RavoMessageHash filled(uint8_t b) {
  RavoMessageHash h;
  h.data.fill(b);
  return h;
}

// The byte fills the whole hash, so identifiers of equal time sort by b.
SyncID id(node::Timestamp t, uint8_t b) {
  return {t, filled(b)};
}

// Takes in both end times whole: the lower bound has the zero hash and the upper one the highest,
// so any hash at time a or b falls inside.
SyncBounds span(node::Timestamp a, node::Timestamp b) {
  return {{a, {}}, {b, filled(0xFF)}};
}

// A fingerprint is the XOR of the hashes, so order does not matter, no elements give
// EmptyFingerprint, and the same hash given twice would cancel out.
Fingerprint fingerprintOf(std::initializer_list<SyncID> ids) {
  Fingerprint fp = EmptyFingerprint;
  for (const auto& i : ids) xorInto(fp, i.hash);
  return fp;
}

SeqStorage storageOf(std::initializer_list<SyncID> ids, const std::string& topic = "p") {
  // With these arguments a range of up to 100 elements is listed whole and a larger one is split
  // into 8 parts. The 16 is no upper limit: LargeRangesSplitInEight inserts 101 elements into such
  // a storage.
  SeqStorage s(16, 100, 8);
  for (const auto& i : ids) EXPECT_TRUE(s.insert(i, topic, "c").isOk());
  return s;
}

RangesData oneRange(SyncBounds bounds, Fingerprint fp) {
  RangesData p;
  p.ranges = {{bounds, RangeType::Fingerprint}};
  p.fingerprints = {fp};
  return p;
}

RangesData oneRange(SyncBounds bounds, ItemSet set) {
  RangesData p;
  p.ranges = {{bounds, RangeType::ItemSet}};
  p.itemSets = {std::move(set)};
  return p;
}

struct Answer {
  RangesData payload;
  std::vector<RavoMessageHash> toSend, toRecv;
  SyncWants wants;
};

// Starts from empty lists on each call, because processPayload adds to the vectors it is given. If
// it fails, the payload stays at its default, which equals an all-Skip answer, so the expectation
// on r is what tells them apart.
Answer answer(SyncStorage& s, const RangesData& input) {
  Answer a;
  auto r = s.processPayload(input, a.toSend, a.toRecv, &a.wants);
  EXPECT_TRUE(r.isOk()) << r.error();
  if (r.isOk()) a.payload = std::move(r.value());
  return a;
}

TEST(SyncStorageBase, DefaultBodies) {
  SyncStorage base;
  std::vector<RavoMessageHash> send, recv;
  EXPECT_EQ(base.insert(id(1, 1), "p", "c").error(), "insert method not implemented for SyncStorage");
  EXPECT_EQ(base.batchInsert({}, {}, {}).error(),
            "batchInsert method not implemented for SyncStorage");
  // The base has no elements to count and reports -1, which cannot be mistaken for the 0 of an
  // empty SeqStorage.
  EXPECT_EQ(base.prune(5), -1);
  EXPECT_EQ(base.length(), -1);
  EXPECT_EQ(base.computeFingerprint(span(0, 9), {}, {}), FullFingerprint);
  RangesData placeholder = base.processPayload(RangesData{}, send, recv).value();
  EXPECT_EQ(placeholder.pubsubTopics, std::vector<std::string>{"InsertPubsubTopicHere"});
  EXPECT_EQ(placeholder.contentTopics, std::vector<std::string>{"InsertContentTopicHere"});
  EXPECT_EQ(placeholder.fingerprints, std::vector<Fingerprint>{FullFingerprint});
}

TEST(SeqStorage, DuplicateInsertKeepsTheFirstTopics) {
  SeqStorage s(16, 100, 8);
  ASSERT_TRUE(s.insert(id(1, 0xA), "p1", "c").isOk());
  // Accepted without error but ignored: had it replaced the topic, p2 would match both identifiers
  // below and p1 none.
  ASSERT_TRUE(s.insert(id(1, 0xA), "p2", "c").isOk());
  ASSERT_TRUE(s.insert(id(2, 0xB), "p2", "c").isOk());
  EXPECT_EQ(s.length(), 2);
  EXPECT_EQ(s.computeFingerprint(span(0, 9), {"p1"}, {}), fingerprintOf({id(1, 0xA)}));
  EXPECT_EQ(s.computeFingerprint(span(0, 9), {"p2"}, {}), fingerprintOf({id(2, 0xB)}));
  // Named topics that the tables do not hold restrict nothing.
  EXPECT_EQ(s.computeFingerprint(span(0, 9), {"elsewhere"}, {"nothing"}),
            fingerprintOf({id(1, 0xA), id(2, 0xB)}));
}

TEST(SeqStorage, PruneKeepsItsTimeAndFreesTopicNumbers) {
  SeqStorage s(16, 100, 8);
  // Pruning an empty storage is no error and removes nothing.
  EXPECT_EQ(s.prune(100), 0);
  ASSERT_TRUE(s.insert(id(10, 1), "old", "c-old").isOk());
  ASSERT_TRUE(s.insert(id(20, 2), "keep", "c").isOk());
  // Inserted after hash 2 but sorted before it, since the times are equal.
  ASSERT_TRUE(s.insert(id(20, 1), "keep", "c").isOk());
  ASSERT_TRUE(s.insert(id(30, 3), "keep", "c").isOk());
  // Only elements strictly older than 20 go, so both at 20 stay. With id(10, 1) the last use of
  // old and c-old ends, and their numbers become free.
  EXPECT_EQ(s.prune(20), 1);
  EXPECT_EQ(s.elements(), (std::vector<SyncID>{id(20, 1), id(20, 2), id(30, 3)}));

  // A new topic takes the freed number.
  SeqStorage reuse = s;
  ASSERT_TRUE(reuse.insert(id(40, 4), "new", "c-new").isOk());
  EXPECT_EQ(reuse.pubsubTopicTable(), (std::vector<std::string>{"new", "keep"}));
  EXPECT_EQ(reuse.contentTopicTable(), (std::vector<std::string>{"c-new", "c"}));
  // The reused number must not tie older elements to the new topic; only the entry at 40 matches.
  EXPECT_EQ(reuse.computeFingerprint(span(0, 99), {"new"}, {}), fingerprintOf({id(40, 4)}));

  // A topic seen again gets its old number back, which is then not given away.
  ASSERT_TRUE(s.insert(id(40, 4), "old", "c").isOk());
  // old has taken number 0 again, so new is appended as number 2. Giving it 0 as well would mix
  // the two topics in every filter.
  ASSERT_TRUE(s.insert(id(50, 5), "new", "c").isOk());
  EXPECT_EQ(s.pubsubTopicTable(), (std::vector<std::string>{"old", "keep", "new"}));
  EXPECT_EQ(s.computeFingerprint(span(0, 99), {"old"}, {}), fingerprintOf({id(40, 4)}));
}

TEST(SeqStorage, BatchInsert) {
  struct Case {
    const char* name;
    std::vector<SyncID> ids;
    size_t topics;
    const char* error;  // nullptr: ok
    std::vector<SyncID> after;
  };
  // A batch is checked before anything is stored: the two refused ones leave just the id(5, 5)
  // that was there. Equal neighbours and identifiers already present are fine and are kept once. A
  // single element has no order to break, even when it sorts before what is stored.
  const Case cases[] = {
      {"one element", {id(9, 9)}, 1, nullptr, {id(5, 5), id(9, 9)}},
      {"one element, unsorted is moot", {id(1, 1)}, 1, nullptr, {id(1, 1), id(5, 5)}},
      {"sorted with equal neighbours and a present one",
       {id(1, 1), id(1, 1), id(5, 5), id(7, 7)}, 4, nullptr, {id(1, 1), id(5, 5), id(7, 7)}},
      {"unsorted", {id(7, 7), id(1, 1)}, 2, "seq not sorted", {id(5, 5)}},
      {"unequal lengths", {id(1, 1), id(7, 7)}, 1, "seq length mismatch", {id(5, 5)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SeqStorage s = storageOf({id(5, 5)});
    std::vector<std::string> topics(c.topics, "p");
    auto r = s.batchInsert(c.ids, topics, topics);
    if (c.error)
      EXPECT_EQ(r.error(), c.error);
    else
      EXPECT_TRUE(r.isOk());
    EXPECT_EQ(s.elements(), c.after);
  }
}

TEST(SeqStorage, FingerprintRangeAnswers) {
  using Bounds = std::optional<SeqStorage::IdxBounds>;
  SeqStorage empty(16, 100, 8);
  SeqStorage s = storageOf({id(10, 1), id(30, 3)});
  // The result is a half-open pair of indexes. It is missing when nothing lies at or after the
  // start, or nothing at or before the end. A gap between elements is a different case: 15 to 25
  // falls between 10 and 30 and gives the empty interval {1, 1}.
  EXPECT_EQ(empty.findIdxBounds(span(0, 50)), Bounds{});
  EXPECT_EQ(s.findIdxBounds(span(40, 50)), Bounds{});
  EXPECT_EQ(s.findIdxBounds(span(0, 5)), Bounds{});
  EXPECT_EQ(s.findIdxBounds(span(15, 25)), (Bounds{{1, 1}}));
  EXPECT_EQ(s.findIdxBounds(span(10, 30)), (Bounds{{0, 2}}));

  struct Case {
    const char* name;
    SyncBounds bounds;
    Fingerprint remote;
    std::optional<ItemSet> answered;  // nullopt: all Skip, so the empty payload
    bool spanWanted;
  };
  // The two kinds of nothing are answered differently when the fingerprints differ: an empty
  // interval gives an empty set that is not reconciled, no interval an empty set that is. When
  // they agree, both give Skip.
  const Case cases[] = {
      {"elements on both sides only", span(15, 25), filled(7).data, ItemSet{{}, false}, true},
      {"nothing at or after the start", span(40, 50), filled(7).data, ItemSet{{}, true}, true},
      {"nothing at or before the end", span(0, 5), filled(7).data, ItemSet{{}, true}, true},
      {"empty and equal", span(15, 25), EmptyFingerprint, std::nullopt, false},
      {"none and equal", span(40, 50), EmptyFingerprint, std::nullopt, false},
      {"different", span(0, 50), filled(7).data, ItemSet{{id(10, 1), id(30, 3)}, false}, true},
      {"equal", span(0, 50), fingerprintOf({id(10, 1), id(30, 3)}), std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = answer(s, oneRange(c.bounds, c.remote));
    if (!c.answered) {
      EXPECT_EQ(a.payload, RangesData{});
    } else {
      EXPECT_EQ(a.payload, oneRange(c.bounds, *c.answered));
    }
    // A fingerprint names no identifiers, so there is nothing to send or want by hash yet. A
    // mismatch can only be recorded as a wanted span of time.
    EXPECT_TRUE(a.toSend.empty() && a.toRecv.empty() && a.wants.ids.empty());
    std::vector<SyncTimeRange> spans;
    if (c.spanWanted) spans.push_back({c.bounds.a.time, c.bounds.b.time});
    EXPECT_EQ(a.wants.spans, spans);
  }
}

TEST(SeqStorage, LargeRangesSplitInEight) {
  // Spreads n elements over the times 1000 to 1000 + spread - 1, going round again when n is
  // larger. The hashes stay distinct while n is at most 256.
  auto filledWith = [](size_t n, node::Timestamp spread) {
    SeqStorage s(16, 100, 8);
    for (size_t i = 0; i < n; ++i)
      EXPECT_TRUE(
          s.insert({1000 + static_cast<node::Timestamp>(i) % spread, filled(uint8_t(i))}, "p", "c")
              .isOk());
    return s;
  };
  SeqStorage hundred = filledWith(100, 100);
  Answer a = answer(hundred, oneRange(span(1000, 1200), FullFingerprint));
  // Exactly 100 elements is still within the threshold, so the range is listed and not split.
  ASSERT_EQ(a.payload.ranges.size(), 1u);
  EXPECT_EQ(a.payload.itemSets[0].elements.size(), 100u);

  SeqStorage more = filledWith(101, 101);
  // 1000..1160: parts of 20 ns.
  a = answer(more, oneRange(span(1000, 1160), FullFingerprint));
  ASSERT_EQ(a.payload.ranges.size(), 8u);
  // 160 ns over 8 parts is 20 ns each, and every part starts where the one before it ends.
  EXPECT_EQ(a.payload.ranges[0].bounds, (SyncBounds{{1000, {}}, {1020, {}}}));
  EXPECT_EQ(a.payload.ranges[7].bounds, (SyncBounds{{1140, {}}, {1160, {}}}));
  // The zero hash of a part's upper bound leaves the element at 1020 to the next part.
  EXPECT_EQ(a.payload.itemSets[0].elements.size(), 20u);
  // The elements stop at 1100, which is the very start of part 5.
  EXPECT_EQ(a.payload.itemSets[5].elements.size(), 1u);   // 1100 only
  EXPECT_EQ(a.payload.itemSets[6], (ItemSet{{}, true}));  // nothing at or after 1120
  // Every part answered with an item set is wanted, listed or blind.
  EXPECT_EQ(a.wants.spans.size(), 8u);
  EXPECT_EQ(a.wants.spans[6], (SyncTimeRange{1120, 1140}));

  // 101 elements within 7 ns cannot be split, and the range adds nothing.
  SeqStorage dense = filledWith(101, 7);
  // 7 ns cannot give 8 parts of at least 1 ns, so no part comes out and the answer is empty
  // although the fingerprints differ.
  EXPECT_EQ(answer(dense, oneRange(span(1000, 1007), FullFingerprint)).payload, RangesData{});
}

TEST(SeqStorage, SkipsMergeAndAllSkipIsEmpty) {
  SeqStorage s = storageOf({id(15, 1), id(25, 2)});
  RangesData in;
  // The fingerprint of the second range matches, so it turns into a Skip and joins the first into
  // one from 0 to 20. The third is listed, and the last Skip stands apart behind it, which makes
  // three ranges.
  in.ranges = {{span(0, 10), RangeType::Skip},
               {span(10, 20), RangeType::Fingerprint},
               {span(20, 30), RangeType::ItemSet},
               {span(30, 40), RangeType::Skip}};
  in.fingerprints = {fingerprintOf({id(15, 1)})};
  in.itemSets = {{{}, false}};
  Answer a = answer(s, in);
  ASSERT_EQ(a.payload.ranges.size(), 3u);
  EXPECT_EQ(a.payload.ranges[0], (SyncRange{{span(0, 10).a, span(10, 20).b}, RangeType::Skip}));
  EXPECT_EQ(a.payload.ranges[1].type, RangeType::ItemSet);
  EXPECT_EQ(a.payload.itemSets, (std::vector<ItemSet>{{{id(25, 2)}, true}}));
  EXPECT_EQ(a.toSend, std::vector<RavoMessageHash>{filled(2)});

  // Now the peer lists 25 as well and the set is reconciled, so all four ranges become Skips and
  // the answer shrinks to the empty payload.
  in.itemSets = {{{id(25, 2)}, true}};
  EXPECT_EQ(answer(s, in).payload, RangesData{});
}

TEST(SeqStorage, ItemSetMergeWalk) {
  SeqStorage s = storageOf({id(1, 1), id(3, 3), id(5, 5)});
  // Both lists are walked in order: 1 and 5 are ours alone and are sent, 2 and 6 are the peer's
  // alone and are received, and 3 is shared and goes nowhere.
  std::vector<SyncID> remote{id(2, 2), id(3, 3), id(6, 6)};
  for (bool reconciled : {false, true}) {
    SCOPED_TRACE(reconciled);
    Answer a = answer(s, oneRange(span(0, 9), ItemSet{remote, reconciled}));
    EXPECT_EQ(a.toSend, (std::vector<RavoMessageHash>{filled(1), filled(5)}));
    EXPECT_EQ(a.toRecv, (std::vector<RavoMessageHash>{filled(2), filled(6)}));
    EXPECT_EQ(a.wants.ids, (std::vector<SyncID>{id(2, 2), id(6, 6)}));
    // An answer that lists this range has the peer push what it holds there
    // then, which may be more than it listed.
    EXPECT_EQ(a.wants.spans, (reconciled ? std::vector<SyncTimeRange>{}
                                         : std::vector<SyncTimeRange>{{0, 9}}));
    // A set that is already reconciled needs no list back. Otherwise ours is returned marked as
    // reconciled, which ends the exchange over this range.
    if (reconciled)
      EXPECT_EQ(a.payload, RangesData{});
    else
      EXPECT_EQ(a.payload, oneRange(span(0, 9), ItemSet{{id(1, 1), id(3, 3), id(5, 5)}, true}));
  }

  // An item set that meets no local interval is wanted whole: the peer pushes it.
  for (bool reconciled : {false, true}) {
    Answer a = answer(s, oneRange(span(7, 9), ItemSet{{id(8, 8)}, reconciled}));
    // With no local interval there is no walk, so toRecv stays empty; the identifier is recorded
    // in the wants alone.
    EXPECT_TRUE(a.toRecv.empty());
    EXPECT_EQ(a.wants.ids, std::vector<SyncID>{id(8, 8)});
    EXPECT_EQ(a.wants.spans, (reconciled ? std::vector<SyncTimeRange>{}
                                         : std::vector<SyncTimeRange>{{7, 9}}));
    EXPECT_EQ(a.payload, reconciled ? RangesData{} : oneRange(span(7, 9), ItemSet{{}, true}));
  }
}

TEST(SeqStorage, TopicFilters) {
  SeqStorage s(16, 100, 8);
  ASSERT_TRUE(s.insert(id(1, 1), "p1", "c1").isOk());
  ASSERT_TRUE(s.insert(id(2, 2), "p1", "c2").isOk());
  ASSERT_TRUE(s.insert(id(3, 3), "p2", "c1").isOk());
  struct Case {
    std::vector<std::string> pubsub, content;
    Fingerprint want;
  };
  // Names the storage does not know are left out of a filter, and a filter left with no names lets
  // everything pass. So p1 with absent acts as p1 alone, while absent by itself leaves only the c1
  // condition, which ids 1 and 3 meet.
  const Case cases[] = {
      {{}, {}, fingerprintOf({id(1, 1), id(2, 2), id(3, 3)})},
      {{"p1"}, {}, fingerprintOf({id(1, 1), id(2, 2)})},
      {{"p1", "absent"}, {"c1"}, fingerprintOf({id(1, 1)})},
      {{"absent"}, {"c1"}, fingerprintOf({id(1, 1), id(3, 3)})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(s.computeFingerprint(span(0, 9), c.pubsub, c.content), c.want);
    // An empty, reconciled set says the peer has nothing here, so whatever the filters pass is
    // sent. The XOR of it must then equal the fingerprint over the same filters.
    RangesData in = oneRange(span(0, 9), ItemSet{{}, true});
    in.pubsubTopics = c.pubsub;
    in.contentTopics = c.content;
    Answer a = answer(s, in);
    Fingerprint sent = EmptyFingerprint;
    for (const auto& h : a.toSend) xorInto(sent, h);
    EXPECT_EQ(sent, c.want);
  }
}

TEST(SeqStorage, MalformedPayload) {
  SeqStorage s = storageOf({id(1, 1)});
  std::vector<RavoMessageHash> send, recv;
  RangesData noFingerprint = oneRange(span(0, 9), FullFingerprint);
  // The range still calls for a fingerprint but the list has run out. This must come back as an
  // error and not as a read past the end.
  noFingerprint.fingerprints.clear();
  RangesData noItemSet = oneRange(span(0, 9), ItemSet{});
  noItemSet.itemSets.clear();
  EXPECT_EQ(s.processPayload(noFingerprint, send, recv).error(), "malformed payload");
  EXPECT_EQ(s.processPayload(noItemSet, send, recv).error(), "malformed payload");
}

// Ranges that share one time all hold the elements at that time, so a small
// payload of such ranges asks for an answer listing those elements again and
// again. The answer stops at what one frame can carry.
TEST(SeqStorage, AnswerStopsAtOneFrame) {
  constexpr node::Timestamp T = 1000;
  SeqStorage s(128, 100, 8);
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(s.insert(id(T, static_cast<uint8_t>(i)), "p", "c").isOk());
  struct Case {
    const char* name;
    bool reconciled;  // listed in the answer, or only queued to send
    size_t ranges;
    bool refused;
  };
  // Each range below covers all 100 elements, so this many ranges stay within MaxListedIds and one
  // more goes over it.
  const size_t fit = MaxListedIds / 100;
  for (const auto& c : {Case{"listed, fits", false, fit, false},
                        Case{"listed, one range more", false, fit + 1, true},
                        Case{"queued, one range more", true, fit + 1, true}}) {
    SCOPED_TRACE(c.name);
    RangesData input;
    // The bounds share the time T and differ only in hash, from zero to the highest, so each copy
    // of the range holds every element.
    input.ranges.assign(c.ranges, SyncRange{{{T, {}}, {T, filled(0xFF)}}, RangeType::ItemSet});
    // A reconciled set gets a Skip and lists nothing, but its 100 hashes are queued to send on
    // each range, and those count towards the limit too.
    input.itemSets.assign(c.ranges, ItemSet{{}, c.reconciled});
    std::vector<RavoMessageHash> send, recv;
    auto r = s.processPayload(input, send, recv);
    if (c.refused) {
      ASSERT_TRUE(r.isErr());
      EXPECT_EQ(r.error(), "answer too large");
    } else {
      ASSERT_TRUE(r.isOk()) << r.error();
      EXPECT_EQ(r.value().itemSets.size(), c.ranges);
    }
  }
  // Skips carry nothing of their own, but their count is bounded too.
  RangesData skips;
  skips.ranges.assign(MaxPayloadRanges + 1, SyncRange{{{T, {}}, {T, {}}}, RangeType::Skip});
  std::vector<RavoMessageHash> send, recv;
  auto r = s.processPayload(skips, send, recv);
  ASSERT_TRUE(r.isErr());
  EXPECT_EQ(r.error(), "answer too large");
}

TEST(RangeProcessing, EqualPartitioning) {
  // 19 ns over 8 parts is 2 each with 3 left over, so the first three parts get 3 ns and the other
  // five get 2. The hashes 7 and 9 of the outer bounds are not carried into the parts.
  auto parts = equalPartitioning({id(100, 7), id(119, 9)}, 8);
  std::vector<std::pair<node::Timestamp, node::Timestamp>> times;
  for (const auto& p : parts) {
    EXPECT_EQ(p.a.hash, RavoMessageHash{});
    EXPECT_EQ(p.b.hash, RavoMessageHash{});
    times.emplace_back(p.a.time, p.b.time);
  }
  EXPECT_EQ(times, (std::vector<std::pair<node::Timestamp, node::Timestamp>>{
                       {100, 103}, {103, 106}, {106, 109}, {109, 111},
                       {111, 113}, {113, 115}, {115, 117}, {117, 119}}));
  // Eight parts need at least 8 ns: a range of 7 gives none, one of 8 gives eight parts of 1 ns.
  EXPECT_TRUE(equalPartitioning({id(100, 0), id(107, 0)}, 8).empty());
  EXPECT_EQ(equalPartitioning({id(100, 0), id(108, 0)}, 8).size(), 8u);
}

TEST(RangeProcessing, CalculateTimeRange) {
  // With now at 1000 s the window ends at 980 s and starts at -2620 s; a start below zero is kept
  // as it is.
  EXPECT_EQ(calculateTimeRange(1'000'000'000'000, Duration::fromNanos(20'000'000'000),
                               Duration::fromNanos(3'600'000'000'000)),
            (SyncTimeRange{1'000'000'000'000 - 20'000'000'000 - 3'600'000'000'000,
                           1'000'000'000'000 - 20'000'000'000}));
}

}  // namespace
}  // namespace ravo
