/*
 * Runs the current and the legacy lightpush push handlers side by side on a real relay and
 * compares their answers as short texts. Each message goes through proof handling, then the
 * relay's checks, then publishing, and the tests look at the reply, at what the remote peers
 * received and at the log lines. The RLN port is a fake that stamps a recognisable proof or fails
 * with a chosen text, so proof handling can be followed without real proving.
 */
#include "ravo/ravo_lightpush/callbacks.h"

#include <gtest/gtest.h>

#include "ravo/ravo_core/message/digest.h"
#include "ravo/ravo_lightpush_legacy/callbacks.h"
#include "ravo/ravo_relay/relay_support.h"

namespace ravo::testing {
namespace {

const std::string Topic = "/ravo/2/rs/1/2";

// The node's RLN relay port, the only fake: a proof, or a failure text.
class RecordingRln : public RlnRelayPort {
 public:
  // Counts the attempts, failed ones included, since it goes up before the failure is decided.
  int proofs = 0;
  // Empty means that proving succeeds; any other text is returned as the error.
  std::string fails;
  Future<void> stop() override { return Future<void>::completedVoid(); }
  Result<void, std::string> appendRLNProof(RavoMessage& message, double) override {
    ++proofs;
    if (!fails.empty()) return err(fails);
    // A fixed byte that the test looks for in the message the peer received.
    message.proof = {0x70};
    return ok();
  }
  uint64_t rlnRelayMaxMessageLimit() const override { return 1; }
  RavoValidatorHandler generateRlnValidator(std::optional<SpamHandler>) override { return {}; }
  Future<bool> isReady() override { return Future<bool>::completedWith(true); }
};

RequestSource client() {
  return RequestSource{testPeerId("x"), "/ip4/127.0.0.1"};
}

std::string describe(const PushResult& r) {
  if (r.isOk()) return "ok " + std::to_string(r.value());
  return std::to_string(r.error().code) + " " + r.error().desc.get("<none>");
}

std::string describe(const LegacyPushResult& r) {
  return r.isOk() ? "ok" : r.error();
}

class PushHandlers : public RelayTest {};

TEST_F(PushHandlers, ResultsOnTheRealRelay) {
  RelayNode node("push");
  auto peers = remotes(node, "peer", 3, {Topic});
  const int64_t maxSize = DefaultMaxMessageSize;
  // The verdict depends on the payload alone, so a row picks its outcome by its text. The second
  // argument is the reason that both handlers hand back to the client.
  node.relay->addValidator(
      [](PubsubTopic, RavoMessage m) {
        return Future<ValidationResult>::completedWith(
            fromBytes(m.payload) == "reject" ? ValidationResult::Reject : ValidationResult::Accept);
      },
      "rejected by the test");
  auto current = getRelayPushHandler(node.relay, {});
  auto legacy = getLegacyRelayPushHandler(node.relay, {});
  auto big = ravoMessage("");
  // Encoded, one byte over the maximum.
  big.payload = Bytes(static_cast<size_t>(maxSize - 36), 1);
  // The payload is 36 bytes under the maximum and the rest of the encoding takes 37, which gives
  // the maximum plus one. Checked first, because a change in the other fields would move the
  // message off the boundary.
  ASSERT_EQ(encoded(big).size(), static_cast<size_t>(maxSize) + 1);
  LogCapture capture;
  setLogLevel(LogLevel::NOTICE);
  struct Row {
    std::string topic;
    RavoMessage msg;
    std::string current;
    std::string legacy;
  } rows[] = {
      {Topic, ravoMessage("three"), "ok 3", "ok"},
      {Topic, ravoMessage("reject"), "420 rejected by the test", "rejected by the test"},
      {Topic, big, "420 Message size exceeded maximum of " + std::to_string(maxSize) + " bytes",
       "Message size exceeded maximum of " + std::to_string(maxSize) + " bytes"},
      {"/ravo/2/rs/1/7", ravoMessage("nobody"), "505 No peers for topic, skipping publish",
       "not_published_to_any_peer"},
      // A blank topic given to the handler directly.
      {" ", ravoMessage("blank"), "420 Empty topic, skipping publish", "not_published_to_any_peer"},
  };
  for (const auto& row : rows) {
    auto msg = row.msg;
    EXPECT_EQ(describe(waitFor(current(client(), row.topic, msg))), row.current) << row.current;
    // The legacy push of the same message is a repeat once the first went out.
    msg.timestamp += 1;
    EXPECT_EQ(describe(waitFor(legacy(client(), row.topic, msg))), row.legacy) << row.legacy;
  }
  // A repeat.
  EXPECT_EQ(describe(waitFor(current(client(), Topic, ravoMessage("three")))),
            "420 Dropping already-seen message");
  // Each peer got "three" twice, once from each handler; the rejected, oversized and repeated
  // messages reached none.
  for (const auto& p : peers) EXPECT_EQ(p.messages().size(), 2u);
  auto unpublished = linesWith(capture, "Lightpush request has not been published to any peers");
  // Two for the topic without peers, two for the blank topic and one for the repeat.
  ASSERT_EQ(unpublished.size(), 5u);
  EXPECT_EQ(property(unpublished[0], "reason"), "NoPeersToPublish");
  // Hashed from the message with its timestamp unmoved, as the current handler got it before the
  // legacy push added one.
  EXPECT_EQ(property(unpublished[0], "msg_hash"),
            to0xHex(computeMessageHash("/ravo/2/rs/1/7", ravoMessage("nobody"))));
  EXPECT_EQ(property(unpublished.back(), "reason"), "DuplicateMessage");
  // No RLN relay: the line for each message without a proof.
  EXPECT_EQ(linesWith(capture, "Publishing message without RLN proof").size(), 11u);
  auto proved = ravoMessage("proved");
  proved.proof = {1};
  EXPECT_EQ(describe(waitFor(current(client(), Topic, proved))), "ok 3");
  // Still 11, because the message brought its own proof.
  EXPECT_EQ(linesWith(capture, "Publishing message without RLN proof").size(), 11u);
  setLogLevel(LogLevel::NONE);
  finish(node);
}

TEST_F(PushHandlers, RlnProofs) {
  RelayNode node("rln");
  auto peers = remotes(node, "peer", 1, {Topic});
  auto rln = makeRc<RecordingRln>();
  auto current = getRelayPushHandler(node.relay, rln);
  auto legacy = getLegacyRelayPushHandler(node.relay, rln);
  EXPECT_EQ(describe(waitFor(current(client(), Topic, ravoMessage("a")))), "ok 1");
  EXPECT_EQ(rln->proofs, 1);
  // Decoded from what the peer received, so the proof was attached before publishing.
  EXPECT_EQ(RavoMessage::decode(peers[0].messages()[0].data).value().proof, Bytes{0x70});
  // An existing proof is kept, and no new proof is made.
  auto proved = ravoMessage("b");
  proved.proof = {9};
  EXPECT_EQ(describe(waitFor(legacy(client(), Topic, proved))), "ok");
  EXPECT_EQ(rln->proofs, 1);
  EXPECT_EQ(RavoMessage::decode(peers[0].messages()[1].data).value().proof, Bytes{9});
  for (std::string text : {"could not get new message id to generate an rln proof: x",
                           "could not generate rln-v2 proof: y"}) {
    rln->fails = text;
    // The same message "c" is pushed four times and each push gets the proof error, not the one
    // for a repeat: a failed proof ends the push before the relay sees the message. The legacy
    // reply is the bare text, without the 504.
    EXPECT_EQ(describe(waitFor(current(client(), Topic, ravoMessage("c")))), "504 " + text);
    EXPECT_EQ(describe(waitFor(legacy(client(), Topic, ravoMessage("c")))), text);
  }
  EXPECT_EQ(peers[0].messages().size(), 2u);
  finish(node);
}

TEST_F(PushHandlers, NilHandlersValidateNothing) {
  // The same kind of request succeeds on a real relay above, so the refusal comes from the handler
  // alone.
  EXPECT_EQ(describe(waitFor(getNilPushHandler()(client(), Topic, ravoMessage("a")))),
            "500 no ravo relay found");
  EXPECT_EQ(describe(waitFor(getLegacyNilPushHandler()(client(), Topic, ravoMessage("a")))),
            "no ravo relay found");
}

}  // namespace
}  // namespace ravo::testing
