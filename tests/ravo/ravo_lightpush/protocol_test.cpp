/*
 * Runs the lightpush service and client against each other over real TCP nodes, then swaps one
 * side for a scripted peer to see how the other copes with bad input. The shared fixture starts
 * two nodes, mounts the service on one and builds the client on the other; a push travels from
 * client to service to a recording handler, whose answer comes back as a status. Outcomes are
 * compared as short texts, with metric series, captured log lines and publish observers checked
 * beside them. Each test calls setup before anything else, because the node pointers are null and
 * the service and client unset until then.
 */
#include "ravo/ravo_lightpush/protocol.h"

#include <gtest/gtest.h>

#include "ravo/ravo_core/message/digest.h"
#include "ravo/ravo_core/topics/content_topic.h"
#include "ravo/ravo_lightpush/client.h"
#include "ravo/ravo_lightpush/lightpush_fixture.h"
#include "ravo/ravo_lightpush/rpc_codec.h"

namespace ravo::testing {
namespace {

// A push handler that records the topics it gets and answers as told.
struct Handler {
  // One entry per call, pushed before the answer is chosen, so a push whose future fails is
  // recorded too.
  std::vector<std::string> topics;
  // Read at each call, so a test can change it between pushes without mounting the service again.
  PushResult answer = ok(uint32_t{0});
  bool failFuture = false;
  // The closure holds a pointer to this Handler, not a copy, so the Handler must outlive each
  // service that was given it.
  PushMessageHandler get() {
    return [this](RequestSource, PubsubTopic topic, RavoMessage) {
      topics.push_back(topic);
      if (!failFuture) return Future<PushResult>::completedWith(answer);
      auto f = Future<PushResult>::init("failing push");
      f.fail(std::make_exception_ptr(ValueError("push broke")));
      return f;
    };
  }
};

std::string describe(const PushResult& r) {
  if (r.isOk()) return "ok " + std::to_string(r.value());
  return std::to_string(r.error().code) + " " + r.error().desc.get("<none>");
}

// Gives each test a service node and a light node joined by a client. Since push goes through the
// real stream, a test sees the codec, the limiter and the handler together; tests of the service's
// own path call lp directly.
class LightpushService : public LightpushTest {
 protected:
  // Declared before lp, so it is destroyed after it: the service's push handler points into this
  // object.
  Handler handler;
  LightNode* service = nullptr;
  LightNode* light = nullptr;
  Rc<RavoLightPush> lp;
  Rc<RavoLightPushClient> client;

