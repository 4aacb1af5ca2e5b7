// Store queries of one hostile host over TCP, Noise and yamux: from
// 127.0.0.5, under many fresh keys, each writing its queries back to back,
// against a store whose query handler holds every query until the test lets
// it go, so that a query takes as long as the test wants and not as long as
// the machine does. The host's queries running and waiting stay within its
// address's share, the rest are answered 429 at once (while the held ones
// still run), an honest query from another address starts before the host's
// next waiting one, and the node's own query runs too.
// RAVO_QUERY_SHARE_KEYS (6) and RAVO_QUERY_SHARE_STREAMS (4 per key) set the
// flood's size.
#include <gtest/gtest.h>

#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "libp2p/multistream.h"
#include "libp2p/stream/draventstream.h"
#include "libp2p/upgrademngrs/muxedupgrade.h"
#include "libp2p/wire.h"
#include "ravo/node/api/store_api.h"
#include "ravo/node/node_fixture.h"
#include "ravo/ravo_store/protocol.h"
#include "ravo/ravo_store/query_turns.h"
#include "ravo/ravo_store/rpc_codec.h"
#include "ravo/ravo_store_legacy/protocol.h"
#include "ravo/ravo_store_legacy/rpc_codec.h"
#include "store_queries.h"

namespace ravo::testing {
namespace {

constexpr const char* HostileHost = "127.0.0.5";
constexpr const char* HonestHost = "127.0.0.6";
// Pages of small messages, so that the reply budget gives an address room
// for many queries at once and the turns are what holds them back.
constexpr int64_t MaxMessageSize = 1024;

// The queries the handler holds, in the order they reached it.
struct Held {
  std::vector<std::string> ids;
  std::vector<Future<void>> releases;
  int hostileRunning = 0;
  int mostHostileRunning = 0;
  // The most running at once of each group: an id up to its last blank.
  std::map<std::string, int> runningOf, mostRunningOf;

