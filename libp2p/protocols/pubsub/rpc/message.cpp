/*
 * Builds pub/sub messages, derives their ids, and signs and verifies them. `Message::init` fills
 * in the fields and then signs, while `verify` finds the sender's key and checks the signature.
 * Both sides rebuild the signed data through `signedBytes`, so a change there alters what is
 * signed and what is accepted alike.
 */
#include "libp2p/protocols/pubsub/rpc/message.h"

#include <cstring>

#include "foundation/quillspire/log.h"
#include "libp2p/protocols/pubsub/rpc/protobuf.h"
#include "libp2p/utility.h"

namespace ravo {

RAVO_LOG_TOPICS("pubsubmessage");

namespace {

// The prefix and the message's protobuf form, without its signature and key.
Bytes signedBytes(const Message& msg) {
  Bytes encoded;
  // A signature cannot cover itself, so both fields are left out. A message being signed in `init`
  // has neither yet and is encoded without a copy; a received one is stripped first, which gives
  // both sides the same bytes.
  if (msg.signature.empty() && msg.key.empty()) {
    encoded = encodeMessage(msg, false);
  } else {
    Message bare = msg;
    bare.signature.clear();
    bare.key.clear();
    encoded = encodeMessage(bare, false);
  }
  Bytes out(PubSubPrefix.size() + encoded.size());
  std::memcpy(out.data(), PubSubPrefix.data(), PubSubPrefix.size());
  std::memcpy(out.data() + PubSubPrefix.size(), encoded.data(), encoded.size());
  return out;
}

}  // namespace

Counter& sigVerifySuccessCounter() {
  static std::shared_ptr<Counter> c =
      newCounter("libp2p_pubsub_sig_verify_success", "pubsub successfully validated messages");
  return *c;
}

Counter& sigVerifyFailureCounter() {
  static std::shared_ptr<Counter> c =
      newCounter("libp2p_pubsub_sig_verify_failure", "pubsub failed validated messages");
  return *c;
}

// Signing without a peer, and a local key that cannot sign or give its public
// key, are defects: none of them depends on received data.
Message Message::init(const PeerInfo* peer, Bytes data, std::string topic,
                      std::optional<uint64_t> seqno, bool sign) {
  if (sign && peer == nullptr) raiseDefect("Defect", "Cannot sign message without peer info");
  Message msg;
  msg.data = std::move(data);
  msg.topic = std::move(topic);
  if (seqno) {
    msg.seqno.resize(8);
    // Big-endian, always eight bytes: 258 becomes 00 00 00 00 00 00 01 02, the last two from
    // shifts of 8 and 0.
    for (int i = 0; i < 8; ++i) msg.seqno[i] = static_cast<uint8_t>(*seqno >> (56 - 8 * i));
  }
  if (peer == nullptr) return msg;
  msg.fromPeer = peer->peerId;
  if (sign) {
    // Sender, topic, data and seqno must be set by now, since the message is signed as it stands;
    // signature and key are stored only afterwards.
    auto signature = ravo::sign(msg, peer->privateKey);
    if (signature.isErr()) raiseDefect("Defect", "Couldn't sign message!");
    auto pub = getPublicKey(peer->privateKey);
    if (pub.isErr()) raiseDefect("Defect", "Invalid private key!");
    auto keyBytes = getBytes(pub.value());
    if (keyBytes.isErr()) raiseDefect("Defect", "Couldn't get public key bytes!");
    msg.signature = std::move(signature.value());
    msg.key = std::move(keyBytes.value());
  }
  return msg;
}

Result<MessageId, ValidationResult> defaultMsgIdProvider(const Message& msg) {
  // Without a seqno all messages of one sender would share an id.
  if (msg.seqno.empty() || msg.fromPeer.data.empty()) return err(ValidationResult::Reject);
  std::string text = toHex(msg.seqno) + toString(msg.fromPeer);
  return ok(toBytes(text));
}

CryptoResult<Bytes> sign(const Message& msg, const PrivateKey& key) {
  auto sig = sign(key, signedBytes(msg));
  if (sig.isErr()) return err(sig.error());
  return ok(getBytes(sig.value()));
}

std::optional<PublicKey> extractPublicKey(const Message& msg) {
  PublicKey key;
  // A key carried by the peer id itself wins, and `msg.key` is then not looked at.
  if (hasPublicKey(msg.fromPeer) && extractPublicKey(msg.fromPeer, key)) return key;
  if (msg.key.empty() || !init(key, msg.key)) return std::nullopt;
  auto derived = PeerId::init(key);
  if (derived.isErr()) {
    RAVO_WARN("could not derive peerId from key field");
    return std::nullopt;
  }
  // The key field is only the message's own claim. Without this comparison a message signed with
  // any key could name another peer as its sender.
  if (derived.value() != msg.fromPeer) {
    RAVO_WARN("peerId derived from msg.key is not the same as msg.fromPeer",
              (derivedPeerId, shortLog(derived.value())), (fromPeer, shortLog(msg.fromPeer)));
    return std::nullopt;
  }
  return key;
}

bool verify(const Message& msg) {
  // Stays false for a missing signature or one that does not parse, and both count as failures.
  bool result = false;
  if (!msg.signature.empty()) {
    auto key = extractPublicKey(msg);
    if (!key) {
      RAVO_WARN("could not extract public key", (msg, msg));
      return false;
    }
    Signature sig;
    if (init(sig, msg.signature)) {
      RAVO_TRACE("verifying signature", (remoteSignature, shortLog(ByteView(msg.signature))));
      result = ravo::verify(sig, signedBytes(msg), *key);
    }
  }
  incCounter(result ? sigVerifySuccessCounter() : sigVerifyFailureCounter());
  return result;
}

namespace {
const DeclareAtLoad declared{[] {
  sigVerifySuccessCounter();
  sigVerifyFailureCounter();
}};
}  // namespace

}  // namespace ravo
