// The peer-exchange service: which peers enter the cache, its rebuild schedule,
// the random selection, and the stream handler on scripted streams, where a
// bad requester gets a clear answer and takes nothing from other requests.
#include "ravo/ravo_peer_exchange/protocol.h"

#include <gtest/gtest.h>

#include <set>

#include "ravo/node/peer_manager/pm_fixture.h"
#include "ravo/node/peer_manager/ravo_peer_store.h"
#include "ravo/ravo_peer_exchange/px_support.h"

namespace ravo {
namespace {

using namespace ravo::testing;
using C = PeerExchangeResponseStatusCode;

// Each refused row differs from the first in one respect: the origin, the missing record or the
// record's cluster. The last two rows show that a cluster refuses a peer only when both sides name
// one and they differ.
TEST(PeerExchangePoolFilter, AdmitsOnlyDiscoveredPeersOfTheCluster) {
  struct Case {
    const char* label;
    PeerOrigin origin;
    std::optional<Record> record;
    // The service's own cluster; the record's is the second argument of testRecord.
    Opt<uint16_t> cluster;
    bool admitted;
  };
  const Case cases[] = {
      {"discovered, same cluster", PeerOrigin::Discv5, testRecord(1, 1), some<uint16_t>(1), true},
      {"learned by peer exchange", PeerOrigin::PeerExchange, testRecord(1, 1), some<uint16_t>(1),
       false},
      {"static", PeerOrigin::Static, testRecord(1, 1), some<uint16_t>(1), false},
      {"no record", PeerOrigin::Discv5, std::nullopt, some<uint16_t>(1), false},
      {"another cluster", PeerOrigin::Discv5, testRecord(1, 2), some<uint16_t>(1), false},
      {"no sharding field", PeerOrigin::Discv5, testRecord(1), some<uint16_t>(1), true},
      {"no cluster configured", PeerOrigin::Discv5, testRecord(1, 2), Opt<uint16_t>(none()), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto peer = RemotePeerInfo::init(testPeerId("px peer"), {}, c.record);
    // poolFilter reads the peer it is handed, so the origin is set on it directly and no peer
    // store is needed.
    peer->origin = c.origin;
    EXPECT_EQ(RavoPeerExchange::poolFilter(c.cluster, *peer), c.admitted);
  }
}

// Runs services on the fixture's peer manager. Tests add peers, then either call populateEnrCache
// themselves or let the service's loop do it, and send requests through serve() and answerOf().
// Create services with service(), so that TearDown ends their loops.
class PeerExchangeService : public PeerManagerTest {
 protected:
  void SetUp() override { makeNode(); }
  void TearDown() override {
    // The loops work on the peer manager, so they are cancelled and waited for before the services
    // are released and the base fixture is torn down. A handle is empty when the test has already
    // stopped its loop.
    for (auto& px : services)
      if (px->pxLoopHandle) waitFor(cancelAndWait(*px->pxLoopHandle));
    services.clear();
    PeerManagerTest::TearDown();
  }

  // A service of cluster 1, the cluster addDiscovered gives its records; without arguments it has
  // no rate limit and the default schedule.
  Rc<RavoPeerExchange> service(Opt<RateLimitSetting> limit = none(),
                               PeerExchangeSchedule schedule = {}) {
    auto px = RavoPeerExchange::create(*pm, some<uint16_t>(1), limit, std::move(schedule));
    services.push_back(px);
    return px;
  }
  // Start-up rebuilds a millisecond apart, then one every `refresh`.
  static PeerExchangeSchedule quickFill(Duration refresh) {
    PeerExchangeSchedule schedule;
    schedule.fillPause = milliseconds(1);
    schedule.refreshInterval = refresh;
    return schedule;
  }
  // `n` discovered peers of cluster 1, records seeded from `firstSeed`.
  void addDiscovered(int n, int firstSeed = 1) {
    // Each seed gives another key and peer id, so ranges must not overlap within a test, and the
    // last seed must stay within testRecord's 250.
    for (int i = 0; i < n; ++i) {
      const int seed = firstSeed + i;
      auto peer = RemotePeerInfo::init(testPeerId("px " + std::to_string(seed)), {},
                                       testRecord(static_cast<uint8_t>(seed), 1));
      pm->addPeer(*peer, PeerOrigin::Discv5);
    }
  }
  // What the service writes to a requester that sends `script`.
  std::vector<Bytes> serve(const Rc<RavoPeerExchange>& px, std::vector<ReadStep> script) {
    // The peer id is set before the handler runs, as it would be on a real connection. The writes
    // are collected once the handler has finished and the stream is closed.
    auto s = ScriptedStream::make(std::move(script));
    s->peerId = testPeerId("requester");
    waitFor(px->handlerImpl(s, std::string(RavoPeerExchangeCodec)));
    waitFor(s->close());
    return s->writes;
  }
  // Decodes the single length-prefixed answer in `writes`, joined first so that it does not matter
  // how the prefix and the body were split. The prefix is a varint, seven bits a byte from the
  // lowest up: ac 02 gives 0x2c + (2 << 7) = 300. The writes must hold a whole prefix.
  static PeerExchangeRpc answerOf(const std::vector<Bytes>& writes) {
    Bytes all = joined(writes);
    size_t at = 0;
    uint64_t n = 0;
    for (int shift = 0;; shift += 7) {
      n |= static_cast<uint64_t>(all[at] & 0x7f) << shift;
      if (!(all[at++] & 0x80)) break;
    }
    // The body must end exactly where the prefix says, so a second answer on the same stream fails
    // here.
    EXPECT_EQ(all.size() - at, n);
    auto rpc = decodeRpc(ByteView(all).subspan(at));
    EXPECT_TRUE(rpc.isOk());
    // After a failed decode the caller goes on with a default message, and its own checks fail
    // too.
    return rpc.isOk() ? rpc.value() : PeerExchangeRpc{};
  }

  // Holds each service until TearDown has ended its loop.
  std::vector<Rc<RavoPeerExchange>> services;
};

TEST_F(PeerExchangeService, CachesTheFirstSixtyEligibleInStoreOrder) {
  addDiscovered(80);
  // Seed 200 is clear of the discovered peers' 1 to 80, so this record would be recognisable in
  // the cache.
  auto other = RemotePeerInfo::init(testPeerId("static"), {}, testRecord(200, 1));
  pm->addPeer(*other, PeerOrigin::Static);
  auto px = service();
  px->populateEnrCache();
  // The expected list is built from the store's own order, which need not be the order of adding,
  // and stops at 60 of the 80 eligible peers.
  std::vector<Record> want;
  for (const auto& p : getReachablePeers(store()))
    if (p->origin == PeerOrigin::Discv5 && want.size() < 60) want.push_back(*p->enr);
  ASSERT_EQ(px->enrCache.size(), 60u);
  EXPECT_EQ(px->enrCache, want);
}

TEST_F(PeerExchangeService, SelectsDistinctRecordsAtRandom) {
  auto px = service();
  EXPECT_TRUE(px->getEnrsFromCache(5).empty());
  addDiscovered(12);
  px->populateEnrCache();
  // Asking for more than the cache holds gives the whole cache, each record once; the set of raw
  // bytes below would shrink on a duplicate.
  auto all = px->getEnrsFromCache(1000);
  ASSERT_EQ(all.size(), 12u);
  std::set<Bytes> seen;
  for (const auto& r : all) seen.insert(r.raw);
  EXPECT_EQ(seen.size(), 12u);
  EXPECT_TRUE(px->getEnrsFromCache(0).empty());
  // The largest count a request can carry must be cut down to the cache's size without wrapping or
  // reserving that much.
  EXPECT_EQ(px->getEnrsFromCache(UINT64_MAX).size(), 12u);

  // Seeds 13 to 60 follow the 1 to 12 added above, which makes exactly the 60 that fill the cache.
  addDiscovered(48, 13);
  px->populateEnrCache();
  ASSERT_EQ(px->enrCache.size(), 60u);
  // The comparison at the end includes the order: a selection that shuffled or drained the cache
  // itself would fail it. In order, 5 of 60 can be drawn in 60 * 59 * 58 * 57 * 56 = 655,381,440
  // ways.
  const auto full = px->enrCache;
  // Two picks of 5 out of 60 coincide with a chance of about 1 in 6e8.
  EXPECT_NE(px->getEnrsFromCache(5), px->getEnrsFromCache(5));
  EXPECT_EQ(px->enrCache, full);
}

// The moments of the loop's "ENR cache populated" records, taken as each is
// written, on the loop's thread: a test that polls would see them late, by
// however long a loaded machine keeps it from running.
std::vector<Moment>& populatedAt() {
  // One list for the whole process, so a test clears it before its service starts.
  static std::vector<Moment> at;
  return at;
}
// Stands in for the capture's writer and passes each line on to it. The stamp is taken first, so a
// test that sees n records in the capture finds at least n moments here.
void stampPopulated(LogLevel level, std::string_view line) {
  if (line.find("ENR cache populated") != std::string_view::npos) populatedAt().push_back(now());
  captureTextLine(level, line);
}

TEST_F(PeerExchangeService, TheLoopFillsThenRefreshesEveryPeriod) {
  // Far longer than fifty pauses of a millisecond, so that a first refresh at once can be told
  // from one that waited a period.
  constexpr Duration Period = seconds(1);
  addDiscovered(3);
  LogCapture capture;
  // Set before service() starts the loop, so that the very first rebuild is stamped as well.
  defaultQuillspireStreamOutputs[0].writer.store(&stampPopulated);
  populatedAt().clear();
  auto px = service(none(), quickFill(Period));
  // Three peers never fill the cache, so start-up runs its full fifty rebuilds; two refreshes make
  // 52.
  ASSERT_TRUE(eventually([&] { return records(capture, "ENR cache populated").size() >= 52; }));
  EXPECT_EQ(px->enrCache.size(), 3u);
  // Fifty start-up rebuilds, the first refresh at once, the next a period on,
  // by the loop's own moments. The refreshes are due a period apart from the
  // first one's start, which comes after the last rebuild's record, and a
  // timer never ends early.
  const std::vector<Moment> at = populatedAt();
  // Indices 0 to 49 are the start-up rebuilds, 50 is the first refresh and 51 the second.
  ASSERT_GE(at.size(), 52u);
  EXPECT_LT(at[50] - at[49], Period);
  EXPECT_GE(at[51] - at[49], Period);
  waitFor(cancelAndWait(*px->pxLoopHandle));
  // Emptied so that TearDown does not cancel the same loop again.
  px->pxLoopHandle.reset();
  const size_t stopped = records(capture, "ENR cache populated").size();
  waitFor(sleepAsync(milliseconds(400)));
  EXPECT_EQ(records(capture, "ENR cache populated").size(), stopped);
}

TEST_F(PeerExchangeService, AFullCacheEndsTheStartUpPhase) {
  addDiscovered(60);
  LogCapture capture;
  // Sixty peers fill the cache in the first rebuild, which ends start-up after one instead of
  // fifty. The refresh that follows at once is the second record, and the next is ten minutes off.
  auto px = service(none(), quickFill(seconds(600)));
  ASSERT_TRUE(eventually([&] { return records(capture, "ENR cache populated").size() >= 2; }));
  // Time for many more start-up rebuilds, a millisecond apart, to show themselves if the phase had
  // not ended.
  waitFor(sleepAsync(milliseconds(50)));
  EXPECT_EQ(records(capture, "ENR cache populated").size(), 2u);  // one fill, one refresh
}

TEST_F(PeerExchangeService, AnswersEachRequest) {
  addDiscovered(12);
  auto px = service();
  px->populateEnrCache();
  const auto cache = px->enrCache;
  // The counter belongs to the process and other tests add to it, so only the difference is
  // checked: 5 + 0 + 12 = 17 records.
  const double sentBefore = sampleOf("ravo_px_peers_sent", "ravo_px_peers_sent_total");

  struct Case {
    const char* label;
    uint64_t numPeers;
    size_t records;
  };
  const Case cases[] = {{"five", 5, 5}, {"none", 0, 0}, {"2^64 - 1", UINT64_MAX, 12}};
  double sent = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto writes = serve(px, {framed(encode(makeRequest(c.numPeers)))});
    auto answer = answerOf(writes);
    EXPECT_EQ(answer.response.status.status_code, C::SUCCESS);
    EXPECT_FALSE(answer.response.status.status_desc.isOk());
    ASSERT_EQ(answer.response.peerInfos.size(), c.records);
    // Each entry must be the raw bytes of a cached record, passed on unchanged.
    for (const auto& info : answer.response.peerInfos)
      EXPECT_NE(std::find_if(cache.begin(), cache.end(),
                             [&](const Record& r) { return r.raw == info.enr; }),
                cache.end());
    sent += static_cast<double>(c.records);
  }
  EXPECT_EQ(sampleOf("ravo_px_peers_sent", "ravo_px_peers_sent_total") - sentBefore, sent);
  EXPECT_EQ(px->enrCache, cache);
}

TEST_F(PeerExchangeService, AnEmptyCacheIsNoError) {
  auto px = service();
  LogCapture capture;
  // The status must be written out: a response with neither status nor entries would be decoded as
  // SERVICE_UNAVAILABLE.
  auto answer = answerOf(serve(px, {framed(encode(makeRequest(5)))}));
  EXPECT_EQ(answer.response.status.status_code, C::SUCCESS);
  EXPECT_TRUE(answer.response.peerInfos.empty());
  EXPECT_FALSE(records(capture, "peer exchange ENR cache is empty").empty());
}

TEST_F(PeerExchangeService, BadRequestsGetAClearAnswer) {
  addDiscovered(4);
  auto px = service();
  px->populateEnrCache();
  const auto cache = px->enrCache;
  struct Case {
    const char* label;
    std::vector<ReadStep> script;
    std::string desc;
    // The label in ravo_px_errors. A framing failure is counted under its own message, while
    // decoding failures share one label whatever their description says.
    std::string counted;
  };
  const std::string tooLong = "Message exceeds maximum length";
  const std::string missing = "(kind: MissingRequiredField, field: \"request\")";
  // The first row sends a length and no body, so the refusal rests on the prefix alone. In the
  // last, 12 02 opens field 2, the response, with two bytes, 50 00, for a status of 0; the request
  // is missing. The byte ff announces a further varint byte that never comes.
  const Case cases[] = {
      {"a prefix of 1,601,537",
       {ReadStep{ScriptedPeer::lengthPrefix(1'601'537), nullptr, false}},
       tooLong,
       tooLong},
      {"an empty frame", {framed({})}, missing, "decode_rpc_failure"},
      {"garbage",
       {framed({0xff})},
       "(kind: DecodeFailure, error: VarintDecode)",
       "decode_rpc_failure"},
      {"field 2 alone", {framed(hexBytes("12025000"))}, missing, "decode_rpc_failure"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const double before = labelled("ravo_px_errors", {c.counted});
    auto answer = answerOf(serve(px, c.script));
    EXPECT_EQ(answer.response.status.status_code, C::BAD_REQUEST);
    ASSERT_TRUE(answer.response.status.status_desc.isOk());
    EXPECT_EQ(answer.response.status.status_desc.value(), c.desc);
    EXPECT_EQ(labelled("ravo_px_errors", {c.counted}) - before, 1);
  }

  // A requester that ends its side before sending: answered with the read
  // failure's text, counted under it.
  {
    // The failure's text comes from the stream, so the label is taken from the answer itself and
    // its count need only be above zero.
    auto writes = serve(px, {});
    auto answer = answerOf(writes);
    EXPECT_EQ(answer.response.status.status_code, C::BAD_REQUEST);
    ASSERT_TRUE(answer.response.status.status_desc.isOk());
    EXPECT_GT(labelled("ravo_px_errors", {answer.response.status.status_desc.value()}), 0);
  }
  // Nothing else is lost: the cache stands and the next request is served.
  EXPECT_EQ(px->enrCache, cache);
  // The same service, after five failed exchanges, still serves two of its four records.
  auto fine = answerOf(serve(px, {framed(encode(makeRequest(2)))}));
  EXPECT_EQ(fine.response.peerInfos.size(), 2u);
}

// A write that fails comes back as the status the answer would have had to
// report, is logged and counted, and sends nothing.
TEST_F(PeerExchangeService, AFailedAnswerIsAStatus) {
  addDiscovered(3);
  auto px = service();
  px->populateEnrCache();
  const std::string msg = BrokenWrites::text();
  const double errors = labelled("ravo_px_errors", {msg});
  const double sent = sampleOf("ravo_px_peers_sent", "ravo_px_peers_sent_total");
  LogCapture capture;
  auto first = BrokenWrites::make({}), second = BrokenWrites::make({});
  // An ok result here means that the call ended with a status, not that the answer went out; the
  // status tells of the failed write.
  auto answered = waitFor(px->respond(px->enrCache, first));
  ASSERT_TRUE(answered.isOk());
  EXPECT_EQ(
      toString(answered.value()),
      "(status_code: DIAL_FAILURE, status_desc: some(\"exception dialing peer: " + msg + "\"))");
  // The status returned is that of the failed write; the BAD_REQUEST and "x" it was asked to send
  // are not reported back.
  auto refusal = waitFor(px->respondError(C::BAD_REQUEST, some(std::string("x")), second));
  ASSERT_TRUE(refusal.isOk());
  EXPECT_EQ(toString(refusal.value()),
            "(status_code: SERVICE_UNAVAILABLE, status_desc: some(\"exception dialing peer: " +
                msg + "\"))");
  waitFor(first->close());
  waitFor(second->close());
  // Through the handler: nothing counted as sent.
  auto s = BrokenWrites::make({framed(encode(makeRequest(2)))});
  s->peerId = testPeerId("requester");
  waitFor(px->handlerImpl(s, std::string(RavoPeerExchangeCodec)));
  waitFor(s->close());
  // One each for respond, respondError and the handler's own answer.
  EXPECT_EQ(records(capture, "exception when trying to send a respond").size(), 3u);
  EXPECT_EQ(labelled("ravo_px_errors", {msg}) - errors, 3);
  EXPECT_EQ(sampleOf("ravo_px_peers_sent", "ravo_px_peers_sent_total"), sent);
  // Registered, and nothing changes them.
  for (auto gauge : {"ravo_px_peers_cached", "ravo_px_peers_received_unknown"}) {
    EXPECT_TRUE(registered(gauge)) << gauge;
    EXPECT_EQ(sampleOf(gauge, gauge), 0) << gauge;
  }
}

TEST_F(PeerExchangeService, OverTheLimitIsRefusedUnread) {
  addDiscovered(2);
  // One request a minute: the first exchange uses it up and the second is over the limit.
  auto px = service(some(RateLimitSetting{1, seconds(60)}));
  px->populateEnrCache();
  const std::string codec(RavoPeerExchangeCodec);
  auto first = answerOf(serve(px, {framed(encode(makeRequest(1)))}));
  EXPECT_EQ(first.response.status.status_code, C::SUCCESS);

  const double rejected = labelled("ravo_service_requests", {codec, "rejected"});
  const double served = labelled("ravo_service_requests", {codec, "served"});
  // Whole series are compared, not one label, so an error counted under any label would show.
  const auto errors = series("ravo_px_errors");
  const auto durations = series("ravo_service_request_handling_duration_seconds", "_count");
  // Begun after the served request, so that its records belong to the refused one alone.
  LogCapture capture;
  // Run by hand instead of through serve(), which closes the stream itself and would hide whether
  // the handler did.
  auto s = ScriptedStream::make({framed(encode(makeRequest(1)))});
  s->peerId = testPeerId("requester");
  waitFor(px->handlerImpl(s, codec));
  // The handler closed the stream itself.
  EXPECT_TRUE(s->closed());
  auto answer = answerOf(s->writes);
  EXPECT_EQ(answer.response.status.status_code, C::TOO_MANY_REQUESTS);
  EXPECT_FALSE(answer.response.status.status_desc.isOk());
  EXPECT_EQ(labelled("ravo_service_requests", {codec, "rejected"}) - rejected, 1);
  EXPECT_EQ(labelled("ravo_service_requests", {codec, "served"}), served);
  EXPECT_EQ(series("ravo_px_errors"), errors);
  EXPECT_EQ(series("ravo_service_request_handling_duration_seconds", "_count"), durations);
  // Refused before reading: no read failure or decoding was ever reported.
  EXPECT_TRUE(records(capture, "exception when handling px request").empty());
  EXPECT_TRUE(records(capture, "peer exchange request received").empty());
}

}  // namespace
}  // namespace ravo
