// The exchange against a scripted peer that writes frames made by our encoder
// over an in-memory connection pair.
#include "ravo/ravo_store_sync/reconciliation.h"

#include <gtest/gtest.h>

#include "dravent/asyncfutures.h"
#include "libp2p/source_account.h"
#include "libp2p/source_address.h"
#include "libp2p/stream/bridgestream.h"
#include "ravo/ravo_store_sync/codec.h"
#include "ravo/ravo_store_sync/protocols_metrics.h"
#include "ravo/ravo_store_sync/sync_metrics_support.h"
#include "ravo/ravo_store_sync/storage/seq_storage.h"

namespace ravo {
namespace {

constexpr node::Timestamp Now = 1'700'000'000'000'000'000;
const Duration Range = seconds(3600), Jitter = seconds(20);
// With 20 s of jitter and 3600 s of range the window runs from Now - 3620 s to Now - 20 s. Entries
// are placed relative to these two constants, so they must agree with the syncRange, relayJitter
// and wallClock that SetUp hands to the exchange.
const node::Timestamp WindowStart = Now - Jitter.nanos() - Range.nanos();
const node::Timestamp WindowEnd = Now - Jitter.nanos();

// The metric samples are running totals that SetUp does not reset, so a test takes one before its
// session and checks the difference afterwards.
double bytesSent() {
  return testing::sampleOf(totalBytesExchanged(), "total_bytes_exchanged_total", {"reconciliation", "sent"});
}
double sessionsObserved() {
  return testing::sampleOf(reconciliationRoundtrips(), "reconciliation_roundtrips_count", {});
}
double refused(const std::string& reason) {
  return testing::sampleOf(totalSyncStreamsRefused(), "total_sync_streams_refused_total",
                           {"reconciliation", reason});
}
double dropped(const std::string& queue) {
  return testing::sampleOf(totalSyncEntriesDropped(), "total_sync_entries_dropped_total", {queue});
}

SyncID id(node::Timestamp t, uint8_t b) {
  SyncID i{t, {}};
  i.hash.data.fill(b);
  return i;
}

struct SyncExchangeTest : ::testing::Test {
  Rc<SyncExchange> ex = makeRc<SyncExchange>();
  Rc<BridgeStream> mine, peer;
  SeqStorage* storage = nullptr;

  // Also called by hand inside tests that run several sessions. It replaces the exchange, its
  // queues, the storage and both streams, so pointers and settings taken before the call are stale
  // after it: a test must set its limits, budget and topics again.
  void SetUp() override {
    ex = makeRc<SyncExchange>();
    auto owned = std::make_unique<SeqStorage>(16, 100, 8);
    // The raw pointer is kept because ownership moves into ex on the next lines. It stays valid
    // only while ex holds this same storage.
    storage = owned.get();
    ex->storage = std::move(owned);
    ex->localWants = makeRc<AsyncQueue<PeerId>>(1000);
    ex->remoteNeeds = makeRc<AsyncQueue<std::pair<PeerId, RavoMessageHash>>>(100);
    ex->wanted = makeRc<WantedSet>();
    ex->syncRange = Range;
    ex->relayJitter = Jitter;
    // Both clocks stand still, so the window does not move during a test and WantedSet can be
    // asked at the same moment, zero, at which a want was recorded.
    ex->wallClock = [] { return Now; };
    ex->monotonicClock = [] { return Moment::fromNanos(0); };
    std::tie(mine, peer) = bridgedConnections();
    // The exchange names the remote by the id on its own end of the stream; it appears in error
    // texts, on remoteNeeds and as the key of the wanted set.
    mine->peerId = PeerId{Bytes{0, 1, 7}};
  }

  void add(const SyncID& i, const std::string& topic = "p") {
    ASSERT_TRUE(storage->insert(i, topic, "c").isOk());
  }

