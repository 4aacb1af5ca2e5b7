/*
 * Sends lightpush requests through a node whose two clients, current and legacy, are scripted, and
 * checks which client got the message, what hash the caller receives and how refusals and timeouts
 * are worded. The peers known to the node decide the client: a current peer is preferred, and a
 * node that knows just a legacy peer uses the legacy client. Both scripts write to one shared
 * journal and take their answers from it, so a test arranges the outcome there before run and
 * reads the calls afterwards.
 */
#include "library/ravo_thread_requests/requests/protocols/lightpush_request.h"

#include <gtest/gtest.h>

#include "library/ravo_thread_requests/requests/request_support.h"
#include "ravo/ravo_core/message/digest.h"
#include "ravo/ravo_core/time.h"
#include "ravo/ravo_lightpush/common.h"

namespace ravo::library::testing {
namespace {

// Both clients in one journal: which one was asked, for which peer, and what
// timestamp the message carried. A silent client answers only when cancelled,
// and then with its usual answer.
struct Pushes {
  std::vector<std::string> lines;
  int64_t lastTimestamp = 0;
  bool silent = false;
  // Neither success value is what the caller should see: a request answers with the message's own
  // hash, not with 1 or the text "hash".
  PushResult currentAnswer = ok(uint32_t{1});
  LegacyPushResult legacyAnswer = ok(std::string("hash"));
};

class CurrentClient : public RavoLightPushClientPort {
 public:
  explicit CurrentClient(Pushes* p) : p_(p) {}
  Future<PushResult> publish(Opt<PubsubTopic> topic, RavoMessage m,
                             Rc<RemotePeerInfo> peer) override {
    // An absent topic would show as two spaces in a row, which no expected line has.
    p_->lines.push_back("current " + topic.get("") + " " + toString(*peer).substr(0, 8));
    p_->lastTimestamp = m.timestamp;
    // After a cancellation this goes on to the usual answer, a success by default. The limit test
    // thus also checks that a late success does not hide the timeout.
    if (p_->silent) co_await silenceGivingWay();
    co_return p_->currentAnswer;
  }
  // Neither this nor publishToAny writes to the journal, so a request that went through them would
  // miss its expected line.
  Future<PushResult> publishWithConn(PubsubTopic, RavoMessage, Rc<Connection>, PeerId) override {
    co_return ok(uint32_t{0});
  }
  Future<PushResult> publishToAny(PubsubTopic, RavoMessage) override { co_return ok(uint32_t{0}); }
  void addPublishObserver(Rc<PublishObserver>) override {}

 private:
  Pushes* p_;
};

class LegacyClient : public RavoLegacyLightPushClientPort {
 public:
  explicit LegacyClient(Pushes* p) : p_(p) {}
  Future<LegacyPushResult> publish(PubsubTopic topic, RavoMessage m,
                                   Rc<RemotePeerInfo> peer) override {
    p_->lines.push_back("legacy " + topic + " " + toString(*peer).substr(0, 8));
    p_->lastTimestamp = m.timestamp;
    if (p_->silent) co_await silenceGivingWay();
    co_return p_->legacyAnswer;
  }

 private:
  Pushes* p_;
};

class LightpushRequestTest : public RequestTest {
 protected:
  // Both clients hold a plain pointer to this member, so no publish may outlast the fixture.
  Pushes pushes;
  TestNode* node = nullptr;
  Rc<RemotePeerInfo> current = remotePeer("current", {std::string(RavoLightPushCodec)});
  Rc<RemotePeerInfo> legacy = remotePeer("legacy", {std::string(RavoLegacyLightPushCodec)});

