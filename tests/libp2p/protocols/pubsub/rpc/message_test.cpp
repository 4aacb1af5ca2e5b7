// Message construction, the default id and signatures with their counters.
#include "libp2p/protocols/pubsub/rpc/message.h"

#include <gtest/gtest.h>

#include "foundation/quillspire/log_test_support.h"
#include "libp2p/key_test_support.h"
#include "libp2p/peer_support.h"
#include "libp2p/protocols/pubsub/pubsub_support.h"
#include "libp2p/protocols/pubsub/rpc/protobuf.h"

namespace ravo {
namespace {

using testing::counterTotal;

// Builds signed and unsigned messages with Message::init and checks what verify, extractPublicKey
// and defaultMsgIdProvider make of them. Keys come from a generator seeded by a label, so the same
// scheme and label give the same peer again. Tests that watch the metrics wrap the call in
// counted, which returns how far the success and failure counters moved. The scheme decides the
// path: an Ed25519 or Secp256k1 id carries its own public key, while an RSA id does not and
// verification has to go through the message's key field.
Rc<PeerInfo> peerWith(PKScheme scheme, std::string_view label) {
  auto rng = testing::testRng(label);
  auto key = scheme == PKScheme::RSA ? PrivateKey::random(scheme, *rng, RsaMinKeySize).value()
                                     : PrivateKey::random(scheme, *rng).value();
  return PeerInfo::create(key);
}

// Moves of the two counters during `fn`.
template <class F>
std::pair<double, double> counted(F fn) {
  // The counters are running totals that other tests also move, so only the difference across the
  // call means anything.
  double s = counterTotal(sigVerifySuccessCounter());
  double f = counterTotal(sigVerifyFailureCounter());
  fn();
  return {counterTotal(sigVerifySuccessCounter()) - s, counterTotal(sigVerifyFailureCounter()) - f};
}

TEST(PubSubMessage, InitBuildsTheSeqnoAndTheDefaultId) {
  auto peer = peerWith(PKScheme::Ed25519, "author");
  Message m = Message::init(peer.get(), toBytes("data"), "topic", 1, false);
  // The sequence number becomes eight bytes, most significant first, so 1 ends in 01. The default
  // id is those raw bytes followed by the text form of the author's id.
  EXPECT_EQ(toHex(m.seqno), "0000000000000001");
  EXPECT_EQ(m.fromPeer, peer->peerId);
  EXPECT_TRUE(m.signature.empty() && m.key.empty());
  EXPECT_EQ(fromBytes(defaultMsgIdProvider(m).value()),
            "0000000000000001" + toString(peer->peerId));
  // Eight different bytes show up any swapped order, which the value 1 alone would not do fully.
  EXPECT_EQ(toHex(Message::init(peer.get(), {}, "", 0x0102030405060708ull, false).seqno),
            "0102030405060708");

  Message anon = Message::init(nullptr, toBytes("d"), "t", std::nullopt, false);
  EXPECT_TRUE(anon.fromPeer.data.empty() && anon.seqno.empty() && anon.signature.empty());
  EXPECT_EQ(defaultMsgIdProvider(anon).error(), ValidationResult::Reject);
  // A sequence number is written even without an author, but it is not enough for a default id:
  // that is rejected as well.
  Message noAuthor = Message::init(nullptr, toBytes("d"), "t", 5, false);
  EXPECT_EQ(toHex(noAuthor.seqno), "0000000000000005");
  EXPECT_EQ(defaultMsgIdProvider(noAuthor).error(), ValidationResult::Reject);
}

TEST(PubSubMessage, SignaturesVerifyAndTamperingFails) {
  auto other = peerWith(PKScheme::Ed25519, "other");
  for (auto scheme : {PKScheme::Ed25519, PKScheme::Secp256k1}) {
    SCOPED_TRACE(enumName(scheme));
    auto peer = peerWith(scheme, "signer");
    Message m = Message::init(peer.get(), toBytes("payload"), "topic", 1, true);
    ASSERT_FALSE(m.signature.empty());
    EXPECT_EQ(m.key, getBytes(peer->publicKey).value());
    EXPECT_EQ(counted([&] { EXPECT_TRUE(verify(m)); }), std::make_pair(1.0, 0.0));

    // The signature covers the prefix and the message without fields 5 and 6.
    Message bare = m;
    // Both fields must be emptied before encoding, since the signature was made over a message
    // that had neither.
    bare.signature.clear();
    bare.key.clear();
    Bytes signedBytes = toBytes(PubSubPrefix);
    Bytes encoded = encodeMessage(bare, false);
    signedBytes.insert(signedBytes.end(), encoded.begin(), encoded.end());
    Signature sig;
    ASSERT_TRUE(init(sig, m.signature));
    // This overload works on raw bytes, so the signed layout is checked without relying on how the
    // message overload assembles it.
    EXPECT_TRUE(verify(sig, signedBytes, peer->publicKey));

    std::vector<std::pair<const char*, Message>> tampered;
    tampered.push_back({"data", m});
    // Each row starts from a fresh copy of the valid message and changes one field, so a failure
    // points at that field.
    tampered.back().second.data.push_back(0);
    tampered.push_back({"topic", m});
    tampered.back().second.topic = "topiC";
    tampered.push_back({"seqno", m});
    // The last byte of the sequence number goes from 1 to 2.
    tampered.back().second.seqno[7] = 2;
    tampered.push_back({"sender", m});
    // The key is taken from the sender's id, so the signature is now checked against the other
    // peer's key and fails.
    tampered.back().second.fromPeer = other->peerId;
    for (const auto& row : tampered)
      EXPECT_EQ(counted([&] { EXPECT_FALSE(verify(row.second)) << row.first; }),
                std::make_pair(0.0, 1.0))
          << row.first;

    // The author's id embeds its key: the key field does not matter.
    Message noKey = m;
    noKey.key.clear();
    EXPECT_TRUE(verify(noKey));
    Message otherKey = m;
    otherKey.key = getBytes(other->publicKey).value();
    EXPECT_TRUE(verify(otherKey));
  }
}

TEST(PubSubMessage, HashedIdsVerifyThroughTheKeyField) {
  testing::LogCapture capture;
  // The log lines expected below are part of the check, so the level is set before any message is
  // verified.
  setLogLevel(LogLevel::WARN);
  auto rsa = peerWith(PKScheme::RSA, "rsa signer");
  // The rest of the test depends on this: with an embedded key, clearing the key field would
  // change nothing.
  ASSERT_FALSE(hasPublicKey(rsa->peerId));
  Message m = Message::init(rsa.get(), toBytes("x"), "t", 3, true);
  EXPECT_EQ(counted([&] { EXPECT_TRUE(verify(m)); }), std::make_pair(1.0, 0.0));

  Message noKey = m;
  noKey.key.clear();
  // Neither counter moves, because verification stops before there is a key to check the signature
  // with. Only the log line tells this case apart.
  EXPECT_EQ(counted([&] { EXPECT_FALSE(verify(noKey)); }), std::make_pair(0.0, 0.0));
  EXPECT_TRUE(testing::logged(capture, "could not extract public key"));

  Message wrongKey = m;
  // A well-formed key of another peer. The id derived from it differs from the sender's, so it is
  // turned down before the signature check and again no counter moves.
  wrongKey.key = getBytes(peerWith(PKScheme::Ed25519, "x")->publicKey).value();
  EXPECT_EQ(counted([&] { EXPECT_FALSE(verify(wrongKey)); }), std::make_pair(0.0, 0.0));
  EXPECT_TRUE(
      testing::logged(capture, "peerId derived from msg.key is not the same as msg.fromPeer"));
}

TEST(PubSubMessage, UnsignedMessagesFail) {
  auto peer = peerWith(PKScheme::Ed25519, "author");
  Message m = Message::init(peer.get(), toBytes("x"), "t", 1, false);
  // Here the key is found in the author's id, so the empty signature does reach the check and
  // counts as one failure.
  EXPECT_EQ(counted([&] { EXPECT_FALSE(verify(m)); }), std::make_pair(0.0, 1.0));
  // A default message has neither a sender nor a key field to take a key from.
  EXPECT_FALSE(extractPublicKey(Message{}).has_value());
  EXPECT_TRUE(extractPublicKey(m).has_value());
}

}  // namespace
}  // namespace ravo
