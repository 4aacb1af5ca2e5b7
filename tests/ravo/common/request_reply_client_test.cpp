// The light clients' exchange deadline between two nodes of ours over TCP,
// Noise and yamux on 127.0.0.2 and .3: a scripted service that takes the
// stream and then stalls (silent after the request, half a reply, or no
// window for the request at all) holds neither the caller nor the stream past
// the client's reply limit, whichever client asks; the time-out is counted in
// the client's own failure counter, and the stream is gone from the muxer.
#include "ravo/common/request_reply_client.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "libp2p/muxers/yamux/yamux.h"
#include "ravo/common/scripted_peer.h"
#include "ravo/node/node_fixture.h"
#include "ravo/ravo_filter_v2/client.h"
#include "ravo/ravo_lightpush/client.h"
#include "ravo/ravo_lightpush_legacy/client.h"
#include "ravo/ravo_store/client.h"
#include "ravo/ravo_store_legacy/client.h"

namespace ravo::testing {
namespace {

constexpr Duration kLimit = milliseconds(300);

// More than a yamux stream's first window: a peer that reads nothing never
// lets all of it out.
const std::string kLarge(300 * 1024, 'c');

RavoMessage message(bool large) {
  RavoMessage m;
  m.payload = toBytes(large ? kLarge : std::string("hello"));
  m.contentTopic = "/test/1/a/proto";
  m.timestamp = 5;
  return m;
}

// The failure text of a call that ended, "" for a success.
template <class T, class E>
std::string textOf(const Result<T, E>& r, const std::function<std::string(const E&)>& text) {
  return r.isOk() ? std::string() : text(r.error());
}

class ReplyDeadlineTest : public NodeTest {
 public:
  TestNode* server = nullptr;
  TestNode* client = nullptr;

  void SetUp() override {
    server = &makeNode("stalling service", "127.0.0.2");
    client = &makeNode("light client", "127.0.0.3");
    waitFor(start(server->node));
    waitFor(start(client->node));
  }

  Rc<RemotePeerInfo> serverInfo() {
    return RemotePeerInfo::init(server->node->sw->peerInfo->peerId,
                                server->node->sw->peerInfo->listenAddrs);
  }