  void SetUp() override {
    RequestTest::SetUp();
    node = &slotNode();
    (*node)->ravoLightpushClient = makeRc<CurrentClient>(&pushes);
    (*node)->ravoLegacyLightpushClient = makeRc<LegacyClient>(&pushes);
  }
  // A timestamp other than 0, such as the default 5, is kept as given, which makes the hash
  // predictable; 0 has the request stamp the message.
  RequestResult run(int64_t timestamp = 5, Duration limit = LightpushPublishLimit) {
    LightpushRequest req;
    req.pubsubTopic = "/ravo/2/rs/0/0";
    req.message.contentTopic = "/a/1/b/c";
    req.message.payload = {1};
    req.message.timestamp = timestamp;
    req.limit = limit;
    return waitFor(process(req, slot));
  }
  // Rebuilds the message that run sends. Both topics, the payload and the timestamp must stay
  // equal in the two places, or the hashes differ.
  static std::string hashOf(int64_t timestamp) {
    RavoMessage m;
    m.contentTopic = "/a/1/b/c";
    m.payload = {1};
    m.timestamp = timestamp;
    return to0xHex(computeMessageHash("/ravo/2/rs/0/0", m));
  }
};

// The legacy peer is added first and is passed over all the same: the choice does not follow the
// order in which the peers became known.
TEST_F(LightpushRequestTest, ACurrentPeerGetsItThroughTheCurrentClient) {
  (*node)->peerManager->addPeer(*legacy);
  (*node)->peerManager->addPeer(*current);
  auto res = run();
  ASSERT_TRUE(res.isOk()) << res.error();
  EXPECT_EQ(res.value(), hashOf(5));
  EXPECT_EQ(pushes.lines,
            std::vector<std::string>{"current /ravo/2/rs/0/0 " + toString(*current).substr(0, 8)});
}

TEST_F(LightpushRequestTest, ALegacyOnlyPeerGetsItThroughTheLegacyClient) {
  (*node)->peerManager->addPeer(*legacy);
  auto res = run();
  ASSERT_TRUE(res.isOk()) << res.error();
  EXPECT_EQ(res.value(), hashOf(5));
  EXPECT_EQ(pushes.lines,
            std::vector<std::string>{"legacy /ravo/2/rs/0/0 " + toString(*legacy).substr(0, 8)});
}

// The client sees the stamped message, and the hash must be that of the same message; one computed
// with timestamp 0 would not match.
TEST_F(LightpushRequestTest, AMessageWithoutTimestampIsStampedAndItsHashAnswered) {
  (*node)->peerManager->addPeer(*current);
  // Read before the request starts, as the lower bound for the stamp.
  const int64_t before = getNowInNanosecondTime();
  auto res = run(0);
  ASSERT_TRUE(res.isOk()) << res.error();
  EXPECT_GE(pushes.lastTimestamp, before);
  EXPECT_EQ(res.value(), hashOf(pushes.lastTimestamp));
}

// Peers pile up, so the client in use changes from row to row: none at first, then the legacy one,
// then the current one once its peer is added. In the last row the legacy peer and client are
// still there, with "dial_failure" as their answer, and the expected error shows that the request
// does not fall back to them.
TEST_F(LightpushRequestTest, Failures) {
  struct Case {
    std::string name;
    Rc<RemotePeerInfo> peer;  // none: no peer known
    std::function<void()> arrange;
    std::string error;
  } cases[] = {
      // in order: each keeps the peers of the rows before it
      {"no peer", nullptr, [] {}, "failed to lightpublish message, no suitable remote peers"},
      {"legacy refusal", legacy, [&] { pushes.legacyAnswer = err(std::string("dial_failure")); },
       "dial_failure"},
      {"current refusal", current,
       [&] { pushes.currentAnswer = lighpushErrorResult(503, "no peers to publish to"); },
       "no peers to publish to"},
      {"current refusal without text", current,
       [&] {
         // A refusal without a description gets a text made from its status, here 420.
         pushes.currentAnswer = err(ErrorStatus{420, none()});
       },
       "lightpush refused with status 420"},
      {"no client", current, [&] { (*node)->ravoLightpushClient = nullptr; },
       "LightpushRequest ravo.node.ravoLightpushClient is nil"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.peer) (*node)->peerManager->addPeer(*c.peer);
    // Runs when its row is reached, not while the table is built, so its changes do not touch the
    // rows before it.
    c.arrange();
    auto res = run();
    ASSERT_TRUE(res.isErr());
    EXPECT_EQ(res.error(), c.error);
  }
}

// The first round knows just the legacy peer and waits in the legacy client; the second adds the
// current peer and waits in the current client.
TEST_F(LightpushRequestTest, ASilentServiceRunsIntoTheLimit) {
  pushes.silent = true;
  for (const auto& peer : {legacy, current}) {
    (*node)->peerManager->addPeer(*peer);
    auto res = run(5, milliseconds(50));
    ASSERT_TRUE(res.isErr());
    EXPECT_EQ(res.error(), "lightpush publish timed out");
  }
  // One line per round: both requests reached a client before they timed out, and neither was sent
  // twice.
  EXPECT_EQ(pushes.lines.size(), 2u);
}

// The request is otherwise complete, so the empty slot is the sole reason for the error.
TEST_F(LightpushRequestTest, WithoutANode) {
  slot.ravo = nullptr;
  EXPECT_EQ(run().error(), "node is not initialized");
}

}  // namespace
}  // namespace ravo::library::testing