  // Returns without waiting for the session, since it can only finish once the test has written
  // the peer's frames.
  Future<Result<void, std::string>> start() { return processRequest(ex, mine); }
  // Writes the peer's frame and reads our answer.
  RangesData answerTo(const RangesData& frame) {
    // A session must already be running on the other end, or the read below has nothing to wait
    // for.
    waitFor(peer->writeLp(deltaEncode(frame)));
    Bytes answer = waitFor(peer->readLp(1 << 24));
    return deltaDecode(answer).value();
  }
  size_t wantsQueued() { return ex->localWants->len(); }
};

// One Fingerprint range over the whole window. The fingerprint picks the outcome: EmptyFingerprint
// equals that of an empty storage and is settled at once, while FullFingerprint differs from what
// these tests store and draws an answer.
RangesData opening(Fingerprint fp, std::vector<std::string> pubsub = {}) {
  RangesData p;
  p.pubsubTopics = std::move(pubsub);
  p.ranges = {{{{WindowStart, {}}, {WindowEnd, RavoMessageHash{FullFingerprint}}},
               RangeType::Fingerprint}};
  p.fingerprints = {fp};
  return p;
}

TEST_F(SyncExchangeTest, EndingFramesCloseTheSessionNormally) {
  RangesData allSkip = opening(EmptyFingerprint);
  // Fingerprints are matched to the ranges of type Fingerprint, so turning the only range into a
  // Skip means its fingerprint has to go too.
  allSkip.ranges[0].type = RangeType::Skip;
  allSkip.fingerprints.clear();
  struct Case {
    const char* name;
    Bytes frame;
  };
  // Four ways for a peer to say it is done. A lone byte must end the session as quietly as an
  // empty frame, with no decoding error.
  const Case cases[] = {{"empty range list", deltaEncode(RangesData{})},
                        {"zero bytes", Bytes{}},
                        {"one byte", Bytes{0x42}},
                        {"all Skip", deltaEncode(allSkip)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The session before this one closed its stream, so each case needs new ones.
    SetUp();
    double observed = sessionsObserved();
    auto session = start();
    waitFor(peer->writeLp(c.frame));
    auto result = waitFor(session);
    EXPECT_TRUE(result.isOk()) << result.error();
    // A session that ends normally leaves two entries on localWants; one whose first read fails
    // leaves a single one, as FailuresEndTheSessionWithTheirTexts checks.
    EXPECT_EQ(wantsQueued(), 2u);
    EXPECT_EQ(sessionsObserved(), observed + 1);
    EXPECT_TRUE(mine->closed());
  }
}

TEST_F(SyncExchangeTest, UnsharedTopicsGetAZeroLengthAnswer) {
  ex->pubsubTopics = {"/ravo/2/rs/0/0"};
  // The entry lies in the window and the fingerprint differs, so a comparison would give a real
  // answer. Only the topics, which have no name in common, can make it empty.
  add(id(WindowStart + 5, 1));
  double sent = bytesSent();
  auto session = start();
  waitFor(peer->writeLp(deltaEncode(opening(FullFingerprint, {"/ravo/2/rs/0/9"}))));
  EXPECT_TRUE(waitFor(peer->readLp(1 << 20)).empty());
  EXPECT_TRUE(waitFor(session).isOk());
  // The zero-length answer is not counted as bytes sent.
  EXPECT_EQ(bytesSent(), sent);
  EXPECT_EQ(ex->remoteNeeds->len(), 0u);
}

TEST_F(SyncExchangeTest, RangesBeforeTheWindowAreSkipped) {
  // Both entries are older than the window. The one at -50 belongs to the first range alone; the
  // one at -1 belongs to the second, because the first range ends at -1 with a zero hash, which
  // sorts below this entry's hash.
  add(id(WindowStart - 50, 1));
  add(id(WindowStart - 1, 2));
  auto session = start();
  RangesData p;
  p.ranges = {{{{WindowStart - 100, {}}, {WindowStart - 1, {}}}, RangeType::ItemSet},
              {{{WindowStart - 1, {}}, {WindowStart, RavoMessageHash{FullFingerprint}}},
               RangeType::ItemSet}};
  // Empty and not reconciled: the peer lists nothing and asks for our list. Had the first range
  // been compared, hash 1 would be listed and queued as well.
  p.itemSets = {{{}, false}, {{}, false}};
  RangesData answer = answerTo(p);
  // The first range ended before the window: nothing of it is compared. The
  // second ends at the window's start and is.
  ASSERT_EQ(answer.ranges.size(), 2u);
  EXPECT_EQ(answer.ranges[0].type, RangeType::Skip);
  EXPECT_EQ(answer.itemSets, (std::vector<ItemSet>{{{id(WindowStart - 1, 2)}, true}}));
  std::vector<RavoMessageHash> queued;
  while (ex->remoteNeeds->len() > 0) queued.push_back(ex->remoteNeeds->popFirstNoWait().second);
  EXPECT_EQ(queued, std::vector<RavoMessageHash>{id(WindowStart - 1, 2).hash});
  // After an answer the session reads on, so the peer has to send an ending frame before the
  // result can be awaited.
  waitFor(peer->writeLp(deltaEncode(RangesData{})));
  EXPECT_TRUE(waitFor(session).isOk());
}

TEST_F(SyncExchangeTest, HashesTheRemoteLacksAreQueuedInOrderAndWantsRecorded) {
  // We hold 1, 2 and 3 and the peer lists 2 and 9. So it lacks 1 and 3, which go on remoteNeeds in
  // time order, and we lack 9, which becomes a want.
  for (uint8_t b = 1; b <= 3; ++b) add(id(WindowStart + b, b));
  auto session = start();
  RangesData p;
  p.ranges = {{{{WindowStart, {}}, {WindowEnd, {}}}, RangeType::ItemSet}};
  p.itemSets = {{{id(WindowStart + 2, 2), id(WindowStart + 9, 9)}, true}};
  waitFor(peer->writeLp(deltaEncode(p)));
  auto result = waitFor(session);  // a reconciled item set is answered with Skip: the end
  EXPECT_TRUE(result.isOk());
  std::vector<std::pair<PeerId, RavoMessageHash>> queued;
  while (ex->remoteNeeds->len() > 0) queued.push_back(ex->remoteNeeds->popFirstNoWait());
  ASSERT_EQ(queued.size(), 2u);
  EXPECT_EQ(queued[0], (std::pair{mine->peerId, id(WindowStart + 1, 1).hash}));
  EXPECT_EQ(queued[1], (std::pair{mine->peerId, id(WindowStart + 3, 3).hash}));
  // Hash 9 was recorded as wanted from this peer. Hash 2 is held by both sides, so a push of it
  // counts as unsolicited.
  EXPECT_EQ(ex->wanted->take(mine->peerId, id(WindowStart + 9, 9), 0, Moment::fromNanos(0)),
            WantedSet::Take::Wanted);
  EXPECT_EQ(ex->wanted->take(mine->peerId, id(WindowStart + 2, 2), 0, Moment::fromNanos(0)),
            WantedSet::Take::Unsolicited);
}

TEST_F(SyncExchangeTest, FullRemoteNeedsDropsAndCounts) {
  // Room for two needs only. The peer claims to hold nothing, so all five entries are needed: two
  // are queued, three are dropped and counted, and the session still succeeds.
  ex->remoteNeeds = makeRc<AsyncQueue<std::pair<PeerId, RavoMessageHash>>>(2);
  for (uint8_t b = 1; b <= 5; ++b) add(id(WindowStart + b, b));
  double before = dropped("remote_needs");
  auto session = start();
  RangesData p;
  p.ranges = {{{{WindowStart, {}}, {WindowEnd, {}}}, RangeType::ItemSet}};
  p.itemSets = {{{}, true}};
  waitFor(peer->writeLp(deltaEncode(p)));
  EXPECT_TRUE(waitFor(session).isOk());
  EXPECT_EQ(ex->remoteNeeds->len(), 2u);
  EXPECT_EQ(dropped("remote_needs"), before + 3);
}

TEST_F(SyncExchangeTest, FailuresEndTheSessionWithTheirTexts) {
  const std::string who = "remote " + toString(PeerId{Bytes{0, 1, 7}});
  {
    double observed = sessionsObserved();
    auto session = start();
    // The peer leaves before sending a frame, so the first read fails. Such a session is not
    // observed in the round trip metric.
    waitFor(peer->close());
    auto result = waitFor(session);
    ASSERT_TRUE(result.isErr());
    // rfind with position 0 equals 0 only when the text starts with the prefix; the part after it
    // comes from the stream and is left unchecked.
    EXPECT_EQ(result.error().rfind(who + " connection read error: ", 0), 0u) << result.error();
    EXPECT_EQ(wantsQueued(), 1u);
    EXPECT_EQ(sessionsObserved(), observed);
  }
  {
    SetUp();
    ex->maxPayloadBytes = 64;
    auto session = start();
    // One byte over the limit of 64.
    waitFor(peer->writeLp(Bytes(65, 0)));
    auto result = waitFor(session);
    ASSERT_TRUE(result.isErr());
    EXPECT_EQ(result.error().rfind(who + " connection read error: ", 0), 0u) << result.error();
    EXPECT_TRUE(mine->closed());
  }
  {
    SetUp();
    auto session = start();
    // Written as hex because the second hash, all a, sorts below the first, all b. The decoder
    // must refuse a set in that order.
    Bytes unsorted = hexToSeqByte("000000640202" "32" + std::string(64, 'b') + "00" +
                                  std::string(64, 'a') + "00");
    waitFor(peer->writeLp(unsorted));
    auto result = waitFor(session);
    EXPECT_EQ(result.error(), who + " payload decoding error: Cannot decode item set");
    EXPECT_TRUE(mine->closed());
  }
  {
    // Well inside the frame limit, but a payload of this many 2-byte Skip
    // ranges would take 44 times its size once decoded.
    SetUp();
    auto session = start();
    Bytes skips{0x00, 0x00, 0x00};
    // The loop runs MaxPayloadRanges + 1 times, one range past the limit.
    for (size_t i = 0; i <= MaxPayloadRanges; ++i) skips.insert(skips.end(), {0x01, 0x00});
    waitFor(peer->writeLp(skips));
    auto result = waitFor(session);
    ASSERT_TRUE(result.isErr());
    EXPECT_EQ(result.error(), who + " payload decoding error: Too many ranges");
    EXPECT_TRUE(mine->closed());
    EXPECT_EQ(ex->remoteNeeds->len(), 0u);
  }
}

TEST_F(SyncExchangeTest, RoundTripLimit) {
  // Three frames are answered and the fourth is refused. The single stored entry never hashes to
  // FullFingerprint, so each of the frames is a real mismatch.
  ex->maxRoundTrips = 3;
  add(id(WindowStart + 1, 1));
  auto session = start();
  // A peer that keeps claiming a different fingerprint never lets the session end.
  for (int i = 0; i < 3; ++i) {
    RangesData answer = answerTo(opening(FullFingerprint));
    EXPECT_FALSE(answer.ranges.empty());
  }
  waitFor(peer->writeLp(deltaEncode(opening(FullFingerprint))));
  auto result = waitFor(session);
  EXPECT_EQ(result.error(), "remote " + toString(mine->peerId) + " round trip limit reached");
  EXPECT_TRUE(mine->closed());
}

// An answer whose room in the reply budget its address's share holds waits
// for it within the answer's deadline: written once the room comes back in
// time; past the deadline the stream is reset, counted as "answer_room", and
// the answer holds nothing.
TEST_F(SyncExchangeTest, AnAnswerWaitsForRoomWithinItsDeadline) {
  struct Case {
    const char* name;
    bool roomBack;
  };
  for (const Case& c : {Case{"room back in time", true}, Case{"none before the deadline", false}}) {
    SCOPED_TRACE(c.name);
    SetUp();
    ex->answerTimeout = milliseconds(300);
    // The address's share is 1000, which the other reply takes whole, so the answer finds no room
    // however small it is.
    ex->replies = makeRc<ReplyBudget>(1000, 2000);
    // Must follow SetUp, which replaces the stream that the address is read from.
    const std::string source = sourceAddressOf(*mine);
    // Other replies to the address hold its share.
    ReplyRoom other = waitFor(ex->replies->reserve(source, 1000, "/other/service"));
    add(id(WindowStart + 5, 1));
    const double before = refused("answer_room");
    auto session = start();
    waitFor(peer->writeLp(deltaEncode(opening(FullFingerprint))));
    // 50 ms is far inside the 300 ms deadline, so the session must still be pending here, with its
    // answer as the one waiter.
    waitFor(sleepAsync(milliseconds(50)));
    EXPECT_FALSE(session.finished());
    EXPECT_EQ(ex->replies->waiting(), 1u);
    if (c.roomBack) {
      other.release();
      auto answer = deltaDecode(waitFor(peer->readLp(1 << 24)));
      ASSERT_TRUE(answer.isOk());
      EXPECT_FALSE(answer.value().ranges.empty());
      waitFor(peer->writeLp(Bytes{}));
      auto result = waitFor(session);
      EXPECT_TRUE(result.isOk()) << result.error();
      EXPECT_EQ(refused("answer_room"), before);
    } else {
      auto result = waitFor(session);
      ASSERT_TRUE(result.isErr());
      EXPECT_EQ(result.error(), "remote " + toString(mine->peerId) + " answer not taken within " +
                                    toString(milliseconds(300)));
      EXPECT_EQ(refused("answer_room"), before + 1);
      EXPECT_TRUE(mine->closed());
    }
    EXPECT_EQ(ex->replies->waiting(), 0u);
    // Without the release the other reply's 1000 is still held and nothing more, so the answer
    // that timed out left no charge behind.
    EXPECT_EQ(ex->replies->heldBy(source), c.roomBack ? 0 : 1000);
  }
}

// The sessions of one address share what they may have on the remote needs
// queue at once: past it their needs are dropped, counted and logged once,
// while another address's still find room; once the transfer has taken the
// queue's entries the address has its whole share again.
TEST_F(SyncExchangeTest, OneAddressHoldsAtMostItsShareOfTheRemoteNeeds) {
  // The queue itself has room for 100, so the drops here can only come from the address's share.
  ex->needsPerAddress = 2;
  for (uint8_t b = 1; b <= 5; ++b) add(id(WindowStart + b, b));
  RangesData lacksAll;
  lacksAll.ranges = {{{{WindowStart, {}}, {WindowEnd, {}}}, RangeType::ItemSet}};
  lacksAll.itemSets = {{{}, true}};
  // Runs one whole session over its own connection. The peer id is the same for each address, so
  // it is the observed address that the share is tied to.
  auto sessionFrom = [&](const std::string& address) {
    auto [ours, theirs] = bridgedConnections();
    ours->peerId = PeerId{Bytes{0, 1, 7}};
    ours->observedAddr = some(MultiAddress::init(address + "/tcp/1").value());
    auto session = processRequest(ex, ours);
    waitFor(theirs->writeLp(deltaEncode(lacksAll)));
    EXPECT_TRUE(waitFor(session).isOk());
  };
  struct Case {
    const char* address;
    bool drain;  // the transfer takes the queue's entries first
    size_t queued, past;  // the needs queued, and dropped past the share so far
  };
  // Every session brings five needs. The first queues 2 and drops 3; the repeat drops all 5,
  // making 8; the other address queues 2 and drops 3, making 11; after the drain 2 are queued
  // again and 3 dropped, making 14.
  const Case cases[] = {
      {"/ip4/127.0.0.2", false, 2, 3},
      {"/ip4/127.0.0.2", false, 2, 8},  // its share still held
      {"/ip4/127.0.0.3", false, 4, 11},
      {"/ip4/127.0.0.2", true, 2, 14},
  };
  const double before = dropped("remote_needs_address"), full = dropped("remote_needs");
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.address) + (c.drain ? " drained" : ""));
    if (c.drain)
      while (!ex->remoteNeeds->empty()) (void)ex->remoteNeeds->popFirstNoWait();
    sessionFrom(c.address);
    EXPECT_EQ(ex->remoteNeeds->len(), c.queued);
    EXPECT_EQ(dropped("remote_needs_address"), before + static_cast<double>(c.past));
  }
  // Drops past an address's share are kept apart from those of a full queue.
  EXPECT_EQ(dropped("remote_needs"), full);
}

