// The filter client against our service and against a scripted service that
// plays each row's steps on the subscribe stream: the failure table with its
// counter labels, the observers, the push handlers, and the pushes it refuses.
#include "ravo/ravo_filter_v2/client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "filter_support.h"
#include "libp2p/muxers/yamux/yamux.h"
#include "ravo/common/scripted_peer.h"

namespace ravo {
namespace {

using namespace testing;

// Without `desc` the answer carries no description, and the client then puts "filter subscribe
// error" in its place, as the failure table expects.
Bytes response(std::string id, uint32_t code, std::optional<std::string> desc = std::nullopt) {
  return encode(FilterSubscribeResponse{std::move(id), code, std::move(desc)}).buffer;
}

// A response of exactly `size` bytes: field 99 pads it, which the decoder
// skips.
Bytes paddedResponse(const std::string& id, size_t size) {
  Bytes out = response(id, 200);
  // The 5 is the padding field's own header: two bytes of tag and three of length. `size` must be
  // at least the plain response plus these 5, or the unsigned subtraction wraps around.
  const size_t room = size - out.size() - 5;
  // The tag is 99 * 8 + 2 = 794, which as a varint is 9A 06. The length is spread over three bytes
  // of seven bits, with the continuation bit forced on the first two, so the header keeps its size
  // even for a small `room`.
  Bytes field = {0x9A, 0x06,  // field 99, length-delimited, then a 3-byte length
                 static_cast<uint8_t>(0x80 | (room & 0x7f)),
                 static_cast<uint8_t>(0x80 | ((room >> 7) & 0x7f)),
                 static_cast<uint8_t>(room >> 14)};
  out.insert(out.end(), field.begin(), field.end());
  // Adds exactly `room` bytes of filler, which brings the total to `size`.
  out.resize(size, 0x61);
  return out;
}

struct RecordingObserver : SubscriptionObserver {
  // Borrowed from the test, which has to set it before the observer is called and keep it alive as
  // long as the client may call. Observers that share one log also show the order in which they
  // were called.
  std::vector<std::string>* log;
  std::string name;
  void onSubscribe(const std::string& t, const std::vector<std::string>& c) override {
    log->push_back(name + " sub " + t + " " + joined(c));
  }
  void onUnsubscribe(const std::string& t, const std::vector<std::string>& c) override {
    log->push_back(name + " unsub " + t + " " + joined(c));
  }
  static std::string joined(const std::vector<std::string>& topics) {
    std::string out;
    for (const auto& c : topics) out += (out.empty() ? "" : ",") + c;
    return out;
  }
};

// A TCP listener on 127.0.0.1 that never speaks: a dial to it never
// completes its handshake.
struct SilentListener {
  int fd = -1;
  uint16_t port = 0;
  SilentListener() {
    // Non-blocking, so that accepted() can be polled: with no connection pending, accept returns
    // at once with a negative result instead of stopping the event loop.
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    // The port stays 0, so the system picks a free one; getsockname then reads back which it was.
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), len), 0);
    EXPECT_EQ(::listen(fd, 8), 0);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  // Takes a pending connection, if one came.
  bool accepted() {
    int c = ::accept(fd, nullptr, nullptr);
    if (c < 0) return false;
    // Kept open until the destructor runs. Closing it here would end the dial, which is meant to
    // hang.
    held.push_back(c);
    return true;
  }
  ~SilentListener() {
    for (int c : held) ::close(c);
    ::close(fd);
  }
  std::vector<int> held;
};

using Respond = std::function<ScriptedPeer::Reply(const std::vector<Bytes>& frames)>;

// Answers the request with the frame `answer` makes of it.
Respond answers(std::function<Bytes(const FilterSubscribeRequest&)> answer) {
  // Needs at least one frame to have been read: with framesToRead at 0, `frames.at(0)` would
  // throw. Such rows use always(), which ignores the frames.
  return [answer](const std::vector<Bytes>& frames) {
    return ScriptedPeer::sending({answer(decodeFilterSubscribeRequest(frames.at(0)).value())});
  };
}

Respond always(ScriptedPeer::Reply reply) {
  return [reply](const std::vector<Bytes>&) { return reply; };
}

