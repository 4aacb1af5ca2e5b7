// Discovery datagrams come from anyone on the network: the packet decoder and
// the message decoder must never crash, leak or leave a half-built result on
// them, whatever state the codec is in.
//
// The codec holds a session and a pending challenge for one peer, restored
// before every input. Random bytes almost never unmask to a valid header, so
// the first input byte picks how the rest is used: as a raw datagram; as a
// plain header that is masked here; as a message sealed under the peer's
// session (the decoder then reaches the message decoder after decryption); as
// the authdata tail of a handshake from the challenged peer (key, record and
// signature parsers); or as a bare message for `decodeMessage`.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "discovery/eth/p2p/discoveryv5/encoding.h"
#include "discovery/eth/p2p/discoveryv5/messages_encoding.h"
#include "discv5_fuzz_support.h"

namespace {

using namespace ravo;
using fuzz::maskedPacket;
using fuzz::staticHeader;

struct State {
  EthPrivateKey keyA = EthPrivateKey::fromRaw(Bytes(32, 1)).value();
  EthPrivateKey keyB = EthPrivateKey::fromRaw(Bytes(32, 2)).value();
  Rc<Node> nodeA =
      Node::fromRecord(Record::init(1, keyA, parseIpAddress("10.0.0.1"), {}, 9001).value());
  Rc<Node> nodeB =
      Node::fromRecord(Record::init(1, keyB, parseIpAddress("10.0.0.2"), {}, 9002).value());
  Address addrA = *nodeA->address;
  Codec b{nodeB, keyB, 8};
  AesKey key{7};
  Challenge challenge{{Nonce{}, IdNonce{}, 0, Bytes(63, 5)}, nodeA->pubkey};

  void reset() {
    b.sessions.store(nodeA->id, addrA, key, key);
    b.sessions.store(nodeA->id, Address{addrA.ip, 9999}, key, key);
    b.handshakes.clear();
    b.handshakes.put(HandshakeKey{nodeA->id, addrA}, challenge);
  }
};

State& state() {
  static State s;
  return s;
}

void decode(State& s, ByteView packet) {
  auto r = s.b.decodePacket(s.addrA, packet);
  if (r.isErr()) {
    if (r.error().empty()) std::abort();
    return;
  }
  const Packet& p = r.value();
  switch (p.flag) {
    case Flag::OrdinaryMessage:
      (void)p.srcId();
      if (p.messageOpt()) (void)p.messageOpt()->kind;
      break;
    case Flag::Whoareyou:
      if (p.whoareyou().challengeData.size() != 63) std::abort();
      break;
    case Flag::HandshakeMessage:
      if (p.node() && p.node()->id != p.srcIdHs()) std::abort();
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  State& s = state();
  s.reset();
  ByteView in(data + 1, size - 1);
  switch (data[0] % 5) {
    case 0:
      decode(s, in);
      break;
    case 1: {
      // A plain header (static part and authdata as given) and its ciphertext.
      if (in.size() < 23) return 0;
      size_t authdata = size_t{in[21]} << 8 | in[22];
      size_t headerLen = std::min(in.size(), 23 + authdata);
      decode(s, maskedPacket(s.nodeB->id, in.first(headerLen), in.subspan(headerLen)));
      break;
    }
    case 2: {
      // A message sealed under A's session.
      Bytes header = staticHeader(0, 32);
      auto src = toBytesBE(s.nodeA->id);
      header.insert(header.end(), src.begin(), src.end());
      Bytes ad(16, 0);
      ad.insert(ad.end(), header.begin(), header.end());
      Nonce nonce;
      nonce.fill(3);
      decode(s, maskedPacket(s.nodeB->id, header, encryptGCM(s.key, nonce, in, ad)));
      break;
    }
    case 3: {
      // A handshake from A answering the pending challenge.
      auto src = toBytesBE(s.nodeA->id);
      Bytes authdata(src.begin(), src.end());
      authdata.insert(authdata.end(), in.begin(), in.end());
      if (authdata.size() > 1200) return 0;
      decode(s, maskedPacket(
                    s.nodeB->id,
                    [&] {
                      Bytes h = staticHeader(2, authdata.size());
                      h.insert(h.end(), authdata.begin(), authdata.end());
                      return h;
                    }(),
                    Bytes(20, 9)));
      break;
    }
    default: {
      auto m = decodeMessage(in);
      if (m.isErr() && m.error().empty()) std::abort();
      break;
    }
  }
  return 0;
}