  // Each test mounts its service once.
  void setup(Opt<Sharding> sharding = none(), Opt<RateLimitSetting> limit = none()) {
    // The fixture owns each node through a unique_ptr, so these pointers stay valid when a test
    // adds a third node and the vector grows. They dangle once TearDown has cleared the nodes.
    service = &node("service", "127.0.0.2");
    light = &node("light", "127.0.0.3");
    // Both optional settings default to none: topics are then not derived and no request limit is
    // given. Tests that need either pass it through setup, as it is fixed at creation here.
    lp = RavoLightPush::create(service->pm, testRng("service lp"), handler.get(), sharding, limit,
                               DefaultMaxMessageSize);
    waitFor(lp->start());
    service->sw->mount(lp);
    // The client is built on the light node's peer manager but is not told of the service as a
    // peer, so publishToAny finds nobody until a test adds one.
    client = RavoLightPushClient::create(light->pm, testRng("light lp"));
  }
  // Blocks until the push has finished, so the counters and observers can be read right after it.
  // It suits pushes that end in a result; for one that may fail with an exception the tests use
  // outcomeOf.
  PushResult push(Opt<PubsubTopic> topic, RavoMessage msg) {
    return waitFor(client->publish(topic, std::move(msg), service->info()));
  }
};

TEST_F(LightpushService, RequestsGetTheirOutcome) {
  setup();
  auto observer = makeRc<RecordingObserver>();
  client->addPublishObserver(observer);
  LogCapture capture;
  setLogLevel(LogLevel::NOTICE);
  // Success carries the count, also 0; the observers are told.
  EXPECT_EQ(describe(push(ok(std::string("/ravo/2/rs/1/0")), lpMessage("a"))), "ok 0");
  // The observer is told of the push on the client's side, after the service's success has come
  // back, and gets the topic as it was passed to publish.
  ASSERT_EQ(observer->told.size(), 1u);
  EXPECT_EQ(observer->told[0].first, "/ravo/2/rs/1/0");
  handler.answer = ok(uint32_t{3});
  EXPECT_EQ(describe(push(ok(std::string("/t")), lpMessage("b"))), "ok 3");
  // publish stamps a zero timestamp.
  EXPECT_EQ(describe(push(ok(std::string("/t")), lpMessage("c", 0))), "ok 3");
  EXPECT_NE(observer->told.back().second.timestamp, 0);

  struct Row {
    Opt<PubsubTopic> topic;
    std::string outcome;
  } rows[] = {
      {ok(std::string("")), "400 topic must not be empty"},
      {ok(std::string(" \t")), "400 topic must not be empty"},
      {none(), "420 Pubsub topic must be specified when static sharding is enabled"},
  };
  // Three pushes have reached the handler by now, so this is 3 and must still be 3 after the
  // refused rows.
  const size_t pushed = handler.topics.size();
  const auto errors = [](const char* code) {
    return seriesValue("ravo_lightpush_v3_errors", {code});
  };
  // The series are looked up by name, not through this service, so other tests may have moved them
  // already. Each check therefore compares with a value read beforehand, not with a fixed total.
  const double e400 = errors("400"), e420 = errors("420"), e505 = errors("505");
  const double messages = seriesValue("ravo_lightpush_v3_messages", {"PushRequest"});
  const size_t refusals = linesWith(capture, "lightpush request handling error").size();
  for (const auto& row : rows) EXPECT_EQ(describe(push(row.topic, lpMessage("x"))), row.outcome);
  EXPECT_EQ(handler.topics.size(), pushed) << "a refused request reaches no handler";
  EXPECT_EQ(seriesValue("ravo_lightpush_v3_messages", {"PushRequest"}), messages);
  // Once per client address and status: the second 400 is counted, not logged.
  EXPECT_EQ(linesWith(capture, "lightpush request handling error").size(), refusals + 2);
  // Three successes were told, a, b and c; the three refused rows in between added nothing.
  EXPECT_EQ(observer->told.size(), 3u);
  handler.answer = lighpushErrorResult(505, "No peers for topic, skipping publish");
  EXPECT_EQ(describe(push(ok(std::string("/t")), lpMessage("d"))),
            "505 No peers for topic, skipping publish");
  // The message counter moves when a request is handed to the handler, whatever the handler
  // answers: the 505 counts here, while the refused rows above did not.
  EXPECT_EQ(seriesValue("ravo_lightpush_v3_messages", {"PushRequest"}), messages + 1);
  // Two rows had a blank topic, one with no characters and one with whitespace, hence 2 more. The
  // 505 below shows that an error answered by the handler is counted like one the service raises
  // itself.
  EXPECT_EQ(errors("400"), e400 + 2);
  EXPECT_EQ(errors("420"), e420 + 1);
  EXPECT_EQ(errors("505"), e505 + 1);
  // One client address: its first push handled at Notice, the rest at Debug.
  EXPECT_EQ(linesWith(capture, "handling lightpush request").size(), 1u);
  setLogLevel(LogLevel::NONE);
}

// With sharding set, an absent topic is no longer refused but worked out from the message's
// content topic. The 1 in Sharding{1, 8} shows up again in the derived topic's prefix.
TEST_F(LightpushService, AutomaticShardingDerivesTheTopic) {
  setup(ok(Sharding{1, 8}), none());
  LogCapture capture;
  setLogLevel(LogLevel::NOTICE);
  EXPECT_EQ(describe(push(none(), lpMessage("a", 5, "/toychat/2/huilong/proto"))), "ok 0");
  ASSERT_EQ(handler.topics.size(), 1u);
  EXPECT_TRUE(handler.topics[0].starts_with("/ravo/2/rs/1/"));
  // The Notice line shows the request's own absent topic and hashes the derived one.
  auto handling = linesWith(capture, "handling lightpush request");
  ASSERT_EQ(handling.size(), 1u);
  EXPECT_EQ(property(handling[0], "pubsubTopic"), "none()");
  // The hash is recomputed from an equal message built anew. That works because its timestamp is
  // 5: a zero one would have been stamped by publish and the two hashes would differ.
  EXPECT_EQ(property(handling[0], "msg_hash"),
            to0xHex(computeMessageHash(handler.topics[0],
                                       lpMessage("a", 5, "/toychat/2/huilong/proto"))));
  // An empty topic is not the same as an absent one: it is refused even though sharding could have
  // derived a topic.
  EXPECT_EQ(describe(push(ok(std::string("")), lpMessage("b", 5, "/toychat/2/huilong/proto"))),
            "400 topic must not be empty");
  // The tail of the expected text comes from the parser's own error, so the test follows the
  // parser's wording and checks just that the service passes it on.
  EXPECT_EQ(describe(push(none(), lpMessage("c", 5, "no-topic"))),
            "420 Invalid content-topic:" + toString(NsContentTopic::parse("no-topic").error()));
  EXPECT_TRUE(
      describe(push(none(), lpMessage("d", 5, "/toychat/2/huilong/proto"))).starts_with("ok"));
  // The extra leading segment fails at another point than the topic above: the answer is a 500
  // from deriving the shard, not the 420 for a content topic that does not parse.
  EXPECT_TRUE(describe(push(none(), lpMessage("e", 5, "/1/toychat/2/huilong/proto")))
                  .starts_with("500 Auto-sharding error: "));
  setLogLevel(LogLevel::NONE);
}

TEST_F(LightpushService, RateLimitedRequestGets429Unread) {
  // One request per 60 seconds: the first push uses up the allowance, and the second comes well
  // inside the same window.
  setup(none(), ok(RateLimitSetting{1, seconds(60)}));
  const double rejected =
      seriesValue("ravo_service_requests", {std::string(RavoLightPushCodec), "rejected"});
  EXPECT_EQ(describe(push(ok(std::string("/t")), lpMessage("a"))), "ok 0");
  // 429 with "N/A" is accepted, not an id mismatch.
  EXPECT_EQ(describe(push(ok(std::string("/t")), lpMessage("b"))),
            "429 Request rejected due to too many requests");
  EXPECT_EQ(seriesValue("ravo_service_requests", {std::string(RavoLightPushCodec), "rejected"}),
            rejected + 1);
  // The refused push was answered before the handler was called, so just the first one is
  // recorded.
  EXPECT_EQ(handler.topics.size(), 1u);
  // The node's own requests pass the limiter, however many.
  const double served =
      seriesValue("ravo_service_requests", {std::string(RavoLightPushCodec), "served"});
  // Five calls with the allowance already spent would be refused if they went through the limiter.
  // That the "served" count also stays put shows they bypass its accounting.
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(
        describe(waitFor(lp->handleSelfLightPushRequest(ok(std::string("/t")), lpMessage("self")))),
        "ok 0");
  EXPECT_EQ(seriesValue("ravo_service_requests", {std::string(RavoLightPushCodec), "served"}),
            served);
}

// The node's own requests skip the stream and the codec, so the handler's value or error comes
// back as it was given. A handler future that fails is turned into a 500 result and does not
// throw.
TEST_F(LightpushService, SelfServedRequests) {
  setup();
  handler.answer = ok(uint32_t{2});
  EXPECT_EQ(
      describe(waitFor(lp->handleSelfLightPushRequest(ok(std::string("/t")), lpMessage("a")))),
      "ok 2");
  handler.answer = lighpushErrorResult(420, "bad");
  EXPECT_EQ(
      describe(waitFor(lp->handleSelfLightPushRequest(ok(std::string("/t")), lpMessage("b")))),
      "420 bad");
  handler.failFuture = true;
  EXPECT_EQ(
      describe(waitFor(lp->handleSelfLightPushRequest(ok(std::string("/t")), lpMessage("c")))),
      "500 exception in handleSelfLightPushRequest: push broke");
}

TEST_F(LightpushService, FailedHandlerFutureGivesNoReply) {
  setup();
  // Unlike a self-served request, one that came over a stream gets no error reply when the
  // handler's future fails. The stream ends, and the 500 seen here is the client's own account of
  // reading nothing.
  handler.failFuture = true;
  LogCapture capture;
  setLogLevel(LogLevel::ERROR);
  auto r = describe(push(ok(std::string("/t")), lpMessage("a")));
  EXPECT_TRUE(r.starts_with("500 Failed to read response from peer: ")) << r;
  EXPECT_EQ(linesWith(capture, "lightpush failed handleRequest").size(), 1u);
  setLogLevel(LogLevel::NONE);
}

TEST_F(LightpushService, BadClientsGetTheirOutcome) {
  setup();
  const std::string proto(RavoLightPushCodec);
  // Encoded ahead so that the raw stream can send it as it is: the encoder lets the 65 bytes of
  // meta through, and the refusal expected below comes from the service's decoder.
  Bytes meta65 = encode(LightpushRequest{"m", ok(std::string("/t")),
                                         [] {
                                           auto m = lpMessage("a");
                                           m.meta = Bytes(65, 1);
                                           return m;
                                         }()})
                     .buffer;
  // The payload is one byte over DefaultMaxMessageSize, yet with its other fields it stays within
  // the extra 64 * 1024 the service allows when reading. It therefore reaches the handler, which
  // answers with success.
  Bytes bigMsg = [] {
    auto m = lpMessage("");
    m.payload = Bytes(DefaultMaxMessageSize + 1, 7);
    return encode(LightpushRequest{"big", ok(std::string("/t")), m}).buffer;
  }();
  // The reply is matched as a prefix of "<request id> <status> <description>". A request that does
  // not decode is answered with the id "N/A", while the big one gets its own id back.
  struct Row {
    std::string name;
    std::vector<RawStep> steps;
    std::string reply;  // "" for no reply
  } rows[] = {
      {"over the bound",
       {rawBytes(ScriptedPeer::lengthPrefix(DefaultMaxMessageSize + 64 * 1024 + 1)), halfClose()},
       ""},
      {"announced, then 10 bytes",
       {rawBytes(ScriptedPeer::lengthPrefix(1000)), rawBytes(Bytes(10, 1)), halfClose()},
       ""},
      {"half-close first", {halfClose()}, ""},
      {"garbage",
       {rawBytes(framed({0x0a, 0x05})), halfClose()},
       "N/A 400 decode_rpc_failure: (kind: DecodeFailure, error: "},
      {"meta of 65",
       {rawBytes(framed(meta65)), halfClose()},
       "N/A 400 decode_rpc_failure: (kind: InvalidLengthField, field: \"meta\")"},
      {"no message",
       {rawBytes(framed({0x0a, 0x01, 0x61})), halfClose()},
       "N/A 400 decode_rpc_failure: (kind: MissingRequiredField, field: \"message\")"},
      {"message over the relay's size", {rawBytes(framed(bigMsg)), halfClose()}, "big 200 "},
  };
  LogCapture capture;
  setLogLevel(LogLevel::ERROR);
  const double badRequests = seriesValue("ravo_lightpush_v3_errors", {"400"});
  for (const auto& row : rows) {
    auto conn = rawStream(*light, *service, proto);
    // Taken after the dial, so it is the connection that carries this stream. Finding the same one
    // after the bad exchange shows that the service did not drop the whole connection.
    auto muxer = light->sw->connManager->selectMuxer(service->id());
    Bytes back = waitFor(playSteps(conn, row.steps));
    // Only that stream ends: the connection stays.
    EXPECT_EQ(light->sw->connManager->selectMuxer(service->id()), muxer) << row.name;
    if (row.reply.empty()) {
      EXPECT_TRUE(back.empty()) << row.name;
      continue;
    }
    ASSERT_FALSE(back.empty()) << row.name;
    // playSteps returns the raw bytes of the reply, length prefix included, so the prefix is
    // stripped before decoding.
    auto decoded = decodeLightpushResponse(unframed(back));
    ASSERT_TRUE(decoded.isOk()) << row.name;
    auto text = decoded.value().requestId + " " + std::to_string(decoded.value().statusCode) + " " +
                decoded.value().statusDesc.get("");
    EXPECT_TRUE(text.starts_with(row.reply)) << row.name << ": " << text;
  }
  // Three reads failed, from one client address: one record in the window.
  EXPECT_EQ(linesWith(capture, "lightpush read stream failed").size(), 1u);
  // The three rows that expect a 400 reply account for the 3; the three whose read failed got no
  // reply and are not counted under this code.
  EXPECT_EQ(seriesValue("ravo_lightpush_v3_errors", {"400"}), badRequests + 3);
  EXPECT_TRUE(handler.topics.size() == 1 && handler.topics[0] == "/t") << "only the big one";
  setLogLevel(LogLevel::NONE);
  // The service goes on serving.
  EXPECT_EQ(describe(push(ok(std::string("/t")), lpMessage("after"))), "ok 0");
}

TEST_F(LightpushService, ClientAgainstBadServices) {
  setup();
  // No service peer known yet.
  EXPECT_EQ(describe(waitFor(client->publishToAny("/t", lpMessage("b")))),
            "505 no suitable remote peers");
  auto bad = makeRc<ScriptedPeer>(std::string(RavoLightPushCodec));
  auto& badNode = node("bad", "127.0.0.4");
  waitFor(bad->start());
  badNode.sw->mount(bad);
  auto observer = makeRc<RecordingObserver>();
  client->addPublishObserver(observer);
  // The reply itself is well formed and reports success; just its request id is not the one the
  // client sent, so the client must not take it for its answer.
  LightpushResponse foreign{"other", 200, none(), ok(uint32_t{1})};
  using End = ScriptedPeer::End;
  struct Row {
    std::string name;
    ScriptedPeer::Reply reply;
    std::string outcome;  // "throws " and the error's name when the operation fails
  } rows[] = {
      {"reply of 65537", announcingThen(65537, Bytes(100, 0)), "throws MaxSizeError"},
      // One of 65536 is read, and does not decode.
      {"reply of 65536", ScriptedPeer::sending({Bytes(65536, 0)}), "500 decode_rpc_failure"},
      {"garbage", ScriptedPeer::sending({{0x0a, 0x05}}), "500 decode_rpc_failure"},
      {"mismatched id", ScriptedPeer::sending({encode(foreign).buffer}),
       "500 response failure, requestId mismatch"},
      {"closes without reply", ScriptedPeer::ending(End::Close),
       "500 Failed to read response from peer: Stream Remotely Closed!"},
      {"reset", ScriptedPeer::ending(End::Reset), "throws LPStreamResetError"},
  };
  // Two rows move this series, the 65536 zero bytes and the garbage. The mismatched id also ends
  // in a 500 but decodes, so it is not counted here.
  const double decodeFailures = seriesValue("ravo_lightpush_v3_errors", {"decode_rpc_failure"});
  for (const auto& row : rows) {
    // One scripted peer serves each row in turn; the reply is set before the push opens its
    // stream.
    bad->reply = row.reply;
    // outcomeOf turns an exception into text, so rows that end in a result and rows that throw can
    // share one comparison.
    const std::string outcome =
        outcomeOf(client->publish(ok(std::string("/t")), lpMessage("a"), badNode.info()),
                  [](const auto& r) { return describe(r); });
    EXPECT_TRUE(outcome.starts_with(row.outcome)) << row.name << ": " << outcome;
  }
  EXPECT_TRUE(observer->told.empty());
  EXPECT_EQ(seriesValue("ravo_lightpush_v3_errors", {"decode_rpc_failure"}), decodeFailures + 2);
  // The connection given to publishWithConn is closed after a decode failure too.
  bad->reply = ScriptedPeer::sending({{0x0a, 0x05}});
  auto conn = rawStream(*light, badNode, std::string(RavoLightPushCodec));
  EXPECT_EQ(describe(waitFor(client->publishWithConn("/t", lpMessage("d"), conn, badNode.id()))),
            "500 decode_rpc_failure");
  EXPECT_TRUE(conn->isClosed);
  // A dial that fails counts and opens no stream.
  const double dialFailures = seriesValue("ravo_lightpush_v3_errors", {"dial_failure"});
  // A running total of streams opened, not of those still open, so a stream that was opened and
  // closed again during the failed dial would show up too.
  const uint64_t opened = connectionsOpened();
  auto gone = RemotePeerInfo::init(peerIdOf("gone"), {addr("/ip4/127.0.0.9/tcp/1")});
  EXPECT_EQ(describe(waitFor(client->publish(ok(std::string("/t")), lpMessage("c"), gone))),
            "505 dial_failure: " + toString(gone->peerId) + " is not accessible");
  EXPECT_EQ(seriesValue("ravo_lightpush_v3_errors", {"dial_failure"}), dialFailures + 1);
  EXPECT_EQ(connectionsOpened(), opened);
  EXPECT_TRUE(observer->told.empty());
}

TEST_F(LightpushService, AnAbsentTopicIsNotSent) {
  setup();
  auto echo = makeRc<ScriptedPeer>(std::string(RavoLightPushCodec));
  // The request id is copied from the frame received, or the client would refuse the reply as a
  // mismatch. The reply leaves out the count, which the client reports as 0.
  echo->respond = [](const std::vector<Bytes>& frames) {
    LightpushResponse reply{decodeLightpushRequest(frames[0]).value().requestId, 200, none(),
                            none()};
    return ScriptedPeer::sending({encode(reply).buffer});
  };
  auto& echoNode = node("echo", "127.0.0.4");
  waitFor(echo->start());
  echoNode.sw->mount(echo);
  auto observer = makeRc<RecordingObserver>();
  client->addPublishObserver(observer);
  EXPECT_EQ(describe(waitFor(client->publish(none(), lpMessage("a"), echoNode.info()))), "ok 0");
  ASSERT_EQ(echo->streams.size(), 1u);
  // The topic is looked up in the bytes that crossed the stream, to show that it was left out and
  // not sent as an empty string.
  EXPECT_TRUE(decodeLightpushRequest(echo->streams[0]->frames[0]).value().pubSubTopic.isErr());
  ASSERT_EQ(observer->told.size(), 1u);
  // Observers take a plain topic, so an absent one reaches them as an empty string.
  EXPECT_EQ(observer->told[0].first, "");
}

// Each form of push, reached through the node's port, tells the observers of
// a success once and of a failure never.
TEST_F(LightpushService, EachFormTellsTheObserversOfSuccessOnly) {
  setup();
  auto bad = makeRc<ScriptedPeer>(std::string(RavoLightPushCodec));
  bad->reply = ScriptedPeer::sending({{0x0a, 0x05}});
  auto& badNode = node("bad", "127.0.0.4");
  waitFor(bad->start());
  badNode.sw->mount(bad);
  Rc<RavoLightPushClientPort> port = client;
  auto observer = makeRc<RecordingObserver>();
  port->addPublishObserver(observer);
  const std::string codec(RavoLightPushCodec);
  struct Row {
    std::string form;
    LightNode* to;
    std::string outcome;
  };
  // Order matters for publishToAny: by its second row both peers have been added for the codec,
  // and the expected failure needs the one added last to be picked.
  const Row rows[] = {
      {"publish", service, "ok 0"},         {"publish", &badNode, "500 decode_rpc_failure"},
      {"publishToAny", service, "ok 0"},    {"publishToAny", &badNode, "500 decode_rpc_failure"},
      {"publishWithConn", service, "ok 0"}, {"publishWithConn", &badNode, "500 decode_rpc_failure"},
  };
  size_t told = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.form + " to " + toString(row.to->id()));
    const RavoMessage msg = lpMessage(row.form + row.outcome);
    Future<PushResult> pushing;
    if (row.form == "publish") {
      pushing = port->publish(ok(std::string("/t")), msg, row.to->info());
    } else if (row.form == "publishToAny") {
      light->pm->addServicePeer(row.to->info(), codec);
      pushing = port->publishToAny("/t", msg);
    } else {
      // A fresh stream for each row, since publishWithConn closes the one it is given.
      pushing = port->publishWithConn("/t", msg, rawStream(*light, *row.to, codec), row.to->id());
    }
    EXPECT_EQ(describe(waitFor(pushing)), row.outcome);
    if (row.outcome.starts_with("ok")) {
      // The expected count goes up with a success only, so the check after this block also catches
      // a failure that was told or a success told twice.
      ASSERT_EQ(observer->told.size(), ++told);
      EXPECT_EQ(observer->told.back().first, "/t");
      // The whole message can be compared because lpMessage gives it the timestamp 5; with zero,
      // publish would have stamped it and the told copy would differ.
      EXPECT_EQ(observer->told.back().second, msg);
    }
    EXPECT_EQ(observer->told.size(), told);
  }
}

