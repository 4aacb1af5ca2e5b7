/*
 * Checks how a peer id is read out of a pool address, and that the public and full node records
 * give back the fields they were built from.
 */
#include "mix/mix_node.h"

#include <gtest/gtest.h>

#include <cstring>

#include "mix_test_support.h"

namespace ravo::mix {
namespace {

TEST(MixNode, PeerIdFromPoolAddress) {
  auto rng = testing::testRng("mix node");
  PeerId id = testing::secpPeerId(*rng);
  EXPECT_EQ(getPeerIdFromMultiAddr(testing::tcpAddr(60001, id)).value(), id);
  struct Row {
    std::string addr;
    const char* error;
  };
  // A wrong transport or a missing id part fails the format check. With a trailing slash the id
  // part exists but is empty, so the peer id parser reports it instead.
  const Row rows[] = {
      {"/ip4/127.0.0.1/udp/60001/quic-v1/p2p/" + toString(id), "Invalid multiaddress format"},
      {"/ip4/127.0.0.1/tcp/60001/p2p", "Invalid multiaddress format"},
      {"/ip4/127.0.0.1/tcp/60001/p2p/notapeerid", "peerid: incorrect PeerId string"},
      {"/ip4/127.0.0.1/tcp/60001/p2p/", "peerid: incorrect PeerId string"},
  };
  for (const auto& r : rows) EXPECT_EQ(getPeerIdFromMultiAddr(r.addr).error(), r.error) << r.addr;
}

TEST(MixNode, Records) {
  auto rng = testing::testRng("mix node records");
  auto [priv, pub] = generateKeyPair().value();
  // The address ends in "x", which is no peer id: the record keeps the text without checking it.
  auto pubInfo = createMixPubInfo("/ip4/1.2.3.4/tcp/1/p2p/x", pub);
  auto [addr, key, sk] = getMixPubInfo(pubInfo);
  EXPECT_EQ(addr, "/ip4/1.2.3.4/tcp/1/p2p/x");
  EXPECT_EQ(key, pub);
  const secp256k1_pubkey zero{};
  EXPECT_EQ(std::memcmp(&sk.data, &zero, sizeof zero), 0);

  auto skPriv = SkSecretKey::random(*rng);
  auto info = initMixNodeInfo("a", pub, priv, getPublicKey(skPriv), skPriv);
  // Both mix keys have the same type, so swapping them would still compile; the comparisons below
  // catch that.
  auto [a, mpub, mpriv, lpub, lpriv] = getMixNodeInfo(info);
  EXPECT_EQ(mpriv, priv);
  EXPECT_EQ(mpub, pub);
  EXPECT_EQ(lpub, getPublicKey(skPriv));
  EXPECT_EQ(lpriv.data, skPriv.data);
}

}  // namespace
}  // namespace ravo::mix