  Future<void> hold(std::string id) {
    const bool hostile = id.starts_with("hostile");
    const std::string group = id.substr(0, id.rfind(' '));
    auto release = Future<void>::init("held store query");
    ids.push_back(std::move(id));
    releases.push_back(release);
    if (hostile) mostHostileRunning = std::max(mostHostileRunning, ++hostileRunning);
    mostRunningOf[group] = std::max(mostRunningOf[group], ++runningOf[group]);
    co_await release;
    if (hostile) --hostileRunning;
    --runningOf[group];
  }
  size_t started(std::string_view prefix) const {
    size_t n = 0;
    for (const auto& id : ids) n += id.starts_with(prefix) ? 1 : 0;
    return n;
  }
  // Lets the query with `id` go.
  void release(std::string_view id) {
    for (size_t i = 0; i < ids.size(); ++i)
      if (ids[i] == id && !releases[i].finished()) releases[i].complete();
  }
  void releaseAll() {
    for (auto& r : releases)
      if (!r.finished()) r.complete();
  }
};

struct Service {
  const char* id;
  std::string_view codec;
};

// The status of a reply: its code, 429 for the legacy refusal, 200 for a page.
uint32_t statusOf(std::string_view codec, const Bytes& reply) {
  if (codec == RavoStoreCodec) {
    auto r = decodeStoreQueryResponse(reply);
    return r.isOk() ? r.value().statusCode : 0;
  }
  auto r = legacy_store::decodeHistoryRPC(reply);
  if (r.isErr() || !r.value().response.isOk()) return 0;
  const auto error = r.value().response.value().error;
  return error == legacy_store::HistoryResponseErrorRPC::NONE ? 200u
                                                              : static_cast<uint32_t>(error);
}

// The connection of `label`'s key from `host` to the node's first listening
// address, upgraded by our own stack with nothing mounted.
Future<Rc<Muxer>> connectFrom(std::string host, Rc<Switch> server, std::string label) {
  auto target = initTAddress(server->peerInfo->listenAddrs.at(0)).value();
  auto socket = co_await connect(target, DefaultStreamBufferSize, nullptr, initTAddress(host, 0));
  Rc<Connection> raw = DraventStream::init(socket, Direction::Out);
  auto upgrade =
      makeRc<MuxedUpgrade>(std::vector<MuxerProvider>{yamuxProvider()},
                           std::vector<Rc<Secure>>{testNoise(label)}, makeRc<MultistreamSelect>());
  co_return co_await upgrade->upgrade(raw, some(server->peerInfo->peerId));
}

// One query on a new stream of `muxer`: its reply.
Future<Bytes> ask(Rc<Muxer> muxer, std::string codec, Bytes query) {
  Rc<Connection> stream = co_await muxer->newStream();
  if (!co_await MultistreamSelect::select(stream, codec)) throw LPError(codec + " not agreed");
  co_await stream->writeLp(std::move(query));
  Bytes reply = co_await stream->readLp(MaxRpcRequestSize);
  co_await stream->close();
  co_return reply;
}

class QueryShare : public NodeTest, public ::testing::WithParamInterface<Service> {
 protected:
  void SetUp() override {
    server = &makeNode("store", "127.0.0.1");
    waitFor(start(server->node));
    const std::string_view codec = GetParam().codec;
    auto rng = testRng("store");
    // The default shares; a wait limit far past the test, whose queries wait
    // as long as it holds them.
    StoreQueryLimits limits;
    limits.waitLimit = seconds(120);
    turns = makeRc<StoreQueryTurns>(limits);
    Rc<RequestReplyService> service;
    if (codec == RavoStoreCodec) {
      auto s = RavoStore::init(
          server->node->peerManager, rng,
          [this](StoreQueryRequest r) -> Future<StoreQueryResult> {
            co_await held.hold(r.requestId);
            co_return ok(StoreQueryResponse{});
          },
          {}, MaxMessageSize);
      s->queryTurns = turns;
      own = [s]() -> Future<bool> {
        StoreQueryRequest r;
        r.requestId = "own";
        auto answered = co_await s->selfRequest(r);
        co_return answered.isOk();
      };
      service = s;
    } else {
      auto s = legacy_store::RavoStore::init(
          server->node->peerManager, rng,
          [this](legacy_store::HistoryQuery q) -> Future<legacy_store::HistoryResult> {
            co_await held.hold(q.requestId);
            co_return ok(legacy_store::HistoryResponse{});
          },
          {}, MaxMessageSize);
      s->queryTurns = turns;
      own = [s]() -> Future<bool> {
        legacy_store::HistoryQuery q;
        q.requestId = "own";
        auto answered = co_await s->selfRequest(q);
        co_return answered.isOk();
      };
      service = s;
    }
    waitFor(service->start());
    server->node->sw->mount(service, protocolMatcher(std::string(codec)));
  }

  void TearDown() override {
    held.releaseAll();
    for (auto& m : muxers) waitFor(m->close());
    NodeTest::TearDown();
  }

  Rc<Muxer> connect(const std::string& host, const std::string& label) {
    muxers.push_back(waitFor(connectFrom(host, server->node->sw, label)));
    return muxers.back();
  }

