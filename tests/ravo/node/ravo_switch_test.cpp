// The node's switch: its limits and peer store, its key, and the WebSocket
// settings, which this build refuses after reading the key and certificate.
#include <gmock/gmock.h>

#include <cstdlib>
#include <filesystem>

#include "ravo/node/node_fixture.h"

namespace ravo::testing {
namespace {

using ::testing::HasSubstr;

class RavoSwitchTest : public SwitchTest {};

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
  auto sw = newRavoSwitch(p);
  EXPECT_EQ(sw->peerStore->capacity, 250);
  EXPECT_EQ(sw->peerInfo->peerId, testPeerId("a"));
  EXPECT_EQ(sw->transports.size(), 1u);
  p.peerStoreCapacity = ok(int64_t{1000});
  EXPECT_EQ(newRavoSwitch(p)->peerStore->capacity, 1000);
  p.peerStoreCapacity = {};
  p.maxConnections = std::numeric_limits<int64_t>::max() / 4;
  EXPECT_THAT(thrownBy(p), HasSubstr("peer store capacity overflows"));
}

// Two nodes' switches agree on yamux, which the node proposes first.
TEST_F(RavoSwitchTest, YamuxIsProposedFirst) {
  auto a = newRavoSwitch(nodeSwitchParams("a", "127.0.0.1"));
  auto b = newRavoSwitch(nodeSwitchParams("b", "127.0.0.2"));
  waitFor(a->start());
  waitFor(b->start());
  waitFor(a->connect(b->peerInfo->peerId, b->peerInfo->listenAddrs, false));
  const auto& muxed = a->connManager->muxed;
  ASSERT_EQ(muxed.size(), 1u);
  EXPECT_NE(dynamic_cast<Yamux*>(muxed.begin()->second.front().get()), nullptr);
  waitFor(a->stop());
  waitFor(b->stop());
}

TEST_F(RavoSwitchTest, WebSocketSettings) {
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
  p.secureKeyPath = (dir / "missing.pem").string();
  p.secureCertPath = cert;
  EXPECT_THAT(thrownBy(p), HasSubstr("the WebSocket transport is not available in this build"));
  p.wssEnabled = true;
  EXPECT_THAT(thrownBy(p), HasSubstr("could not read " + p.secureKeyPath));
  p.secureKeyPath = cert;
  EXPECT_THAT(thrownBy(p), HasSubstr("Could not find private key"));
  p.secureKeyPath = key;
  EXPECT_THAT(thrownBy(p), HasSubstr("the WebSocket transport is not available in this build"));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace ravo::testing
