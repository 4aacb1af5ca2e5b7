// Helpers of the rendezvous tests: switches of our own over TCP, each on its
// own 127.0.0.N, with a rendezvous object mounted; signed peer records of
// chosen keys; and a scripted peer that speaks the protocol frame by frame
// over a real stream: as a requester it writes crafted frames and reads what
// comes back, as a point (`ScriptedPoint`) it answers with chosen bytes.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "dravent/manual_loop_clock.h"
#include "foundation/quillspire/log_test_support.h"
#include "libp2p/peer_support.h"
#include "libp2p/protocols/rendezvous/rendezvous.h"
#include "libp2p/routing_record.h"
#include "libp2p/switch_support.h"

namespace ravo::testing {
// Names of their own: other suites' helpers of the same binary (a `framed`
// giving a read step, an `Exchange` of HTTP) share the plain names.
inline namespace rdv {

using rendezvous::Cookie;
using rendezvous::Discover;
using rendezvous::DiscoverResponse;
using rendezvous::Message;
using rendezvous::MessageType;
using rendezvous::Register;
using rendezvous::RegisterResponse;
using rendezvous::RendezVousCodec;
using rendezvous::ResponseStatus;

inline Message typedMessage(MessageType t) {
  Message m;
  m.msgType = t;
  return m;
}
inline Bytes registerRequest(Register r) {
  Message m = typedMessage(MessageType::Register);
  m.register_ = some(std::move(r));
  return rendezvous::encodeMessage(m);
}
inline Bytes discoverRequest(Discover d) {
  Message m = typedMessage(MessageType::Discover);
  m.discover = some(std::move(d));
  return rendezvous::encodeMessage(m);
}
inline Bytes unregisterRequest(std::string ns) {
  Message m = typedMessage(MessageType::Unregister);
  m.unregister = some(rendezvous::Unregister{std::move(ns)});
  return rendezvous::encodeMessage(m);
}
inline Bytes discoverAnswerOf(DiscoverResponse r) {
  Message m = typedMessage(MessageType::DiscoverResponse);
  m.discoverResponse = some(std::move(r));
  return rendezvous::encodeMessage(m);
}

// The signed record of the key's peer, with a sequence number and addresses.
inline Bytes signedRecord(const PrivateKey& key, uint64_t seqNo = 1,
                          std::vector<std::string> addrs = {"/ip4/127.0.0.9/tcp/4000"}) {
  std::vector<MultiAddress> parsed;
  for (const auto& a : addrs) parsed.push_back(MultiAddress::init(a).value());
  auto record = PeerRecord::init(PeerId::init(key).value(), parsed, seqNo);
  return encode(SignedPeerRecord::init(key, record).value()).value();
}

// A peer id that no key stands behind: the registry only compares them.
inline PeerId fakePeerId(size_t n) {
  PeerId p;
  p.data = {0x00, 0x08};
  for (int i = 0; i < 8; ++i) p.data.push_back(static_cast<uint8_t>(n >> (8 * i)));
  return p;
}

// One switch on 127.0.0.N with a rendezvous object set up and mounted.
struct RdvPeer {
  Rc<Switch> sw;
  Rc<RendezVous> rdv;
  Rc<ManualLoopClock> manual;

  const PeerId& id() const { return sw->peerInfo->peerId; }
  const PrivateKey& key() const { return sw->peerInfo->privateKey; }
};

inline RdvPeer rdvPeer(const std::string& label, const std::string& host, bool manualClock = false,
                       bool mount = true) {
  RdvPeer p;
  p.sw = testSwitch(SwitchOptions{label, true, {"yamux"}, 1, 50, host});
  LoopClock clock = realLoopClock();
  if (manualClock) {
    p.manual = makeRc<ManualLoopClock>();
    clock = p.manual->clock();
  }
  p.rdv = RendezVous::create(p.sw, testRng(label + " rdv"), RendezVousMinDuration,
                             RendezVousMaxDuration, clock);
  if (mount) p.sw->mount(p.rdv);
  waitFor(p.sw->start());
  return p;
}

// Connects `from` to `to` and waits until identify has told `from` that `to`
// serves `proto`.
inline void connectPeers(const Rc<Switch>& from, const Rc<Switch>& to,
                         const std::string& proto = "/ipfs/id/1.0.0") {
  waitFor(from->connect(to->peerInfo->peerId, to->peerInfo->addrs, false));
  const PeerId id = to->peerInfo->peerId;
  EXPECT_TRUE(eventually([&] {
    auto protos = from->peerStore->book<ProtoBook>()[id];
    return std::find(protos.begin(), protos.end(), proto) != protos.end();
  }));
}

// What came back on a stream after a request: the answer's body, or none when
// the stream ended without one.
struct Exchange {
  Opt<Bytes> answer;
  // The failure of the read that ended it ("" for an answer).
  std::string ended;
};

// Opens a stream for the protocol, writes `raw` as it is, and reads one
// framed answer.
inline Exchange exchangeRaw(const Rc<Switch>& from, const PeerId& to, Bytes raw) {
  auto conn = waitFor(from->dial(to, std::string(RendezVousCodec)));
  waitFor(conn->write(std::move(raw)));
  auto read = conn->readLp(RendezVousMaxDiscoverAnswerBytes);
  pollFor(baseOf(read));
  Exchange out;
  if (read.completed())
    out.answer = some(read.value());
  else
    out.ended = read.failed() ? errorMsg(read.error()) : "cancelled";
  waitFor(conn->close());
  return out;
}

inline Bytes leb128(uint64_t v) {
  Bytes out;
  do {
    uint8_t b = v & 0x7F;
    v >>= 7;
    out.push_back(v ? b | 0x80 : b);
  } while (v);
  return out;
}

inline Bytes framed(const Bytes& body) {
  Bytes out = leb128(body.size());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

inline Exchange exchangeOne(const Rc<Switch>& from, const PeerId& to, const Bytes& body) {
  return exchangeRaw(from, to, framed(body));
}

inline Opt<RegisterResponse> registerAt(const Rc<Switch>& from, const PeerId& to, Register r) {
  auto got = exchangeOne(from, to, registerRequest(std::move(r)));
  if (got.answer.isErr()) return none();
  auto m = rendezvous::decodeMessage(got.answer.value());
  if (m.isErr() || m.value().registerResponse.isErr()) return none();
  return m.value().registerResponse;
}

inline Opt<DiscoverResponse> discoverAt(const Rc<Switch>& from, const PeerId& to, Discover d) {
  auto got = exchangeOne(from, to, discoverRequest(std::move(d)));
  if (got.answer.isErr()) return none();
  auto m = rendezvous::decodeMessage(got.answer.value());
  if (m.isErr() || m.value().discoverResponse.isErr()) return none();
  return m.value().discoverResponse;
}

// A rendezvous point of the test: serves the protocol on its switch, keeps
// every request it reads, and writes what `answer` gives for it as it is
// (nothing: the stream is held until the peer or the switch ends it).
class ScriptedPoint : public LPProtocol {
 public:
  std::vector<Bytes> requests;
  std::function<Opt<Bytes>(const Bytes& request)> answer;
  int streams = 0;
  // The streams whose serving ended: the peer closed or reset its side.
  int ended = 0;
  // After writing an answer, hold the stream too, as after none.
  bool holdAfterAnswer = false;

  static Rc<ScriptedPoint> make() {
    auto p = makeRc<ScriptedPoint>();
    ScriptedPoint* self = p.get();
    p->setHandler([self](Rc<Connection> conn, std::string) -> Future<void> {
      return self->serve(std::move(conn));
    });
    p->setCodec(std::string(RendezVousCodec));
    return p;
  }
  // The requests read so far, decoded.
  std::vector<Message> messages() const {
    std::vector<Message> out;
    for (const auto& r : requests) out.push_back(rendezvous::decodeMessage(r).value());
    return out;
  }

 private:
  Future<void, CancelOnly> serve(Rc<Connection> conn) {
    Rc<ScriptedPoint> self(this);
    ++streams;
    auto read = conn->readLp(RendezVousMaxRequestBytes);
    co_await awaitFinished(read);
    if (read.completed()) {
      requests.push_back(read.value());
      Opt<Bytes> reply = answer ? answer(read.value()) : Opt<Bytes>(none());
      if (reply.isOk()) {
        auto written = conn->write(reply.value());
        co_await awaitFinished(written);
      }
      if (reply.isErr() || holdAfterAnswer) {
        uint8_t byte = 0;
        auto held = conn->readOnce(&byte, 1);
        co_await awaitFinished(held);
      }
    }
    co_await conn->close();
    ++ended;
  }
};

}  // namespace rdv
}  // namespace ravo::testing
