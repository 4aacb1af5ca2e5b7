// The request exchange of the light services against a scripted hostile peer
// over TCP, Noise and yamux on 127.0.0.1: a request trickled a byte at a time
// ends at the deadline, however its bytes keep the connection busy, and the
// deadline bounds the read, not the handling; a reply that finds no room, one
// its peer does not take, and a stream its peer does not end are reset at the
// reply's deadlines; a reply its address has no share of the account left for
// is dropped, its room kept until that deadline. Hosts on 127.0.0.N that bring fresh ids and never end
// their largest requests make the node hold them only within the room of
// their addresses.
#include "ravo/common/request_reply.h"

#include <gtest/gtest.h>

#include <map>

#include "foundation/metrics_support.h"
#include "libp2p/utils/heap_support.h"
#include "ravo/common/frame_limits.h"
#include "ravo/common/hostile_peers.h"
#include "ravo/common/rate_limit/service_metrics.h"
#include "ravo/common/scripted_peer.h"
#include "ravo/node/peer_manager/pm_fixture.h"
#include "ravo/ravo_filter_v2/protocol.h"
#include "ravo/ravo_filter_v2/rpc_codec.h"
#include "ravo/ravo_lightpush/protocol.h"
#include "ravo/ravo_lightpush_legacy/protocol.h"
#include "ravo/ravo_metadata/protocol.h"
#include "ravo/ravo_peer_exchange/protocol.h"
#include "ravo/ravo_peer_exchange/rpc_codec.h"
#include "ravo/ravo_store/protocol.h"
#include "ravo/ravo_store/protocol_metrics.h"
#include "ravo/ravo_store/rpc_codec.h"
#include "ravo/ravo_store_legacy/protocol.h"

namespace ravo::testing {
namespace {

constexpr Duration Deadline = seconds(1);
constexpr Duration ReplyDeadline = milliseconds(300);

double timeouts(std::string_view codec, const char* step) {
  return metricSample(serviceReplyTimeouts(), {std::string(codec), step});
}

Bytes storeRequest() {
  StoreQueryRequest request;
  request.requestId = "r";
  return encode(request).buffer;
}

// Streams of the muxer open on either side, in every switch of the test.
int64_t openYamuxStreams() {
  const auto& c = getThreadDispatcher().counters["YamuxStream"];
  return static_cast<int64_t>(c.opened - c.closed);
}

struct Trickled {
  bool ended = false;
  // From before the stream was opened to the failed write: the service's
  // deadline starts as it takes the stream, before the opener hears back.
  Moment opened;
  Duration after;
};

// Announces a frame of `announced` bytes, then sends one of them every `pace`
// until a write fails (the stream was reset) or all are sent.
Future<void> trickle(Rc<Connection> conn, uint64_t announced, Duration pace,
                     std::shared_ptr<Trickled> out) {
  co_await conn->write(ScriptedPeer::lengthPrefix(announced));
  for (uint64_t i = 0; i < announced; ++i) {
    co_await sleepAsync(pace);
    auto w = conn->write(Bytes{0x0a});
    co_await awaitFinished(w);
    if (!w.completed()) break;
  }
  out->after = now() - out->opened;
  out->ended = true;
}

class RequestExchange : public PeerManagerTest {
 protected:
  Rc<Switch> hostile;
  Rc<RavoStore> store;
  Rc<RavoFilter> filter;
  Rc<RavoLightPush> lightpush;
  Rc<RavoLegacyLightPush> legacy;
  Rc<RavoPeerExchange> px;
  Rc<RavoMetadata> metadata;
  Rc<legacy_store::RavoStore> legacyStore;