class FilterClientTest : public FilterTest {
 protected:
  // The scripted service on its own node: it reads the request, then answers
  // as `peer->respond` says and ends the stream.
  FilterNode scripted;
  Rc<ScriptedPeer> peer;

  void startScripted() {
    scripted = node("scripted");
    peer = makeRc<ScriptedPeer>(std::string(RavoFilterSubscribeCodec));
    peer->maxFrame = MaxFilterRequestSize;
    waitFor(peer->start());
    scripted.sw->mount(peer);
    waitFor(scripted.sw->start());
  }
};

TEST_F(FilterClientTest, FailureTableAgainstAScriptedService) {
  startScripted();
  auto c = client("c");
  const std::string readLp = "exception in ravo_filter_v2 client readLp: ";
  const std::string writeLp = "exception in ravo_filter_v2 client writeLP: ";
  // Three topics of 100,000 bytes: more than a stream's window of 256,000.
  const std::vector<std::string> huge(3, std::string(100'000, 'h'));
  using End = ScriptedPeer::End;
  // One scripted answer and what the client must make of it. The status is looked at before the
  // request id: a wrong id spoils a 200, while a 429 under "N/A" or an empty id is still reported
  // as a 429.
  struct Row {
    const char* name;
    Respond respond;
    std::string result;   // the error's text, "" for success
    std::string counter;  // "" for none
    bool eof = true;      // the scripted side sees the client's end of stream
    std::vector<std::string> contentTopics = {"a"};
    // The service reads nothing and holds the stream, so a request larger
    // than the window stalls, until it resets the stream.
    bool stalls = false;
  };
  std::vector<Row> rows = {
      {"200", answers([](auto& r) { return response(r.requestId, 200, "OK"); }), "", ""},
      {"id mismatch on 200", answers([](auto&) { return response("other", 200); }),
       "BAD_RESPONSE: request_id_mismatch", "request_id_mismatch"},
      {"mismatch accepted on 429", answers([](auto&) { return response("N/A", 429, "slow"); }),
       "TOO_MANY_REQUESTS: slow", "error_response"},
      {"429 without a description", answers([](auto&) { return response("", 429); }),
       "TOO_MANY_REQUESTS: filter subscribe error", "error_response"},
      {"404 without a description", answers([](auto& r) { return response(r.requestId, 404); }),
       "NOT_FOUND: filter subscribe error", "error_response"},
      {"400 keeps the description",
       answers([](auto& r) { return response(r.requestId, 400, "bad"); }), "BAD_REQUEST: bad",
       "error_response"},
      {"503", answers([](auto& r) { return response(r.requestId, 503, "full"); }),
       "SERVICE_UNAVAILABLE: full", "error_response"},
      {"504 is no dial failure here",
       answers([](auto& r) { return response(r.requestId, 504, "x"); }), "UNKNOWN",
       "error_response"},
      {"another code", answers([](auto& r) { return response(r.requestId, 201, "x"); }), "UNKNOWN",
       "error_response"},
      {"undecodable", answers([](auto&) { return toBytes("\x0a\x05\x61"); }),
       "BAD_RESPONSE: decode_rpc_failure", "decode_rpc_failure"},
      {"65,536 bytes are read",
       answers([](auto& r) { return paddedResponse(r.requestId, 65'536); }), "", ""},
      {"65,537 bytes are not", answers([](auto& r) { return paddedResponse(r.requestId, 65'537); }),
       "BAD_RESPONSE: " + readLp + "Message exceeds maximum length", "cause"},
      {"no answer", always(ScriptedPeer::ending(End::Close)),
       "BAD_RESPONSE: " + readLp + "Stream Remotely Closed!", "cause"},
      {"reset after the request", always(ScriptedPeer::ending(End::Reset)),
       "BAD_RESPONSE: " + readLp + "Stream Reset!", "cause", false},
      {"reset during the write", always(ScriptedPeer::stalling(End::Reset)),
       "BAD_RESPONSE: " + writeLp + "Stream EOF!", "cause", false, huge, true},
  };
  for (const auto& row : rows) {
    peer->respond = row.respond;
    peer->framesToRead = row.stalls ? 0 : 1;
    // Rows marked "cause" are counted under the failure's own text, so their label is the expected
    // result without its leading kind. "BAD_RESPONSE: exception in ... Stream Reset!" is counted
    // as "exception in ... Stream Reset!".
    const std::string label = row.counter == "cause"
                                  ? row.result.substr(std::string("BAD_RESPONSE: ").size())
                                  : row.counter;
    // Several rows share a label such as "error_response", so only the growth during this row
    // tells anything.
    const double before = label.empty() ? 0 : filterError(label);
    const size_t streams = peer->streams.size();
    // Not awaited yet: a stalled request finishes only after the peer is released below, so
    // waiting here would hang.
    auto subscribing = c.client->subscribe(scripted.info(), "/t", row.contentTopics);
    if (row.stalls) {
      EXPECT_TRUE(eventually([&] { return peer->streams.size() == streams + 1; })) << row.name;
      // Gives the client time to fill the stream's window, so that the reset meets a write in
      // progress and the error comes from writeLP rather than readLp.
      waitFor(sleepAsync(milliseconds(300)));
      peer->release();
    }
    auto r = waitFor(subscribing);
    EXPECT_EQ(r.isOk() ? "" : toString(r.error()), row.result) << row.name;
    if (!label.empty()) {
      EXPECT_EQ(filterError(label), before + 1) << row.name;
    }
    // `finished` counts over all rows, as `streams` does. Waiting for it first matters, because
    // remoteEnded is settled only when the scripted side is done with the stream.
    EXPECT_TRUE(eventually([&] { return peer->finished == static_cast<int>(streams) + 1; }))
        << row.name;
    EXPECT_EQ(peer->streams.back()->remoteEnded, row.eof) << row.name;
  }
  // Every stream of the table was closed.
  EXPECT_TRUE(
      eventually([&] { return c.n.pm->getNumStreams(RavoFilterSubscribeCodec).second == 0; }));
}

TEST_F(FilterClientTest, OurServicesRateLimitReachesTheCallerAs429) {
  // One request in ten minutes: the first subscribe uses it up, so the second is refused however
  // slowly the test runs.
  startService(10, 10, RateLimitSetting{1, minutes(10)});
  auto c = client("c");
  ASSERT_TRUE(subscribe(c, "/t", {"a"}).isOk());
  const double before = filterError("error_response");
  auto r = subscribe(c, "/t", {"b"});
  ASSERT_TRUE(r.isErr());
  EXPECT_EQ(toString(r.error()), "TOO_MANY_REQUESTS: " + std::string(FilterRateLimitText));
  EXPECT_EQ(filterError("error_response"), before + 1);
}

TEST_F(FilterClientTest, DialFailures) {
  auto c = client("c");
  const double dialFailures = filterError("dial_failure");
  // The node itself: no stream is opened.
  auto self = waitFor(c.client->ping(c.n.info()));
  ASSERT_TRUE(self.isErr());
  EXPECT_EQ(toString(self.error()), "PEER_DIAL_FAILURE: " + toString(c.n.id()));
  EXPECT_EQ(filterError("dial_failure"), dialFailures + 1);
  // Both directions are zero, so the ping was turned down before any stream existed.
  EXPECT_EQ(c.n.pm->getNumStreams(RavoFilterSubscribeCodec),
            std::make_pair(int64_t{0}, int64_t{0}));

  // Cancelled while the dial hangs in its handshake: a result, never a
  // failure.
  SilentListener silent;
  auto nowhere = RemotePeerInfo::init(
      testPeerId("silent"),
      {MultiAddress::init("/ip4/127.0.0.1/tcp/" + std::to_string(silent.port)).value()});
  auto f = c.client->subscribe(nowhere, "/t", {"a"});
  // Once the connection is accepted, the dial is waiting in its handshake, so the cancellation
  // below strikes there and not before the dial began.
  ASSERT_TRUE(eventually([&] { return silent.accepted(); }));
  cancelSoon(baseOf(f));
  waitFor(settled(f));
  // Completed rather than cancelled: the caller gets an error value even though its own future was
  // cancelled.
  ASSERT_TRUE(f.completed());
  ASSERT_TRUE(f.value().isErr());
  const std::string text = toString(f.value().error());
  EXPECT_TRUE(text.starts_with("BAD_RESPONSE: failed to dialPeer: ")) << text;
  // The label is the failure's text, known only now, so there is no earlier value to compare with;
  // this must be its first count.
  EXPECT_EQ(filterError(text.substr(std::string("BAD_RESPONSE: ").size())), 1);
}

TEST_F(FilterClientTest, ObserversHearOnlyOfAcceptedChanges) {
  startService();
  auto c = client("c");
  std::vector<std::string> log;
  for (const char* name : {"first", "second"}) {
    auto o = makeRc<RecordingObserver>();
    o->log = &log;
    o->name = name;
    c.client->addSubscrObserver(o);
  }
  // The kind appears twice because the service's description already starts with it and the client
  // puts its own in front.
  EXPECT_EQ(toString(waitFor(c.client->ping(svc.info())).error()),
            "NOT_FOUND: NOT_FOUND: peer has no subscriptions");
  EXPECT_TRUE(waitFor(c.client->subscribe(svc.info(), "/t", {"a", "b"})).isOk());
  EXPECT_TRUE(waitFor(c.client->ping(svc.info())).isOk());
  EXPECT_EQ(toString(waitFor(c.client->subscribe(svc.info(), "/t", {})).error()),
            "BAD_REQUEST: BAD_REQUEST: pubsubTopic and contentTopics must be specified");
  EXPECT_TRUE(waitFor(c.client->unsubscribe(svc.info(), "/t", {"a"})).isOk());
  EXPECT_TRUE(waitFor(c.client->unsubscribeAll(svc.info())).isOk());
  // Nothing is left to unsubscribe from: refused.
  EXPECT_TRUE(waitFor(c.client->unsubscribe(svc.info(), "/t", {"b"})).isErr());
  // The pings, the refused subscribe and the refused unsubscribe leave no entry. Neither does
  // unsubscribeAll, although it succeeds. For each accepted change the observers are called in the
  // order they were added.
  EXPECT_EQ(log, (std::vector<std::string>{"first sub /t a,b", "second sub /t a,b",
                                           "first unsub /t a", "second unsub /t a"}));
  EXPECT_FALSE(c.client->admitsPushesFrom(svc.id()));
}

// An observer that registers another observer: the new one counts from the
// next call, and the walk in progress is not disturbed.
TEST_F(FilterClientTest, AnObserverRegisteredDuringTheWalkCountsFromTheNextCall) {
  startService();
  auto c = client("c");
  std::vector<std::string> log;
  struct Registering : RecordingObserver {
    // A plain pointer, because the client holds its observers; an owning one would make a cycle
    // that keeps both alive.
    RavoFilterClient* client;
    Rc<SubscriptionObserver> next;
    void onSubscribe(const std::string& t, const std::vector<std::string>& cts) override {
      RecordingObserver::onSubscribe(t, cts);
      // Emptying `next` before the call makes this happen once. The client is walking its
      // observers at this moment, so the call adds to the list in the middle of the walk.
      if (next) client->addSubscrObserver(std::exchange(next, nullptr));
    }
  };
  auto late = makeRc<RecordingObserver>();
  late->log = &log;
  late->name = "late";
  auto first = makeRc<Registering>();
  first->log = &log;
  first->name = "first";
  first->client = c.client.get();
  first->next = late;
  c.client->addSubscrObserver(first);
  ASSERT_TRUE(waitFor(c.client->subscribe(svc.info(), "/t", {"a"})).isOk());
  ASSERT_TRUE(waitFor(c.client->subscribe(svc.info(), "/t", {"b"})).isOk());
  // "late" is missing for topic a, during which it was added, and present for b.
  EXPECT_EQ(log, (std::vector<std::string>{"first sub /t a", "first sub /t b", "late sub /t b"}));
}

// ---- pushes ----

// A pusher of ours: it answers SUBSCRIBE with 200, so the client takes its
// pushes, and opens a push stream to the client on which the test writes
// frames.
class FilterPushTest : public FilterClientTest {
 protected:
  Client c;
  Rc<Connection> pushStream;
  // Read by SetUp when it creates the client, so a derived fixture has to change it in its
  // constructor; later is too late.
  bool recording = true;

  void SetUp() override {
    FilterClientTest::SetUp();
    startScripted();
    // Has to be in place before the subscribe below. That subscribe in turn has to succeed before
    // any push, since the client drops pushes from peers it holds no subscription with.
    peer->respond = answers([](auto& r) { return response(r.requestId, 200, "OK"); });
    c = client("c", recording);
    ASSERT_TRUE(waitFor(c.client->subscribe(scripted.info(), "/ps", {"/app/1/t/proto"})).isOk());
    pushStream = openPushStream();
  }
  Rc<Connection> openPushStream() {
    return waitFor(
        scripted.sw->dial(c.n.id(), c.n.sw->peerInfo->addrs, std::string(RavoFilterPushCodec)));
  }
  void push(const Bytes& frame) { waitFor(pushStream->writeLp(frame)); }
  void push(std::string_view payload) {
    push(encode(MessagePush{filterMessage(payload), "/ps"}).buffer);
  }
  // The client ended its handling: it closed its side and reads no more.
  bool clientEnded() {
    // The client sends nothing on a push stream, so this read can end only by failing, when the
    // stream is closed. Waiting through settled() keeps that failure from being thrown into the
    // test.
    auto r = pushStream->readLp(16);
    waitFor(settled(r));
    return r.failed();
  }
  // The checks for null matter when an assertion in SetUp stopped it halfway. After `stop`, no
  // handler may still be running, whatever the test left behind.
  void TearDown() override {
    if (pushStream) waitFor(pushStream->close());
    if (c.client) {
      waitFor(c.client->stop());
      EXPECT_EQ(c.client->runningHandlers(), 0u);
    }
    FilterClientTest::TearDown();
  }
};

TEST_F(FilterPushTest, HandlersInOrderForEachPush) {
  std::vector<std::string> order;
  // Registered after the fixture's own recording handler, hence "second". The wait below is for
  // this handler only, so the immediate check of `got` also shows that the first one was not
  // behind.
  c.client->registerPushHandler([&order](PubsubTopic t, RavoMessage m) {
    order.push_back("second " + t + " " + fromBytes(m.payload));
    return Future<void>::completedVoid();
  });
  for (auto p : {"one", "two", "three"}) push(p);
  ASSERT_TRUE(eventually([&] { return order.size() == 3; }));
  ASSERT_EQ(c.got->size(), 3u);
  EXPECT_EQ(fromBytes((*c.got)[2].ravoMessage.payload), "three");
  EXPECT_EQ(order,
            (std::vector<std::string>{"second /ps one", "second /ps two", "second /ps three"}));
}

TEST_F(FilterPushTest, AnUndecodablePushEndsTheStream) {
  LogCapture capture;
  setLogLevel(LogLevel::ERROR);
  const double before = filterError("decode_rpc_failure");
  push("one");
  // Field 1 announces three bytes and has them, but each 0xFF says that more of the number
  // follows, so the inner message breaks off.
  push(toBytes("\x0a\x03\xff\xff\xff"));
  push("three");
  EXPECT_TRUE(clientEnded());
  // Only "one" arrived: the valid push written after the bad one is lost with the stream.
  EXPECT_EQ(c.got->size(), 1u);
  EXPECT_EQ(filterError("decode_rpc_failure"), before + 1);
  EXPECT_EQ(records(capture, "Failed to decode message push").size(), 1u);
}

// Pushes the client must not hand on: each ends the stream with its record,
// and no handler is called.
TEST_F(FilterPushTest, BadPushesReachNoHandler) {
  LogCapture capture;
  setLogLevel(LogLevel::ERROR);
  RavoMessage meta = filterMessage("m");
  meta.meta = Bytes(65, 0x01);
  struct Row {
    const char* name;
    Bytes frame;
    const char* record;
  };
  std::vector<Row> rows = {
      {"a frame of 1,601,537 bytes", Bytes(MaxFilterPushSize + 1, 0), "error while reading conn"},
      {"65 bytes of meta", encode(MessagePush{meta, "/ps"}).buffer,
       "Failed to decode message push"},
      {"no pubsub topic", toBytes("\x0a\x00"), "Failed to decode message push"},
  };
  for (const auto& row : rows) {
    // Each row then counts only its own records.
    capture.clear();
    // Not awaited: the client stops reading, so an oversized frame never
    // leaves the window.
    auto written = pushStream->writeLp(row.frame);
    EXPECT_TRUE(clientEnded()) << row.name;
    EXPECT_EQ(records(capture, row.record).size(), 1u) << row.name;
    // The oversized write may still be waiting for window space, where an orderly close could wait
    // along with it. The reset makes it fail, and its outcome is collected before the next row
    // takes a new stream.
    waitFor(dynamic_cast<YamuxChannel&>(*pushStream).reset(true));
    waitFor(settled(written));
    pushStream = openPushStream();
  }
  EXPECT_TRUE(c.got->empty());
}

TEST_F(FilterPushTest, ASlowOrFailingHandlerHoldsUpNothing) {
  LogCapture capture;
  setLogLevel(LogLevel::ERROR);
  // Never completed by the test. Both pushes get this same future, so two handler runs stay open
  // until `stop`.
  auto never = std::make_shared<Future<void>>(Future<void>::init("never"));
  c.client->registerPushHandler([never](PubsubTopic, RavoMessage) { return *never; });
  c.client->registerPushHandler(
      [](PubsubTopic, RavoMessage) -> Future<void> { throw ValueError("handler broke"); });
  std::vector<std::string> last;
  // Registered after the hanging and the throwing handler, so each push that arrives here has
  // passed both.
  c.client->registerPushHandler([&last](PubsubTopic, RavoMessage m) {
    last.push_back(fromBytes(m.payload));
    return Future<void>::completedVoid();
  });
  for (auto p : {"one", "two"}) push(p);
  ASSERT_TRUE(eventually([&] { return last.size() == 2; }));
  EXPECT_EQ(c.got->size(), 2u);
  EXPECT_EQ(records(capture, "filter push handler failed").size(), 2u);
  // The slow ones still run; `stop` cancels them, and each is logged.
  EXPECT_EQ(c.client->runningHandlers(), 2u);
  // TearDown calls `stop` once more, so it has to bear a second call.
  waitFor(c.client->stop());
  EXPECT_EQ(c.client->runningHandlers(), 0u);
  // Two from the handler that throws, one for each push, and two more from the cancelled runs.
  EXPECT_EQ(records(capture, "filter push handler failed").size(), 4u);
}

TEST_F(FilterPushTest, PushesFromAPeerNeverSubscribedAtAreNotRead) {
  LogCapture capture;
  setLogLevel(LogLevel::DEBUG);
  auto stranger = node("stranger");
  waitFor(stranger.sw->start());
  auto stream = waitFor(
      stranger.sw->dial(c.n.id(), c.n.sw->peerInfo->addrs, std::string(RavoFilterPushCodec)));
  waitFor(stream->writeLp(encode(MessagePush{filterMessage("x"), "/ps"}).buffer));
  auto closed = stream->readLp(16);
  waitFor(settled(closed));
  EXPECT_TRUE(closed.failed());
  EXPECT_EQ(records(capture, "push from peer without subscription").size(), 1u);
  // The frame was written but never reported as received: the peer is checked before anything is
  // read from its stream.
  EXPECT_TRUE(records(capture, "Received message push").empty());
  EXPECT_TRUE(c.got->empty());
  waitFor(stream->close());
  // After UNSUBSCRIBE_ALL the pusher is a stranger too.
  ASSERT_TRUE(waitFor(c.client->unsubscribeAll(scripted.info())).isOk());
  // The old stream was opened while the subscription stood. A new one is needed to show that the
  // check is made again when a stream opens.
  waitFor(pushStream->close());
  pushStream = openPushStream();
  push("late");
  EXPECT_TRUE(clientEnded());
  // The stranger's record and the former service's, both in the same capture.
  EXPECT_EQ(records(capture, "push from peer without subscription").size(), 2u);
  EXPECT_TRUE(c.got->empty());
}

class FilterPushWithoutHandlersTest : public FilterPushTest {
 protected:
  // The constructor runs before SetUp, which is where the flag is used.
  FilterPushWithoutHandlersTest() { recording = false; }
};

TEST_F(FilterPushWithoutHandlersTest, PushesAreReadAndDropped) {
  LogCapture capture;
  setLogLevel(LogLevel::DEBUG);
  for (auto p : {"one", "two", "three"}) push(p);
  // With no handler to hand the pushes to, the DEBUG record is what shows that each was read, and
  // that the stream survived all three.
  ASSERT_TRUE(eventually([&] { return records(capture, "Received message push").size() == 3; }));
  EXPECT_EQ(c.client->runningHandlers(), 0u);
}

}  // namespace
}  // namespace ravo
