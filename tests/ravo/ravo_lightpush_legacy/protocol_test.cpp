#include "ravo/ravo_lightpush_legacy/protocol.h"

#include <gtest/gtest.h>

#include "ravo/ravo_core/message/digest.h"
#include "ravo/ravo_lightpush/lightpush_fixture.h"
#include "ravo/ravo_lightpush/rpc_codec.h"
#include "ravo/ravo_lightpush_legacy/client.h"
#include "ravo/ravo_lightpush_legacy/rpc_codec.h"

namespace ravo::testing {
namespace {

struct LegacyHandler {
  int calls = 0;
  LegacyPushResult answer = ok(std::string());
  bool failFuture = false;
  LegacyPushMessageHandler get() {
    return [this](RequestSource, PubsubTopic, RavoMessage) {
      ++calls;
      if (!failFuture) return Future<LegacyPushResult>::completedWith(answer);
      auto f = Future<LegacyPushResult>::init("failing push");
      f.fail(std::make_exception_ptr(ValueError("push broke")));
      return f;
    };
  }
};

std::string describe(const LegacyPushResult& r) {
  return r.isOk() ? "ok " + r.value() : "err " + r.error();
}

class LegacyLightpushService : public LightpushTest {
 protected:
  LegacyHandler handler;
  LightNode* service = nullptr;
  LightNode* light = nullptr;
  Rc<RavoLegacyLightPush> lp;
  Rc<RavoLegacyLightPushClient> client;