  void SetUp() override {
    SwitchOptions o;
    o.label = "service";
    o.tcp = true;
    makeNode(o);
    store = RavoStore::init(
        pm, testRng("store"),
        [](StoreQueryRequest) -> Future<StoreQueryResult> { co_return ok(StoreQueryResponse{}); },
        {});
    filter = RavoFilter::create(pm, seconds(300), 10, 10, seconds(120), std::nullopt);
    lightpush = RavoLightPush::create(pm, testRng("lightpush"), getNilPushHandler(), none(), none(),
                                      DefaultMaxMessageSize);
    legacy = RavoLegacyLightPush::create(pm, testRng("legacy"), getLegacyNilPushHandler(), none(),
                                         DefaultMaxMessageSize);
    px = RavoPeerExchange::create(*pm, some<uint16_t>(1), none());
    metadata = RavoMetadata::create(1, [] { return std::vector<uint16_t>{0}; });
    legacyStore = legacy_store::RavoStore::init(
        pm, testRng("legacy store"),
        [](legacy_store::HistoryQuery) -> Future<legacy_store::HistoryResult> {
          co_return ok(legacy_store::HistoryResponse{});
        },
        {});
    for (Rc<RequestReplyService> s : services()) {
      s->requestTimeout = Deadline;
      waitFor(s->start());
      sw->mount(s);
    }
    waitFor(sw->start());
    o.label = "hostile";
    hostile = other(o);
  }

  void TearDown() override {
    waitFor(filter->stop());
    waitFor(cancelAndWait(*px->pxLoopHandle));
    // They hold the peer manager, which holds the switch that holds them.
    store->peerManager = nullptr;
    filter->peerManager = nullptr;
    lightpush->peerManager = nullptr;
    legacy->peerManager = nullptr;
    legacyStore->peerManager = nullptr;
    PeerManagerTest::TearDown();
  }

  std::vector<Rc<RequestReplyService>> services() const {
    return {store, filter, lightpush, legacy, px, metadata, legacyStore};
  }

  Rc<Connection> dial(std::string_view codec) {
    return waitFor(hostile->dial(sw->peerInfo->peerId, sw->peerInfo->addrs, std::string(codec)));
  }
};

// Each service's stream is reset at the deadline although a byte arrives every
// 50 ms; the read failure is logged with the deadline's text, no handling time
// is observed, and no stream is left on either side.
TEST_F(RequestExchange, TrickledRequestsEndAtTheDeadline) {
  struct Row {
    std::string_view codec;
    const char* record;       // the service's read failure
    const char* topics = "";  // its log topics, where two services share the record
  } rows[] = {
      {RavoStoreCodec, "Connection read error", "ravo store"},
      {RavoFilterSubscribeCodec, "failed to read stream in readLp"},
      {RavoLightPushCodec, "lightpush read stream failed"},
      {RavoLegacyLightPushCodec, "lightpush legacy read stream failed"},
      {RavoPeerExchangeCodec, "exception when handling px request"},
      {RavoMetadataCodec, "Connection reading error"},
      {legacy_store::RavoLegacyStoreCodec, "Connection read error", "ravo legacy store"},
  };
  LogCapture capture;
  const int64_t streams = openYamuxStreams();
  std::vector<double> timed;
  for (const auto& row : rows)
    timed.push_back(
        metricSample(serviceRequestHandlingDuration(), {std::string(row.codec)}, "_count"));
  std::vector<Rc<Connection>> conns;
  std::vector<std::shared_ptr<Trickled>> trickles;
  std::vector<Future<void>> running;
  for (const auto& row : rows) {
    trickles.push_back(std::make_shared<Trickled>());
    trickles.back()->opened = now();
    conns.push_back(dial(row.codec));
    // Far more than a deadline's worth: 500 bytes at 50 ms take 25 s.
    running.push_back(trickle(conns.back(), 500, milliseconds(50), trickles.back()));
  }
  ASSERT_TRUE(eventually(
      [&] {
        return std::all_of(trickles.begin(), trickles.end(), [](auto& t) { return t->ended; });
      },
      seconds(20)));
  for (size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].codec);
    EXPECT_GE(trickles[i]->after, Deadline);
    // Both store services write the same read failure, each under its own topic.
    std::vector<std::string> found;
    for (auto& r : records(capture, rows[i].record))
      if (!*rows[i].topics ||
          r.find(std::string(",\"topics\":\"") + rows[i].topics + "\",") != std::string::npos)
        found.push_back(r);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_NE(found[0].find("Timeout exceeded!"), std::string::npos) << found[0];
    EXPECT_EQ(
        metricSample(serviceRequestHandlingDuration(), {std::string(rows[i].codec)}, "_count"),
        timed[i]);
  }
  for (auto& c : conns) waitFor(c->close());
  EXPECT_TRUE(eventually([&] { return openYamuxStreams() == streams; }));
}

