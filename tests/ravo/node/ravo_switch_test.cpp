// The node's switch: its limits and peer store, its key, and the WebSocket
// settings with the errors of their key files.
#include <gmock/gmock.h>

#include <cstdlib>
#include <filesystem>

#include "libp2p/muxers/mplex/mplex.h"
#include "libp2p/stream/bridgestream.h"
#include "libp2p/transports/tcptransport.h"
#include "libp2p/transports/wstransport.h"
#include "libp2p/upgrademngrs/muxedupgrade.h"
#include "ravo/node/node_fixture.h"

namespace ravo::testing {
namespace {

using ::testing::HasSubstr;

class RavoSwitchTest : public SwitchTest {};

// Turns a refused set of parameters into its error text. The built switch is dropped at once, and
// an empty string means that nothing was thrown, so a `HasSubstr` check on a non-empty text then
// fails. Exceptions of other types pass through and fail the test.
std::string thrownBy(const RavoSwitchParams& p) {
  try {
    newRavoSwitch(p);
  } catch (const CatchableError& e) {
    return e.what();
  }
  return "";
}

TEST_F(RavoSwitchTest, LimitsPeerStoreAndKey) {
  auto p = nodeSwitchParams("a", "127.0.0.1");
  // Without a WebSocket address these are never read.
  p.secureKeyPath = p.secureCertPath = "/nonexistent/ravo.pem";
  // TLS is asked for with no WebSocket address given, so the single transport counted below shows
  // that the flag alone adds none.
  p.wssEnabled = true;
  p.agentString = ok(std::string("ravo-test/1"));
  auto sw = newRavoSwitch(p);
  // No capacity is set, so it follows from the connection limit: 50 connections, five peers for
  // each, make 250.
  EXPECT_EQ(sw->peerStore->capacity, 250);
  EXPECT_EQ(sw->connManager->maxConnsPerPeer, 1);
  EXPECT_EQ(sw->connManager->inSema->size, 50);
  // No separate inbound and outbound limits: one pool for both directions.
  EXPECT_EQ(sw->connManager->outSema.get(), sw->connManager->inSema.get());
  EXPECT_EQ(sw->peerInfo->agentVersion, "ravo-test/1");
  EXPECT_EQ(sw->peerInfo->peerId, testPeerId("a"));
  EXPECT_EQ(sw->transports.size(), 1u);
  // Giving both directions their own limit replaces the shared pool with two, of 7 and 9 places.
  p.maxIn = 7;
  p.maxOut = 9;
  p.maxConnsPerPeer = 2;
  auto split = newRavoSwitch(p)->connManager;
  EXPECT_EQ(split->inSema->size, 7);
  EXPECT_EQ(split->outSema->size, 9);
  EXPECT_EQ(split->maxConnsPerPeer, 2);
  p.peerStoreCapacity = ok(int64_t{1000});
  EXPECT_EQ(newRavoSwitch(p)->peerStore->capacity, 1000);
  // With the explicit capacity cleared, the derived one is computed again. A quarter of the int64
  // maximum is itself a valid limit, but five times that no longer fits, which has to end in an
  // error and not in a wrapped number.
  p.peerStoreCapacity = {};
  p.maxConnections = std::numeric_limits<int64_t>::max() / 4;
  EXPECT_THAT(thrownBy(p), HasSubstr("peer store capacity overflows"));
}

// The muxers the node offers, yamux first, with their fixed settings and the
// given mplex time-outs.
TEST_F(RavoSwitchTest, MuxerSettings) {
  auto p = nodeSwitchParams("a", "127.0.0.1");
  // The two values differ so that swapped directions would show, and neither is five minutes, so
  // yamux is seen to keep its own time-outs.
  p.inTimeout = seconds(11);
  p.outTimeout = seconds(12);
  auto sw = newRavoSwitch(p);
  auto* upgrade = dynamic_cast<MuxedUpgrade*>(sw->transports.at(0)->upgrader.get());
  ASSERT_NE(upgrade, nullptr);
  ASSERT_EQ(upgrade->muxers.size(), 2u);
  EXPECT_EQ(upgrade->muxers[0].codec, "/yamux/1.0.0");
  EXPECT_EQ(upgrade->muxers[1].codec, "/mplex/6.7.0");
  {
    auto [a, far] = bridgedConnections();
    auto yamux = upgrade->muxers[0].newMuxer(a);
    auto* y = dynamic_cast<Yamux*>(yamux.get());
    ASSERT_NE(y, nullptr);
    EXPECT_EQ(y->windowSize, 256000);
    EXPECT_EQ(y->inTimeout, minutes(5));
    EXPECT_EQ(y->outTimeout, minutes(5));
    waitFor(yamux->close());
    waitFor(far->close());
  }
  auto [a, far] = bridgedConnections();
  auto mplex = upgrade->muxers[1].newMuxer(a);
  auto* m = dynamic_cast<Mplex*>(mplex.get());
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->maxChannCount, 200);
  EXPECT_EQ(m->inChannTimeout, seconds(11));
  EXPECT_EQ(m->outChannTimeout, seconds(12));
  waitFor(mplex->close());
  waitFor(far->close());
}

// Two nodes' switches agree on yamux, which the node proposes first.
TEST_F(RavoSwitchTest, YamuxIsProposedFirst) {
  auto a = newRavoSwitch(nodeSwitchParams("a", "127.0.0.1"));
  auto b = newRavoSwitch(nodeSwitchParams("b", "127.0.0.2"));
  waitFor(a->start());
  waitFor(b->start());
  waitFor(a->connect(b->peerInfo->peerId, b->peerInfo->listenAddrs, false));
  // The size check guards `begin()`; the type of that one muxer tells what the two sides agreed
  // on.
  const auto& muxed = a->connManager->muxed;
  ASSERT_EQ(muxed.size(), 1u);
  EXPECT_NE(dynamic_cast<Yamux*>(muxed.begin()->second.front().get()), nullptr);
  waitFor(a->stop());
  waitFor(b->stop());
}

TEST_F(RavoSwitchTest, WebSocketSettings) {
  // The process id in the name keeps test processes that run at the same time out of each other's
  // files.
  auto dir = std::filesystem::temp_directory_path() / ("ravo_switch_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string key = (dir / "key.pem").string(), cert = (dir / "cert.pem").string();
  const std::string cmd =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
      "-subj /CN=ravo -days 1 -keyout " +
      key + " -out " + cert + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  auto p = nodeSwitchParams("a", "127.0.0.1");
  p.wsAddress = ok(MultiAddress::init("/ip4/127.0.0.1/tcp/0/ws").value());
  // The key path names no file while TLS is off, so building the first switch shows that key files
  // are left unread then.
  p.secureKeyPath = (dir / "missing.pem").string();
  p.secureCertPath = cert;
  // A switch with a TCP and a WebSocket transport, TLS only when asked for.
  auto expectTcpAndWs = [](const auto& params, bool secure) {
    auto sw = newRavoSwitch(params);
    ASSERT_EQ(sw->transports.size(), 2u);
    WsTransport* ws = nullptr;
    int tcp = 0;
    // Transports are found by type, so their order is not part of the expectation.
    for (const auto& t : sw->transports) {
      if (auto* w = dynamic_cast<WsTransport*>(t.get())) ws = w;
      if (dynamic_cast<TcpTransport*>(t.get())) ++tcp;
    }
    EXPECT_EQ(tcp, 1);
    ASSERT_NE(ws, nullptr);
    EXPECT_EQ(ws->secure(), secure);
    EXPECT_EQ(ws->tlsFlags.contains(TLSFlags::NoVerifyHost), secure);
    EXPECT_EQ(ws->tlsFlags.contains(TLSFlags::NoVerifyServerName), secure);
  };
  expectTcpAndWs(p, false);
  p.wssEnabled = true;
  EXPECT_THAT(thrownBy(p), HasSubstr("could not read " + p.secureKeyPath));
  // A certificate is a readable file without a private key, so the error moves from reading to
  // parsing.
  p.secureKeyPath = cert;
  EXPECT_THAT(thrownBy(p), HasSubstr("Could not find private key"));
  p.secureKeyPath = key;
  expectTcpAndWs(p, true);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace ravo::testing
