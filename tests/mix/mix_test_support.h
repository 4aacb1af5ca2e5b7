// Helpers shared by the mixnet tests: reproducible keys, secp256k1 peer ids and
// hop addresses, and fixed random draws for packet building.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "libp2p/crypto/crypto.h"
#include "libp2p/key_test_support.h"
#include "libp2p/peerid.h"
#include "mix/sphinx.h"
#include "mix/utils.h"

namespace ravo::mix::testing {

using ravo::testing::hex;
using ravo::testing::loadJson;
using ravo::testing::testRng;

inline PeerId secpPeerId(HmacDrbgContext& rng) {
  auto key = PrivateKey::random(PKScheme::Secp256k1, rng).value();
  return PeerId::init(key).value();
}

inline std::string tcpAddr(int port, const PeerId& id, std::string ip = "127.0.0.1") {
  return "/ip4/" + ip + "/tcp/" + std::to_string(port) + "/p2p/" + toString(id);
}

inline Hop hopOf(const std::string& addr) {
  return Hop::init(multiAddrToBytes(addr).value());
}

struct KeyPairs {
  std::vector<FieldElement> priv, pub;
};

inline KeyPairs keyPairs(size_t n, HmacDrbgContext& rng) {
  KeyPairs k;
  for (size_t i = 0; i < n; ++i) {
    k.priv.push_back(Curve25519::random(rng));
    k.pub.push_back(Curve25519::publicKey(k.priv.back()));
  }
  return k;
}

// Draws from a generator the test seeded, so packets reproduce.
inline SphinxRandom seededRandom(HmacDrbgRef rng) {
  return SphinxRandom{
      [rng]() -> Result<FieldElement, std::string> { return ok(Curve25519::random(*rng)); },
      [rng]() -> Result<Key16, std::string> { return ok(rng->generate<16>()); },
  };
}

inline Bytes randomBytes(HmacDrbgContext& rng, size_t n) {
  Bytes b(n);
  rng.generate(b);
  return b;
}

}  // namespace ravo::mix::testing