// A payload is charged to its address's account from its announced length
// until its round trip ends; one the account has no room for is not read, and
// its stream is reset.
TEST_F(SyncExchangeTest, APayloadIsChargedToItsAddressAccount) {
  auto account = makeRc<SourceAccount>(SourceAccountLimits{1000, 8000});
  ex->replies = makeRc<ReplyBudget>();
  ex->replies->sourceAccount = account;
  const std::string source = sourceAddressOf(*mine);
  // Another room holds most of the address's share.
  auto held = account->shareOf(source);
  // 900 of 1000 leaves room for 100 bytes: the small payload fits, and the one of 101 bytes below
  // does not.
  account->charge(*held, 900);
  add(id(WindowStart + 5, 1));
  Bytes small = deltaEncode(opening(FullFingerprint));
  ASSERT_LT(small.size(), 100u);
  {
    auto session = start();
    // Below 128, its length prefix is one byte.
    waitFor(peer->write(Bytes{static_cast<uint8_t>(small.size())}));
    // Only four bytes of the payload are sent, yet the account must already carry its full
    // announced length.
    waitFor(peer->write(Bytes(small.begin(), small.begin() + 4)));
    waitFor(sleepAsync(milliseconds(20)));
    EXPECT_EQ(account->of(source), 900 + static_cast<int64_t>(small.size()));
    waitFor(peer->write(Bytes(small.begin() + 4, small.end())));
    EXPECT_FALSE(deltaDecode(waitFor(peer->readLp(1 << 24))).value().ranges.empty());
    waitFor(peer->writeLp(Bytes{}));
    auto result = waitFor(session);
    EXPECT_TRUE(result.isOk()) << result.error();
    EXPECT_EQ(account->of(source), 900);
  }
  {
    // SetUp made a new exchange, so the budget and the account are attached again. The account
    // itself lives on and still holds the 900.
    SetUp();
    ex->replies = makeRc<ReplyBudget>();
    ex->replies->sourceAccount = account;
    auto session = start();
    waitFor(peer->writeLp(Bytes(101, 0)));
    auto result = waitFor(session);
    ASSERT_TRUE(result.isErr());
    EXPECT_EQ(result.error(), "remote " + toString(mine->peerId) +
                                  " payload refused: its address holds its share");
    EXPECT_TRUE(mine->closed());
    EXPECT_EQ(account->of(source), 900);
  }
  // Takes back the test's own charge, which brings the address to zero.
  account->charge(*held, -900);
}

}  // namespace
}  // namespace ravo