  // The client's streams to the service still in its muxer.
  size_t streamsToServer() {
    auto muxer = client->node->sw->connManager->selectMuxer(server->node->sw->peerInfo->peerId);
    auto* yamux = dynamic_cast<Yamux*>(muxer.get());
    return yamux ? yamux->channels.size() : 0;
  }
};

// One light client: its protocol, how it asks (with a large request or a
// small one) and what it says, and where it counts a time-out.
struct Client {
  const char* name;
  std::string codec;
  // Asks the service with the client's reply limit set to `limit`; the text
  // of the failure, "" for a success.
  std::function<Future<std::string>(ReplyDeadlineTest&, Duration limit, bool large)> ask;
  std::string readTimeout;   // the text at the deadline while the reply is read
  std::string writeTimeout;  // and while the request is still written
  std::string counter;
  std::string label;
};

Future<std::string> askStore(ReplyDeadlineTest& t, Rc<RemotePeerInfo> peer, Duration limit,
                             bool large) {
  auto c = RavoStoreClient::init(t.client->node->peerManager, testRng("store client"), 1024);
  c->replyTimeout = limit;
  StoreQueryRequest request;
  if (large) request.contentTopics = {kLarge};
  auto r = co_await c->query(std::move(request), peer);
  co_return textOf<StoreQueryResponse, StoreError>(r,
                                                   [](const StoreError& e) { return toString(e); });
}

Future<std::string> askLegacyStore(ReplyDeadlineTest& t, Rc<RemotePeerInfo> peer, Duration limit,
                                   bool large) {
  auto c = legacy_store::RavoStoreClient::init(t.client->node->peerManager,
                                               testRng("legacy store client"), 1024);
  c->replyTimeout = limit;
  legacy_store::HistoryQuery query;
  if (large) query.contentTopics = {kLarge};
  auto asked = c->query(std::move(query), peer);
  co_await awaitFinished(asked);
  // Its stream failures fail the future.
  if (asked.failed()) co_return errorMsg(asked.error());
  co_return textOf<legacy_store::HistoryResponse, legacy_store::HistoryError>(
      asked.value(), [](const legacy_store::HistoryError& e) { return toString(e); });
}

Future<std::string> askLightpush(ReplyDeadlineTest& t, Rc<RemotePeerInfo> peer, Duration limit,
                                 bool large) {
  auto c = RavoLightPushClient::create(t.client->node->peerManager, testRng("lightpush client"));
  c->replyTimeout = limit;
  auto r = co_await c->publish(ok(PubsubTopic("/ravo/2/rs/1/0")), message(large), peer);
  co_return textOf<uint32_t, ErrorStatus>(
      r, [](const ErrorStatus& e) { return std::to_string(e.code) + " " + e.desc.get(""); });
}

Future<std::string> askLegacyLightpush(ReplyDeadlineTest& t, Rc<RemotePeerInfo> peer,
                                       Duration limit, bool large) {
  auto c = RavoLegacyLightPushClient::create(t.client->node->peerManager,
                                             testRng("legacy lightpush client"));
  c->replyTimeout = limit;
  auto r = co_await c->publish(PubsubTopic("/ravo/2/rs/1/0"), message(large), peer);
  co_return textOf<std::string, std::string>(r, [](const std::string& e) { return e; });
}

Future<std::string> askFilter(ReplyDeadlineTest& t, Rc<RemotePeerInfo> peer, Duration limit,
                              bool large) {
  auto c = RavoFilterClient::create(t.client->node->peerManager, testRng("filter client"));
  c->replyTimeout = limit;
  // A ping unless the request must be large: a subscription with a topic too
  // long for the stream's window.
  std::vector<ContentTopic> topics;
  topics.push_back(kLarge);
  auto asking = large ? c->subscribe(peer, "/ravo/2/rs/1/0", std::move(topics)) : c->ping(peer);
  FilterSubscribeResult r = co_await asking;
  co_return textOf<void, FilterSubscribeError>(
      r, [](const FilterSubscribeError& e) { return toString(e); });
}

// How the scripted service stalls.
struct Stall {
  const char* name;
  ScriptedPeer::Reply reply;
  int framesToRead;
  bool large;  // the request is larger than the window
};

ScriptedPeer::Reply halfAReply() {
  auto r = ScriptedPeer::announcing(100);
  r.stall = true;
  return r;
}

TEST_F(ReplyDeadlineTest, AStallingServiceHoldsNoClientPastItsReplyLimit) {
  using Ask = Future<std::string> (*)(ReplyDeadlineTest&, Rc<RemotePeerInfo>, Duration, bool);
  auto asking = [](Ask f) {
    return [f](ReplyDeadlineTest& t, Duration limit, bool large) {
      return f(t, t.serverInfo(), limit, large);
    };
  };
  const Client clients[] = {
      {"store", std::string(RavoStoreCodec), asking(askStore), "BAD_RESPONSE: Timeout exceeded!",
       "BAD_REQUEST: Timeout exceeded!", "ravo_store_errors", "reply_timeout"},
      {"legacy store", std::string(legacy_store::RavoLegacyStoreCodec), asking(askLegacyStore),
       "Timeout exceeded!", "Timeout exceeded!", "ravo_legacy_store_errors",
       "reply_timeout_legacy"},
      {"lightpush", std::string(RavoLightPushCodec), asking(askLightpush),
       "500 Failed to read response from peer: Timeout exceeded!",
       "500 Failed to read response from peer: Timeout exceeded!", "ravo_lightpush_v3_errors",
       "reply_timeout"},
      {"legacy lightpush", std::string(RavoLegacyLightPushCodec), asking(askLegacyLightpush),
       "Exception reading: Timeout exceeded!", "Exception reading: Timeout exceeded!",
       "ravo_lightpush_errors", "reply_timeout"},
      {"filter", std::string(RavoFilterSubscribeCodec), asking(askFilter),
       "BAD_RESPONSE: exception in ravo_filter_v2 client readLp: Timeout exceeded!",
       "BAD_RESPONSE: exception in ravo_filter_v2 client writeLP: Timeout exceeded!",
       "ravo_filter_errors", "reply_timeout"},
  };
  const Stall stalls[] = {
      {"silent after the request", ScriptedPeer::stalling(), 1, false},
      {"half a reply", halfAReply(), 1, false},
      {"no window for the request", ScriptedPeer::stalling(), 0, true},
  };
  for (const Client& c : clients) {
    auto peer = makeRc<ScriptedPeer>(c.codec);
    waitFor(peer->start());
    server->node->sw->mount(peer, protocolMatcher(c.codec));
    for (const Stall& s : stalls) {
      SCOPED_TRACE(std::string(c.name) + ", " + s.name);
      peer->reply = s.reply;
      peer->framesToRead = s.framesToRead;
      const double counted = seriesValue(c.counter, {c.label});
      const size_t streams = peer->streams.size();
      const Moment start = now();
      auto asked = c.ask(*this, kLimit, s.large);
      ASSERT_TRUE(eventually([&] { return asked.finished(); }, seconds(10)))
          << "the client waits for the service past its limit";
      EXPECT_GE(now() - start, kLimit);
      ASSERT_TRUE(asked.completed()) << errorMsg(asked.error());
      EXPECT_EQ(asked.value(), s.large ? c.writeTimeout : c.readTimeout);
      EXPECT_EQ(seriesValue(c.counter, {c.label}), counted + 1);
      EXPECT_EQ(peer->streams.size(), streams + 1);
      // The stream was reset, not left for the service to end.
      EXPECT_TRUE(eventually([&] { return streamsToServer() == 0; }));
      peer->release();
      EXPECT_TRUE(eventually([&] { return peer->finished == static_cast<int>(streams + 1); }));
    }
  }
}

}  // namespace
}  // namespace ravo::testing
