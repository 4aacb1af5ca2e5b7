// Who a mix node is: the node's own identity as a mix node (`MixNodeInfo`, with
// its private keys, held by the mix protocol object) and the public description
// of a pool node (`MixPubInfo`, read when a path is built), plus the peer id of a
// pool address.
//
// Plain value records; whoever holds one owns it. The private keys have no text
// form here and must not be logged.
#pragma once

#include <string>
#include <string_view>
#include <tuple>

#include "foundation/results.h"
#include "libp2p/crypto/secp.h"
#include "libp2p/peerid.h"
#include "mix/curve25519.h"

namespace ravo::mix {

struct MixNodeInfo {
  std::string multiAddr;
  FieldElement mixPubKey{};
  FieldElement mixPrivKey{};
  SkPublicKey libp2pPubKey;
  SkSecretKey libp2pPrivKey;
};

struct MixPubInfo {
  std::string multiAddr;
  FieldElement mixPubKey{};
  SkPublicKey libp2pPubKey;
};

MixNodeInfo initMixNodeInfo(std::string multiAddr, const FieldElement& mixPubKey, const FieldElement& mixPrivKey,
                            const SkPublicKey& libp2pPubKey, const SkSecretKey& libp2pPrivKey);
std::tuple<std::string, FieldElement, FieldElement, SkPublicKey, SkSecretKey> getMixNodeInfo(
    const MixNodeInfo& info);
// The secp256k1 key stays all zero.
MixPubInfo createMixPubInfo(std::string multiAddr, const FieldElement& mixPubKey);
std::tuple<std::string, FieldElement, SkPublicKey> getMixPubInfo(const MixPubInfo& info);

// The peer id, the last of exactly seven "/"-separated components.
Result<PeerId, std::string> getPeerIdFromMultiAddr(std::string_view addr);

}  // namespace ravo::mix