// The deadline bounds the read only: a request read in time is answered even
// when its handling outlasts the deadline.
TEST_F(RequestExchange, HandlingMayOutlastTheDeadline) {
  store->requestHandler = [](StoreQueryRequest) -> Future<StoreQueryResult> {
    co_await sleepAsync(Deadline + milliseconds(500));
    co_return ok(StoreQueryResponse{});
  };
  StoreQueryRequest request;
  request.requestId = "slow";
  auto conn = dial(RavoStoreCodec);
  waitFor(conn->writeLp(encode(request).buffer));
  auto answer = decodeStoreQueryResponse(waitFor(conn->readLp(MaxRpcRequestSize)));
  ASSERT_TRUE(answer.isOk());
  EXPECT_EQ(answer.value().requestId, "slow");
  EXPECT_EQ(answer.value().statusCode, 200u);
  waitFor(conn->close());
}

// A peer that asks and never reads: the reply, larger than the stream's
// window, cannot all be written, and the stream is reset at the reply's
// deadline instead of keeping the reply queued; its room goes back, and the
// deadline is logged once for the address, not as each stream's write error.
TEST_F(RequestExchange, AReplyNotTakenInTimeIsReset) {
  LogCapture capture;
  store->replyTimeout = ReplyDeadline;
  store->requestHandler = [](StoreQueryRequest) -> Future<StoreQueryResult> {
    RavoMessage m;
    m.payload.assign(1 << 20, 7);
    StoreQueryResponse page;
    page.messages.push_back(RavoMessageKeyValue{{}, some(m), some(std::string("/ravo/2/rs/1/0"))});
    co_return ok(page);
  };
  const double before = timeouts(RavoStoreCodec, "write");
  const int64_t streams = openYamuxStreams();
  std::vector<Rc<Connection>> silent;
  for (int i = 0; i < 2; ++i) {
    silent.push_back(dial(RavoStoreCodec));
    waitFor(silent.back()->writeLp(storeRequest()));
  }
  EXPECT_TRUE(eventually([&] { return timeouts(RavoStoreCodec, "write") == before + 2; }));
  EXPECT_TRUE(eventually([&] { return store->replyBudget->held() == 0; }));
  EXPECT_EQ(records(capture, "Resetting streams whose reply is not taken in time").size(), 1u);
  EXPECT_TRUE(records(capture, "Connection write error").empty());
  auto read = silent[0]->readLp(4 << 20);
  pollFor(baseOf(read));
  EXPECT_TRUE(read.failed());
  for (auto& c : silent) waitFor(c->close());
  EXPECT_TRUE(eventually([&] { return openYamuxStreams() == streams; }));
}

// A peer that takes its reply and never ends its side: the stream is reset at
// the close's deadline, rather than kept until the connection's idle timeout.
TEST_F(RequestExchange, AStreamItsPeerDoesNotEndIsReset) {
  store->replyTimeout = ReplyDeadline;
  const double before = timeouts(RavoStoreCodec, "close");
  const int64_t streams = openYamuxStreams();
  auto conn = dial(RavoStoreCodec);
  waitFor(conn->writeLp(storeRequest()));
  auto answer = decodeStoreQueryResponse(waitFor(conn->readLp(MaxRpcRequestSize)));
  ASSERT_TRUE(answer.isOk());
  EXPECT_EQ(answer.value().statusCode, 200u);
  EXPECT_TRUE(eventually([&] { return timeouts(RavoStoreCodec, "close") == before + 1; }));
  // Ended on both sides although this side never closed.
  EXPECT_TRUE(eventually([&] { return openYamuxStreams() == streams; }));
}

