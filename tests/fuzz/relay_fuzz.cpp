// The relay's observers and ordered validator under hostile pub/sub messages:
// any data on any topic, received in an RPC, about to be sent in one, and
// validated. Nothing may crash, and whatever the ordered validator accepts
// must decode as a Ravo message, so that nothing undecodable reaches a
// subscriber's handler.
//
// Input: the first byte picks the topic (even: the subscribed one; odd: the
// next bytes, up to a zero byte, are the topic text); the rest is the data.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "libp2p/builders.h"
#include "libp2p/crypto/rng.h"
#include "ravo/ravo_relay/message_id.h"
#include "ravo/ravo_relay/protocol.h"

using namespace ravo;

namespace {

const std::string Subscribed = "/ravo/2/rs/1/2";

struct Fixture {
  Rc<Switch> sw;
  Rc<RavoRelay> relay;
  Rc<PubSubPeer> peer;
  int delivered = 0;

  Fixture() {
    auto rng = newRng().value();
    SwitchBuilder b;
    b.withRng(rng).withPrivateKey(PrivateKey::random(*rng)).withNoise().withAddresses({}, false);
    sw = b.build();
    relay = RavoRelay::create(*sw, DefaultMaxMessageSize).value();
    // One validator that accepts and one that answers by the payload.
    relay->addValidator(
        [](PubsubTopic, RavoMessage) {
          return Future<ValidationResult>::completedWith(ValidationResult::Accept);
        },
        "");
    relay->addValidator(
        [](PubsubTopic, RavoMessage m) {
          return Future<ValidationResult>::completedWith(!m.payload.empty() && m.payload[0] == 0xff
                                                             ? ValidationResult::Reject
                                                             : ValidationResult::Accept);
        },
        "payload refused");
    relay->subscribe(Subscribed, [this](PubsubTopic, RavoMessage) {
      ++delivered;
      return Future<void>::completedVoid();
    });
    peer = relay->getOrCreatePeer(PeerId::init(PrivateKey::random(*rng)).value(), {},
                                  std::string(RavoRelayCodec));
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture* f = new Fixture();
  if (size == 0) return 0;
  std::string topic = Subscribed;
  size_t at = 1;
  if (data[0] & 1) {
    topic.clear();
    while (at < size && data[at] != 0) topic.push_back(static_cast<char>(data[at++]));
    if (at < size) ++at;
  }
  Message msg{{}, Bytes(data + at, data + size), {}, topic, {}, {}};
  RPCMsg rpc;
  rpc.messages = {msg, msg};
  f->peer->recvObservers(rpc);
  f->peer->sendObservers(rpc);

  auto validator = f->relay->topicValidator.at(Subscribed);
  auto verdict = validator(topic, msg);
  if (!verdict.completed()) std::abort();
  const bool decodes = RavoMessage::decode(msg.data).isOk();
  if (verdict.value() == ValidationResult::Accept) {
    if (!decodes) std::abort();
    f->peer->validatedObservers(msg, relayMessageId(msg.data));
  }
  // The wrapped handler delivers what decodes and nothing else.
  const int before = f->delivered;
  auto handled = f->relay->topicHandlers.at(Subscribed)(Subscribed, msg.data);
  if (!handled.completed()) std::abort();
  if (f->delivered - before != (decodes ? 1 : 0)) std::abort();
  return 0;
}
