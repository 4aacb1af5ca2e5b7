// A live discovery protocol takes datagrams from anyone: whatever arrives, it
// must not crash, leak, or keep more than its bounded state. The protocol here
// is open on loopback and holds a session with peer A, a challenge for A, a
// pending request and an awaited response; they are planted again before each
// input. The first input byte picks the form: a raw datagram, or a message
// sealed under A's session (the handlers then see arbitrary messages), or the
// authdata tail of a handshake answering A's challenge.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "discovery/eth/p2p/discoveryv5/protocol.h"
#include "discv5_fuzz_support.h"
#include "dravent/asyncfutures.h"

namespace {

using namespace ravo;
using fuzz::maskedPacket;

struct State {
  SkRngFill rng = [](std::span<uint8_t> out) {
    static uint64_t x = 88172645463325252ull;
    for (auto& b : out) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      b = static_cast<uint8_t>(x);
    }
  };
  EthPrivateKey keyA = EthPrivateKey::fromRaw(Bytes(32, 1)).value();
  EthPrivateKey keyB = EthPrivateKey::fromRaw(Bytes(32, 2)).value();
  Rc<Node> nodeA =
      Node::fromRecord(Record::init(1, keyA, parseIpAddress("127.0.0.1"), {}, 9).value());
  Address addrA = *nodeA->address;
  Rc<discv5::Protocol> b = [&] {
    IpAddress ip = parseIpAddress("127.0.0.1");
    // Every input may reach the handshake checks and the request handlers: an
    // address's budgets would refuse all but the first few of each second.
    discv5::DiscoveryConfig config = discv5::defaultDiscoveryConfig;
    config.challengesPerAddressPerSecond = int64_t{1} << 40;
    config.handshakeChecksPerAddressPerSecond = int64_t{1} << 40;
    config.requestsPerAddressPerSecond = int64_t{1} << 40;
    auto p = discv5::Protocol::newProtocol(keyB, ip, std::nullopt, 0, {}, {}, std::nullopt, 0, ip,
                                           false, false, config, rng);
    p->open();
    return p;
  }();
  AesKey key{7};

  void reset() {
    b->codec.sessions.store(nodeA->id, addrA, key, key);
    b->codec.handshakes.clear();
    b->codec.handshakes.put(HandshakeKey{nodeA->id, addrA},
                            Challenge{{Nonce{}, IdNonce{}, 0, Bytes(63, 5)}, nodeA->pubkey});
    b->pendingRequests.clear();
    b->pendingRequests.emplace(Nonce{}, discv5::PendingRequest{nodeA, Bytes{1, 0xc2, 0x80, 1}});
    b->awaitedMessages.clear();
    b->awaitedMessages.emplace(discv5::AwaitKey{nodeA->id, RequestId{Bytes(8, 1)}},
                               discv5::AwaitedMessage::init("fuzz"));
  }
};

// Never destroyed: the open socket's reader holds the transport and the
// transport holds the reader, so destroying the protocol at exit without a
// running loop to close it would leave that pair behind as a leak. Held here,
// it stays reachable until the process ends.
State& state() {
  static State* s = new State;
  return *s;
}

Bytes header(uint8_t flag, ByteView authdata) {
  Bytes h = fuzz::staticHeader(flag, authdata.size());
  h.insert(h.end(), authdata.begin(), authdata.end());
  return h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 1400) return 0;
  State& s = state();
  s.reset();
  ByteView in(data + 1, size - 1);
  auto src = toBytesBE(s.nodeA->id);
  switch (data[0] % 3) {
    case 0:
      s.b->receive(s.addrA, in);
      break;
    case 1: {
      Bytes h = header(0, src);
      Bytes ad(16, 0);
      ad.insert(ad.end(), h.begin(), h.end());
      Nonce nonce;
      nonce.fill(3);
      s.b->receive(s.addrA, maskedPacket(s.b->localNode->id, h, encryptGCM(s.key, nonce, in, ad)));
      break;
    }
    default: {
      Bytes authdata(src.begin(), src.end());
      authdata.insert(authdata.end(), in.begin(), in.end());
      if (authdata.size() > 1200) return 0;
      s.b->receive(s.addrA, maskedPacket(s.b->localNode->id, header(2, authdata), Bytes(20, 9)));
      break;
    }
  }
  // Let the queued answers go out, a datagram a turn of the loop, so the send
  // tasks do not pile up and a full share of the send queue does not keep
  // later inputs from the request handlers.
  for (int turn = 0; turn < 16 && s.b->sendLimits.datagrams() > 0; ++turn)
    waitFor(sleepAsync(ZeroDuration));
  // What a peer can leave behind stays bounded.
  if (s.b->codec.handshakes.size() > 2 || s.b->pendingRequests.size() > 1) std::abort();
  return 0;
}