// A request whose reply finds no room in the budget within the reply's
// deadline: the stream is reset without a reply, the request unread beyond
// what the stream's window let in, and the query never runs; once the room is
// back, the next request is served.
TEST_F(RequestExchange, ARequestWhoseReplyFindsNoRoomIsReset) {
  store->replyTimeout = ReplyDeadline;
  store->replyBudget = makeRc<ReplyBudget>();
  // Other replies to the address hold its share.
  auto held = waitFor(
      store->replyBudget->reserve("/ip4/127.0.0.1", ReplyBytesPerAddress, "/other/service"));
  const double before = timeouts(RavoStoreCodec, "room");
  const double queries = metricSample(storeQueries());
  const std::vector<std::string> in = {std::string(RavoStoreCodec), "in"};
  const double bytesIn = metricSample(serviceNetworkBytes(), in);
  auto conn = dial(RavoStoreCodec);
  // The largest request the service reads, far past the stream's window.
  StoreQueryRequest largest;
  // The id's length takes three bytes instead of one.
  largest.requestId.assign(MaxRpcRequestSize - encode(largest).buffer.size() - 3, 'x');
  ASSERT_EQ(encode(largest).buffer.size(), MaxRpcRequestSize - 1);
  auto writing = conn->writeLp(encode(largest).buffer);
  auto refused = conn->readLp(MaxRpcRequestSize);
  pollFor(baseOf(refused));
  EXPECT_TRUE(refused.failed());
  EXPECT_FALSE(writing.completed());
  EXPECT_EQ(metricSample(serviceNetworkBytes(), in), bytesIn);
  EXPECT_EQ(timeouts(RavoStoreCodec, "room"), before + 1);
  EXPECT_EQ(metricSample(storeQueries()), queries);
  waitFor(conn->close());
  held.release();
  auto next = dial(RavoStoreCodec);
  waitFor(next->writeLp(storeRequest()));
  auto answer = decodeStoreQueryResponse(waitFor(next->readLp(MaxRpcRequestSize)));
  ASSERT_TRUE(answer.isOk());
  EXPECT_EQ(answer.value().statusCode, 200u);
  EXPECT_EQ(metricSample(storeQueries()), queries + 1);
  waitFor(next->close());
}

// A reply built for an address that holds its share of the account in other
// rooms is dropped, its stream reset, and its room is kept for the reply's
// deadline after, so that the address has no other page built meanwhile;
// once the address holds less elsewhere, its query is answered.
TEST_F(RequestExchange, ABuiltReplyItsAddressHasNoShareLeftForIsDroppedAndItsRoomKept) {
  store->replyTimeout = seconds(5);
  store->replyBudget = makeRc<ReplyBudget>();
  store->replyBudget->sourceAccount = makeRc<SourceAccount>(SourceAccountLimits{1000, 8000});
  SourceAccount& account = *store->replyBudget->sourceAccount;
  const std::string source = "/ip4/127.0.0.1";
  Rc<SourceAccount::Share> elsewhere = account.shareOf(source);
  account.charge(*elsewhere, 995);
  auto conn = dial(RavoStoreCodec);
  waitFor(conn->writeLp(storeRequest()));
  auto refused = conn->readLp(MaxRpcRequestSize);
  pollFor(baseOf(refused));
  EXPECT_TRUE(refused.failed());
  EXPECT_EQ(store->replyBudget->heldBy(source), storePageRoom(DefaultRelayMessageSize));
  EXPECT_EQ(account.of(source), 995);
  EXPECT_TRUE(eventually([&] { return store->replyBudget->heldBy(source) == 0; }));
  account.charge(*elsewhere, -995);
  auto next = dial(RavoStoreCodec);
  waitFor(next->writeLp(storeRequest()));
  auto answer = decodeStoreQueryResponse(waitFor(next->readLp(MaxRpcRequestSize)));
  ASSERT_TRUE(answer.isOk());
  EXPECT_EQ(answer.value().statusCode, 200u);
  waitFor(next->close());
  EXPECT_TRUE(eventually([&] { return account.total() == 0; }));
}

// Hosts that bring fresh ids and, on each of their streams of a service
// whose replies are small, announce the largest request it reads and send
// all of it but its last byte, holding the stream until its deadline. The
// node takes those frames only within the room of the hosts' addresses: the
// rest stay with their senders beyond the streams' windows, where they cost
// the node nothing; an honest peer from another address is answered at once;
// and every stream ends by its request deadline, which is the room's too.
struct Unfinished {
  const char* id;
  std::string_view codec;
  size_t addresses;
  size_t freshIds;
};

class UnfinishedRequests : public RequestExchange,
                           public ::testing::WithParamInterface<Unfinished> {
 protected:
  void TearDown() override {
    hostiles.stop();
    RequestExchange::TearDown();
  }

  HostilePeers hostiles;
};