  TestNode* server = nullptr;
  Held held;
  Rc<StoreQueryTurns> turns;
  std::function<Future<bool>()> own;
  std::vector<Rc<Muxer>> muxers;
};

TEST_P(QueryShare, OneHostsQueriesStayWithinItsShareAndOthersAreAnsweredInTurn) {
  const std::string codec(GetParam().codec);
  const size_t keys = scale("RAVO_QUERY_SHARE_KEYS", 6);
  const size_t streams = scale("RAVO_QUERY_SHARE_STREAMS", 4);
  const StoreQueryLimits& limits = turns->limits();
  const std::string hostile = std::string("/ip4/") + HostileHost;
  std::vector<Future<Bytes>> replies;
  for (size_t k = 0; k < keys; ++k) {
    auto muxer = connect(HostileHost, "hostile key " + std::to_string(k));
    for (size_t s = 0; s < streams; ++s)
      replies.push_back(ask(muxer, codec, queryOf(codec, "hostile " + std::to_string(k) + "." +
                                                              std::to_string(s))));
  }
  const size_t asked = replies.size();
  auto answered = [&] {
    size_t n = 0;
    for (auto& r : replies) n += r.finished() ? 1 : 0;
    return n;
  };
  // Every query of the host has reached its place: held by the handler,
  // waiting its turn, or answered.
  const bool settled = eventually(
      [&] { return held.started("hostile") + turns->waitingFrom(hostile) + answered() == asked; },
      seconds(30));
  const size_t waiting = turns->waitingFrom(hostile);
  size_t tooMany = 0;
  for (auto& r : replies)
    if (r.completed() && statusOf(codec, r.value()) == 429) ++tooMany;
  std::cout << "[ figures  ] " << keys << " keys from one address, " << asked << " queries: "
            << held.mostHostileRunning << " running at most, " << waiting << " waiting, "
            << tooMany << " answered 429 while they ran" << std::endl;
  ASSERT_TRUE(settled) << held.started("hostile") << " running, " << waiting << " waiting, "
                       << answered() << " answered";
  EXPECT_LE(static_cast<size_t>(held.mostHostileRunning), limits.inFlightPerAddress);
  EXPECT_LE(waiting, limits.waitingPerAddress);
  // Refused at once: answered while the host's first queries are still held.
  EXPECT_EQ(tooMany, asked - held.started("hostile") - waiting);
  EXPECT_EQ(answered(), tooMany);

  // An honest peer from another address: its query starts before any of the
  // host's waiting ones, and is answered.
  const size_t hostileStarted = held.started("hostile");
  auto honest = ask(connect(HonestHost, "honest"), codec, queryOf(codec, "honest"));
  ASSERT_TRUE(eventually([&] { return held.started("honest") == 1; }, seconds(30)));
  EXPECT_EQ(held.started("hostile"), hostileStarted);
  // The node's own query runs too, whatever the peers hold.
  auto ownAnswer = own();
  ASSERT_TRUE(eventually([&] { return held.started("own") == 1; }, seconds(30)));
  held.release("own");
  EXPECT_TRUE(waitFor(ownAnswer));
  held.release("honest");
  EXPECT_EQ(statusOf(codec, waitFor(honest)), 200u);

  // Let the host's queries go: each ends before its address's next runs,
  // and every one that waited is answered.
  ASSERT_TRUE(eventually(
      [&] {
        held.releaseAll();
        return answered() == asked;
      },
      seconds(30)));
  size_t pages = 0;
  for (auto& r : replies) pages += r.completed() && statusOf(codec, r.value()) == 200 ? 1 : 0;
  EXPECT_EQ(pages, asked - tooMany);
  EXPECT_LE(static_cast<size_t>(held.mostHostileRunning), limits.inFlightPerAddress);
}

// Both store services as the node mounts them, on one set of turns: ten
// addresses each ask a query of each version at once, and the handler holds
// them. An address runs one query over both services, the node no more than
// its total over both (not one address's two, and the total of each), the
// rest wait their turn, and once let go every one is answered a page.
class BothStores : public NodeTest {
 protected:
  void SetUp() override {
    server = &makeNode("store", "127.0.0.1");
    RavoNode& node = *server->node;
    StoreQueryLimits limits;
    limits.waitLimit = seconds(120);
    node.storeQueryTurns = makeRc<StoreQueryTurns>(limits);
    node.factories.store = [this](Rc<PeerManager> pm, HmacDrbgRef rng, StoreQueryRequestHandler,
                                  Opt<RateLimitSetting> setting) -> Rc<RavoStorePort> {
      return RavoStore::init(
          std::move(pm), std::move(rng),
          [this](StoreQueryRequest r) -> Future<StoreQueryResult> {
            co_await held.hold(r.requestId);
            co_return ok(StoreQueryResponse{});
          },
          setting, MaxMessageSize);
    };
    node.factories.legacyStore = [this](Rc<PeerManager> pm, HmacDrbgRef rng,
                                        legacy_store::HistoryQueryHandler,
                                        Opt<RateLimitSetting> setting) -> Rc<RavoLegacyStorePort> {
      return legacy_store::RavoStore::init(
          std::move(pm), std::move(rng),
          [this](legacy_store::HistoryQuery q) -> Future<legacy_store::HistoryResult> {
            co_await held.hold(q.requestId);
            co_return ok(legacy_store::HistoryResponse{});
          },
          setting, MaxMessageSize);
    };
    ASSERT_TRUE(mountArchive(node, archiveDriver("store"), nullptr).isOk());
    ASSERT_TRUE(mountLegacyArchive(node, legacyDriver("store")).isOk());
    waitFor(mountStore(server->node, {}));
    waitFor(mountLegacyStore(server->node, {}));
    waitFor(start(server->node));
  }