TEST_F(LightpushService, StopEndsTheHandlersThatRun) {
  setup();
  // The lambda holds this vector by reference and fills it when a request arrives. The copy kept
  // here shares its state with the one the service waits on, which is how the cancellation can be
  // seen later.
  std::vector<Future<PushResult>> stalled;
  lp->pushHandler = [&stalled](RequestSource, PubsubTopic, RavoMessage) {
    stalled.push_back(Future<PushResult>::init("stalled push"));
    return stalled.back();
  };
  // Not waited for here: the handler's future is not completed by anyone, so the push can end only
  // through the stop below.
  auto pushing = client->publish(ok(std::string("/t")), lpMessage("a"), service->info());
  while (stalled.empty()) poll();
  // TearDown stops this switch again, so stop has to bear a second call.
  waitFor(service->sw->stop());
  while (!pushing.finished()) poll();
  // The service's wait was cancelled with its stream; the client saw the stream go.
  EXPECT_TRUE(stalled[0].cancelled());
  // The client may end with an exception or with an error result, depending on how it sees the
  // stream go; both are accepted, and just a success would be wrong.
  EXPECT_FALSE(pushing.completed() && pushing.value().isOk());
}

// Unlike publish, this form leaves a zero timestamp alone, so the observer is told of 0. The
// connection is closed after a success as well, so a caller cannot use it for a second push.
TEST_F(LightpushService, PublishWithConnKeepsTimestampAndClosesTheConnection) {
  setup();
  auto observer = makeRc<RecordingObserver>();
  client->addPublishObserver(observer);
  auto conn = rawStream(*light, *service, std::string(RavoLightPushCodec));
  EXPECT_EQ(
      describe(waitFor(client->publishWithConn("/t", lpMessage("a", 0), conn, service->id()))),
      "ok 0");
  ASSERT_EQ(observer->told.size(), 1u);
  EXPECT_EQ(observer->told[0].second.timestamp, 0);
  EXPECT_TRUE(conn->isClosed);
}

}  // namespace
}  // namespace ravo::testing