TEST_P(UnfinishedRequests, HoldNoMoreThanTheRoomOfTheirAddresses) {
  constexpr int64_t MiB = 1024 * 1024;
  const Unfinished& row = GetParam();
  const bool isFilter = row.codec == RavoFilterSubscribeCodec;
  Rc<RequestReplyService> service = isFilter ? Rc<RequestReplyService>(filter) : px;
  ReplyBudget& budget = *service->replyBudget;
  hostiles.node = sw;
  // The hosts' peers, connected before any stream starts its deadline; how
  // long their connections took is what this machine and build give the
  // loop's work.
  const Moment adding = now();
  std::vector<Rc<Switch>> flooders;
  for (size_t a = 0; a < row.addresses; ++a) {
    const std::string host = "127.0.0." + std::to_string(10 + a);
    for (size_t f = 0; f < row.freshIds; ++f)
      flooders.push_back(hostiles.add("fresh " + std::to_string(f) + " " + host, host));
  }
  const Duration added = now() - adding;
  // The streams' request deadline: far longer than the flood takes to be
  // taken in, which the test measures and checks before it reads its
  // figures; at least 8 s, and forty times what the connections took (the
  // flood took fifteen to twenty-five times as long as they did here).
  const Duration FloodDeadline = std::max(seconds(8), Duration::fromNanos(40 * added.nanos()));
  service->requestTimeout = FloodDeadline;
  // The honest peer, the fixture's, asks from 127.0.0.1 and is answered 200.
  const FilterSubscribeRequest subscribe{
      "honest", FilterSubscribeType::SUBSCRIBE, "/ravo/2/rs/1/0", {"/app/1/chat/proto"}};
  const Bytes honestRequest = isFilter ? encode(subscribe).buffer : encode(makeRequest(1));
  auto honestAnswered = [&] {
    auto conn = dial(row.codec);
    waitFor(conn->writeLp(honestRequest));
    Bytes answer = waitFor(conn->readLp(MaxRpcRequestSize));
    waitFor(conn->close());
    if (isFilter) {
      auto response = decodeFilterSubscribeResponse(answer);
      return response.isOk() && response.value().statusCode == 200;
    }
    auto rpc = decodeRpc(answer);
    return rpc.isOk() &&
           rpc.value().response.status.status_code == PeerExchangeResponseStatusCode::SUCCESS;
  };
  ASSERT_TRUE(honestAnswered());
  // The largest frame the service reads, all of it sent but its last byte:
  // the shared frame's own length and payload make the announced frame's
  // body.
  const int64_t largest = isFilter ? MaxFilterRequestSize : PeerExchangeMaxFrameSize;
  const Bytes announce = ScriptedPeer::lengthPrefix(static_cast<uint64_t>(largest));
  const Rc<LpFrame> body = LpFrame::withPayloadSize(static_cast<size_t>(largest - 4));
  ASSERT_EQ(static_cast<int64_t>(body->wire().size()), largest - 1);
  const double roomWaits = metricSample(serviceReplyRoomWaits(), row.codec);
  const double waitsRefused = metricSample(serviceReplyWaitsRefused(), row.codec);
  const int64_t rssBefore = residentBytes();
  const int64_t heapBefore = static_cast<int64_t>(heapInUse());
  std::vector<Future<void>> writes;
  // Every stream's deadline starts after this, as the service takes it.
  const Moment floodBegan = now();
  for (const auto& peer : flooders) hostiles.floodShared(*peer, row.codec, body, writes, announce);
  const Moment flooded = now();
  // Each stream has had its frame taken but for the last byte, or waits for
  // its room.
  auto sent = [&] {
    return static_cast<size_t>(
        std::count_if(writes.begin(), writes.end(), [](auto& w) { return w.finished(); }));
  };
  std::map<std::string, size_t> waitingMost;
  ASSERT_TRUE(eventually(
      [&] {
        for (size_t a = 0; a < row.addresses; ++a) {
          const std::string source = "/ip4/127.0.0." + std::to_string(10 + a);
          waitingMost[source] = std::max(waitingMost[source], budget.waitingFrom(source));
        }
        return sent() + budget.waiting() >= writes.size();
      },
      FloodDeadline))
      << sent() << " sent, " << budget.waiting() << " waiting of " << writes.size();
  // Time for the node to take more of the frames, if it would.
  waitFor(sleepAsync(milliseconds(200)));
  int64_t taken = static_cast<int64_t>(writes.size()) *
                  static_cast<int64_t>(announce.size() + body->wire().size());
  for (const auto& peer : hostiles.peers) taken -= queuedBytes(*peer).total;
  // A stream refused a place among the waiters was reset, and what it had
  // queued went with it, not into the node.
  for (const auto& w : writes)
    if (w.failed()) taken -= static_cast<int64_t>(announce.size() + body->wire().size());
  const int64_t held = budget.held();
  int64_t heldByAddress = 0;
  for (size_t a = 0; a < row.addresses; ++a)
    heldByAddress =
        std::max(heldByAddress, budget.heldBy("/ip4/127.0.0." + std::to_string(10 + a)));
  const int64_t rss = residentBytes();
  const int64_t heap = static_cast<int64_t>(heapInUse());
  const size_t waiting = budget.waiting();
  // No stream has reached its deadline yet, so the figures are of the whole
  // flood; a machine that took the flood in slower than that would show a
  // part of it.
  const Duration takenIn = now() - floodBegan;
  ASSERT_LT(takenIn, FloodDeadline) << "the flood took " << milliseconds(takenIn)
                                    << " ms to be taken in, past the streams' deadline";
  const Moment asked = now();
  EXPECT_TRUE(honestAnswered());
  const Duration answered = now() - asked;
  // Answered while every stream of the flood still held its room or waited
  // for it, not once one of them had reached its deadline and given some
  // back.
  EXPECT_EQ(budget.held(), held);
  EXPECT_EQ(budget.waiting(), waiting);
  EXPECT_LT(now() - floodBegan, FloodDeadline);
  std::cout << "[ figures  ] " << row.id << ": " << writes.size() << " streams; the node took "
            << taken / MiB << " MiB of their frames, held " << held / MiB
            << " MiB of room (at most " << heldByAddress / MiB << " MiB an address); heap +"
            << (heap - heapBefore) / MiB << " MiB, resident " << rssBefore / MiB << " -> "
            << rss / MiB << " MiB; taken in after " << milliseconds(takenIn)
            << " ms, the honest answer after " << milliseconds(answered)
            << " ms; the hosts connected in " << milliseconds(added) << " ms, deadline "
            << milliseconds(FloodDeadline) << " ms\n";
  const int64_t addresses = static_cast<int64_t>(row.addresses);
  EXPECT_LE(taken, addresses * ReplyBytesPerAddress +
                       static_cast<int64_t>(writes.size()) * YamuxDefaultWindow);
  EXPECT_LE(heldByAddress, ReplyBytesPerAddress);
  EXPECT_GE(held, taken - static_cast<int64_t>(writes.size()) * YamuxDefaultWindow);
  // Each address's share takes as many whole frames as it holds, and every
  // other stream was counted as it began to wait, or as it was refused a
  // place among the waiters of its address.
  const int64_t granted = addresses * (ReplyBytesPerAddress / largest);
  EXPECT_GE(metricSample(serviceReplyRoomWaits(), row.codec) - roomWaits +
                metricSample(serviceReplyWaitsRefused(), row.codec) - waitsRefused,
            static_cast<double>(static_cast<int64_t>(writes.size()) - granted));
  for (size_t a = 0; a < row.addresses; ++a)
    EXPECT_LE(waitingMost["/ip4/127.0.0." + std::to_string(10 + a)], ReplyWaitersPerAddress);
  // Every stream ends by its request deadline, and the room is all back:
  // well before a second deadline, which a stream whose deadline restarted
  // when it found room would wait for.
  EXPECT_TRUE(eventually([&] { return budget.held() == 0 && budget.waiting() == 0; },
                         FloodDeadline + FloodDeadline + FloodDeadline))
      << budget.held() << " bytes of room held, " << budget.waiting() << " waiting";
  EXPECT_LE(now() - flooded, FloodDeadline + Duration::fromNanos(FloodDeadline.nanos() / 2));
}

INSTANTIATE_TEST_SUITE_P(
    Services, UnfinishedRequests,
    ::testing::Values(Unfinished{"FilterFromOneAddress", RavoFilterSubscribeCodec, 1, 8},
                      Unfinished{"PeerExchangeFromFourAddresses", RavoPeerExchangeCodec, 4, 2}),
    [](const ::testing::TestParamInfo<Unfinished>& info) { return std::string(info.param.id); });

}  // namespace
}  // namespace ravo::testing
