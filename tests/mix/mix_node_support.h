// Mix nodes of our own for the protocol tests: a switch on TCP 127.0.0.1 with a
// secp256k1 key, its mix key pair and a mounted `MixProtocol`; a destination
// protocol that records what reaches it and answers; and the counters by label.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/metrics_support.h"
#include "libp2p/builders.h"
#include "libp2p/switch.h"
#include "libp2p/switch_support.h"
#include "mix/entry_connection.h"
#include "mix/mix_metrics.h"
#include "mix/mix_protocol.h"
#include "mix/mix_test_support.h"

namespace ravo::mix::testing {

inline double errorsOf(const char* type, const char* error) {
  return ravo::testing::metricSample(mixMessagesError(), std::vector<std::string>{type, error});
}
inline double forwardedOf(const char* type) { return ravo::testing::metricSample(mixMessagesForwarded(), std::vector<std::string>{type}); }
inline double recvdOf(const char* type) { return ravo::testing::metricSample(mixMessagesRecvd(), std::vector<std::string>{type}); }

// A mix node; `addr` is its "/ip4/127.0.0.1/tcp/<port>/p2p/<id>" text.
struct MixNode {
  Rc<Switch> sw;
  Rc<MixProtocol> mix;
  FieldElement priv{}, pub{};
  std::string addr;

  PeerId peerId() const { return sw->peerInfo->peerId; }
  MixPubInfo pubInfo() const { return createMixPubInfo(addr, pub); }
};

// Listening on `host`, one of 127.0.0.N.
inline Rc<Switch> secpSwitch(const std::string& label, const std::string& host = "127.0.0.1") {
  auto rng = testRng(label + " switch");
  SwitchBuilder b;
  b.withRng(rng)
      .withPrivateKey(PrivateKey::random(PKScheme::Secp256k1, *rng).value())
      .withNoise()
      .withYamux()
      .withMaxConnsPerPeer(1)
      .withAgentVersion("ravo-test/" + label)
      .withTcpTransport({ServerFlags::ReuseAddr, ServerFlags::TcpNoDelay})
      .withAddresses({MultiAddress::init("/ip4/" + host + "/tcp/0").value()}, false);
  return b.build();
}

inline std::string listenAddr(const Rc<Switch>& sw) {
  return sw->peerInfo->addrs.at(0).toString().value() + "/p2p/" + toString(sw->peerInfo->peerId);
}

// Started, with its mix protocol mounted and an empty pool.
inline MixNode startMixNode(const std::string& label, MixLimits limits = {}, LoopClock clock = realLoopClock()) {
  MixNode n;
  auto rng = testRng(label + " mix key");
  n.priv = Curve25519::random(*rng);
  n.pub = Curve25519::publicKey(n.priv);
  n.sw = secpSwitch(label);
  n.mix = makeRc<MixProtocol>();
  n.mix->initMix(initMixNodeInfo("", n.pub, n.priv, {}, {}), {}, n.sw.get(), nullptr, testRng(label + " drbg"),
                 limits, std::move(clock));
  n.sw->mount(n.mix);
  waitFor(n.sw->start());
  n.addr = listenAddr(n.sw);
  n.mix->mixNodeInfo.multiAddr = n.addr;
  return n;
}

inline void stopNode(MixNode& n) {
  waitFor(n.sw->stop());
  EXPECT_EQ(n.mix->tasksRunning(), 0u);
}

// Serves "/test/dest/1.0.0": reads one length-prefixed request, records it and
// who sent it, and answers with `answer` length-prefixed (or stays silent).
class DestProtocol : public LPProtocol {
 public:
  static constexpr const char* Codec = "/test/dest/1.0.0";
  std::vector<Bytes> requests;
  std::vector<PeerId> senders;
  Bytes answer = Bytes{'o', 'k'};
  bool silent = false;

  DestProtocol() {
    codecs = {Codec};
    setHandler([this](Rc<Connection> conn, std::string) -> Future<void> { return serve(std::move(conn)); });
  }

  Future<void> serve(Rc<Connection> conn) {
    Rc<DestProtocol> self(this);
    auto request = conn->readLp(8192);
    co_await awaitFinished(request);
    if (request.completed()) {
      requests.push_back(request.value());
      senders.push_back(conn->peerId);
      if (!silent) {
        auto w = conn->writeLp(answer);
        co_await awaitFinished(w);
      } else {
        auto rest = conn->readLp(8192);
        co_await awaitFinished(rest);
      }
    }
    co_await conn->close();
  }
};

}  // namespace ravo::mix::testing