  void TearDown() override {
    held.releaseAll();
    for (auto& m : muxers) waitFor(m->close());
    NodeTest::TearDown();
  }

  TestNode* server = nullptr;
  Held held;
  std::vector<Rc<Muxer>> muxers;
};

TEST_F(BothStores, AnAddressRunsOneQueryOverBothAndTheNodeOneTotal) {
  constexpr int Addresses = 10;
  const std::string_view codecs[] = {RavoStoreCodec, legacy_store::RavoLegacyStoreCodec};
  const StoreQueryTurns& turns = *server->node->storeQueryTurns;
  std::vector<Future<Bytes>> replies;
  std::vector<std::string_view> askedOf;
  for (int a = 0; a < Addresses; ++a) {
    const std::string host = "127.0.0." + std::to_string(30 + a);
    muxers.push_back(waitFor(connectFrom(host, server->node->sw, "key of " + host)));
    for (auto codec : codecs) {
      replies.push_back(ask(muxers.back(), std::string(codec),
                            queryOf(codec, "hostile " + host + " " + std::string(codec))));
      askedOf.push_back(codec);
    }
  }
  const size_t asked = replies.size();
  const bool settled =
      eventually([&] { return held.started("hostile") + turns.waiting() == asked; }, seconds(30));
  int mostOfAnAddress = 0;
  for (const auto& [address, most] : held.mostRunningOf)
    mostOfAnAddress = std::max(mostOfAnAddress, most);
  std::cout << "[ figures  ] " << Addresses
            << " addresses, a query of each store: " << held.mostHostileRunning
            << " running at most, " << mostOfAnAddress << " of one address, " << turns.waiting()
            << " waiting" << std::endl;
  ASSERT_TRUE(settled) << held.started("hostile") << " running, " << turns.waiting() << " waiting";
  EXPECT_EQ(held.mostHostileRunning, static_cast<int>(turns.limits().inFlight));
  EXPECT_EQ(mostOfAnAddress, static_cast<int>(turns.limits().inFlightPerAddress));

  ASSERT_TRUE(eventually(
      [&] {
        held.releaseAll();
        size_t finished = 0;
        for (auto& r : replies) finished += r.finished() ? 1 : 0;
        return finished == asked;
      },
      seconds(30)));
  for (size_t i = 0; i < asked; ++i)
    EXPECT_EQ(statusOf(askedOf[i], waitFor(replies[i])), 200u) << "query " << i;
  EXPECT_LE(held.mostHostileRunning, static_cast<int>(turns.limits().inFlight));
}

INSTANTIATE_TEST_SUITE_P(
    Services, QueryShare,
    ::testing::Values(Service{"Store", RavoStoreCodec},
                      Service{"LegacyStore", legacy_store::RavoLegacyStoreCodec}),
    [](const ::testing::TestParamInfo<Service>& info) { return std::string(info.param.id); });

}  // namespace
}  // namespace ravo::testing