  void setup(Opt<RateLimitSetting> limit = none()) {
    service = &node("service", "127.0.0.5");
    light = &node("light", "127.0.0.6");
    lp = RavoLegacyLightPush::create(service->pm, testRng("service legacy"), handler.get(), limit,
                                     DefaultMaxMessageSize);
    waitFor(lp->start());
    service->sw->mount(lp);
    client = RavoLegacyLightPushClient::create(light->pm, testRng("light legacy"));
  }
  LegacyPushResult push(RavoMessage msg) {
    return waitFor(client->publish("/t", std::move(msg), service->info()));
  }
};

TEST_F(LegacyLightpushService, RequestsGetTheirOutcome) {
  setup();
  auto observer = makeRc<RecordingObserver>();
  client->addPublishObserver(observer);
  const double messages = seriesValue("ravo_lightpush_messages", {"PushRequest"});
  // The hash text of the stamped message.
  auto r = push(lpMessage("a", 0));
  ASSERT_TRUE(r.isOk());
  ASSERT_EQ(observer->told.size(), 1u);
  EXPECT_EQ(r.value(), to0xHex(computeMessageHash("/t", observer->told[0].second)));
  EXPECT_NE(observer->told[0].second.timestamp, 0);
  EXPECT_EQ(seriesValue("ravo_lightpush_messages", {"PushRequest"}), messages + 1);
  handler.answer = err(std::string("E failed"));
  const double errors = seriesValue("ravo_lightpush_errors", {"E failed"});
  EXPECT_EQ(describe(push(lpMessage("b"))), "err E failed");
  EXPECT_EQ(seriesValue("ravo_lightpush_errors", {"E failed"}), errors + 1);
  // A handler future that fails: the empty PushRPC.
  handler.failFuture = true;
  const double empty = seriesValue("ravo_lightpush_errors", {"empty_response_body_failure"});
  EXPECT_EQ(describe(push(lpMessage("c"))), "err empty_response_body_failure");
  EXPECT_EQ(seriesValue("ravo_lightpush_errors", {"empty_response_body_failure"}), empty + 1);
  EXPECT_EQ(observer->told.size(), 1u);
}

TEST_F(LegacyLightpushService, NilHandlerAndRateLimit) {
  handler.answer = err(std::string("no ravo relay found"));
  setup(ok(RateLimitSetting{1, seconds(60)}));
  EXPECT_EQ(describe(push(lpMessage("a"))), "err no ravo relay found");
  // TOO_MANY_REQUESTS, without a count.
  const double limited = seriesValue("ravo_lightpush_errors", {"TOO_MANY_REQUESTS"});
  EXPECT_EQ(describe(push(lpMessage("b"))), "err TOO_MANY_REQUESTS");
  EXPECT_EQ(seriesValue("ravo_lightpush_errors", {"TOO_MANY_REQUESTS"}), limited);
  // The exact 28-byte reply on the wire.
  auto conn = rawStream(*light, *service, std::string(RavoLegacyLightPushCodec));
  Bytes back = waitFor(playSteps(conn, {halfClose()}));
  EXPECT_EQ(toHex(unframed(back)), "0a034e2f411a1508001211544f4f5f4d414e595f5245515545535453");
}

TEST_F(LegacyLightpushService, SelfServedRequests) {
  setup(ok(RateLimitSetting{1, seconds(60)}));
  LogCapture capture;
  setLogLevel(LogLevel::NOTICE);
  const auto requests = [](const char* state) {
    return seriesValue("ravo_service_requests", {std::string(RavoLegacyLightPushCodec), state});
  };
  const double served = requests("served"), rejected = requests("rejected");
  for (int i = 0; i < 3; ++i) {
    auto r = waitFor(lp->handleSelfLightPushRequest("/t", lpMessage("a", 0)));
    ASSERT_TRUE(r.isOk()) << r.error();
    // The message goes unchanged: the hash is over timestamp 0.
    EXPECT_EQ(r.value(), to0xHex(computeMessageHash("/t", lpMessage("a", 0))));
  }
  auto notices = linesWith(capture, "publishing message with self hosted lightpush");
  ASSERT_EQ(notices.size(), 3u);
  EXPECT_EQ(property(notices[0], "msg_hash"), to0xHex(computeMessageHash("/t", lpMessage("a", 0))));
  EXPECT_EQ(property(notices[0], "self_peer_id"), toString(service->id()));
  // Past the limiter, and not counted as service requests.
  EXPECT_EQ(requests("served"), served);
  EXPECT_EQ(requests("rejected"), rejected);
  handler.answer = err(std::string("E"));
  EXPECT_EQ(describe(waitFor(lp->handleSelfLightPushRequest("/t", lpMessage("b")))), "err E");
  EXPECT_EQ(linesWith(capture, "publishing message with self hosted lightpush").size(), 3u);
  handler.failFuture = true;
  EXPECT_EQ(describe(waitFor(lp->handleSelfLightPushRequest("/t", lpMessage("c")))),
            "err exception in handleSelfLightPushRequest: push broke");
  setLogLevel(LogLevel::NONE);
}

TEST_F(LegacyLightpushService, BadClientsGetTheirOutcome) {
  setup();
  const std::string proto(RavoLegacyLightPushCodec);
  Bytes meta65 = [] {
    auto m = lpMessage("a");
    m.meta = Bytes(65, 1);
    return encode(PushRPC{"m", ok(PushRequest{"/t", m}), none()}).buffer;
  }();
  struct Row {
    std::string name;
    std::vector<RawStep> steps;
    std::string reply;  // "" for no reply
  } rows[] = {
      {"over the bound",
       {rawBytes(ScriptedPeer::lengthPrefix(DefaultMaxMessageSize + 64 * 1024 + 1)), halfClose()},
       ""},
      {"half-close first", {halfClose()}, ""},
      {"garbage",
       {rawBytes(framed({0x0a, 0x05})), halfClose()},
       "|decode_rpc_failure: (kind: DecodeFailure, error: "},
      {"no field 1",
       {rawBytes(framed({0x12, 0x00})), halfClose()},
       "|decode_rpc_failure: (kind: MissingRequiredField, field: \"request_id\")"},
      {"meta of 65",
       {rawBytes(framed(meta65)), halfClose()},
       "|decode_rpc_failure: (kind: InvalidLengthField, field: \"meta\")"},
      {"no request",
       {rawBytes(framed({0x0a, 0x01, 0x61})), halfClose()},
       "|empty_request_body_failure"},
  };
  LogCapture capture;
  setLogLevel(LogLevel::ERROR);
  const double noId =
      seriesValue("ravo_lightpush_errors",
                  {"decode_rpc_failure: (kind: MissingRequiredField, field: \"request_id\")"});
  for (const auto& row : rows) {
    auto conn = rawStream(*light, *service, proto);
    Bytes back = waitFor(playSteps(conn, row.steps));
    if (row.reply.empty()) {
      EXPECT_TRUE(back.empty()) << row.name;
      continue;
    }
    auto decoded = decodePushRPC(unframed(back));
    ASSERT_TRUE(decoded.isOk()) << row.name;
    ASSERT_TRUE(decoded.value().response.isOk()) << row.name;
    auto text = decoded.value().requestId + "|" + decoded.value().response.value().info.get("");
    EXPECT_TRUE(text.starts_with(row.reply)) << row.name << ": " << text;
  }
  // Two reads failed, from one client address: one record in the window.
  EXPECT_EQ(linesWith(capture, "lightpush legacy read stream failed").size(), 1u);
  // The failure's whole text is its label.
  EXPECT_EQ(
      seriesValue("ravo_lightpush_errors",
                  {"decode_rpc_failure: (kind: MissingRequiredField, field: \"request_id\")"}),
      noId + 1);
  setLogLevel(LogLevel::NONE);
  EXPECT_EQ(handler.calls, 0);
}

TEST_F(LegacyLightpushService, ClientAgainstBadServices) {
  setup();
  auto bad = makeRc<ScriptedPeer>(std::string(RavoLegacyLightPushCodec));
  auto& badNode = node("bad", "127.0.0.7");
  waitFor(bad->start());
  badNode.sw->mount(bad);
  PushRPC foreign{"other", none(), ok(PushResponse{true, ok(std::string("OK"))})};
  using End = ScriptedPeer::End;
  struct Row {
    std::string name;
    ScriptedPeer::Reply reply;
    std::string outcome;  // "throws" when the operation fails
  } rows[] = {
      {"reply of 65537", announcingThen(65537, Bytes(100, 0)), "throws MaxSizeError"},
      {"reply of 65536", ScriptedPeer::sending({Bytes(65536, 0)}), "err decode_rpc_failure"},
      {"garbage", ScriptedPeer::sending({{0x0a, 0x05}}), "err decode_rpc_failure"},
      {"mismatched id accepted", ScriptedPeer::sending({encode(foreign).buffer}), "ok 0x"},
      {"no reason", ScriptedPeer::sending({{0x0a, 0x00, 0x1a, 0x02, 0x08, 0x00}}),
       "err unknown failure"},
      {"closes without reply", ScriptedPeer::ending(End::Close),
       "err Exception reading: Stream Remotely Closed!"},
      {"reset", ScriptedPeer::ending(End::Reset), "throws LPStreamResetError"},
  };
  const double decodeFailures = seriesValue("ravo_lightpush_errors", {"decode_rpc_failure"});
  for (const auto& row : rows) {
    bad->reply = row.reply;
    const std::string outcome = outcomeOf(client->publish("/t", lpMessage("a"), badNode.info()),
                                          [](const auto& r) { return describe(r); });
    EXPECT_TRUE(outcome.starts_with(row.outcome)) << row.name << ": " << outcome;
  }
  EXPECT_EQ(seriesValue("ravo_lightpush_errors", {"decode_rpc_failure"}), decodeFailures + 2);
  const double dialFailures = seriesValue("ravo_lightpush_errors", {"dial_failure"});
  auto gone = RemotePeerInfo::init(peerIdOf("gone"), {addr("/ip4/127.0.0.9/tcp/1")});
  EXPECT_EQ(describe(waitFor(client->publish("/t", lpMessage("c"), gone))), "err dial_failure");
  EXPECT_EQ(seriesValue("ravo_lightpush_errors", {"dial_failure"}), dialFailures + 1);
}

}  // namespace
}  // namespace ravo::testing
