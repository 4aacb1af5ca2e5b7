/*
 * Packs and unpacks the identity records of mix nodes, and reads the peer id off the end of a pool
 * address.
 */
#include "mix/mix_node.h"

#include <utility>

namespace ravo::mix {

MixNodeInfo initMixNodeInfo(std::string multiAddr, const FieldElement& mixPubKey, const FieldElement& mixPrivKey,
                            const SkPublicKey& libp2pPubKey, const SkSecretKey& libp2pPrivKey) {
  return {std::move(multiAddr), mixPubKey, mixPrivKey, libp2pPubKey, libp2pPrivKey};
}

// The tuple holds copies, private keys included, so it needs the same care as the record.
std::tuple<std::string, FieldElement, FieldElement, SkPublicKey, SkSecretKey> getMixNodeInfo(
    const MixNodeInfo& info) {
  return {info.multiAddr, info.mixPubKey, info.mixPrivKey, info.libp2pPubKey, info.libp2pPrivKey};
}

MixPubInfo createMixPubInfo(std::string multiAddr, const FieldElement& mixPubKey) {
  return {std::move(multiAddr), mixPubKey, SkPublicKey{}};
}

std::tuple<std::string, FieldElement, SkPublicKey> getMixPubInfo(const MixPubInfo& info) {
  return {info.multiAddr, info.mixPubKey, info.libp2pPubKey};
}

Result<PeerId, std::string> getPeerIdFromMultiAddr(std::string_view addr) {
  // Counting starts at one, so "/a/b/c/d/e/f" has six slashes and seven components, the first one
  // empty; `last` ends at 11, the start of "f".
  size_t components = 1, last = 0;
  for (size_t i = 0; i < addr.size(); ++i) {
    if (addr[i] == '/') {
      ++components;
      last = i + 1;
    }
  }
  if (components != 7) return err(std::string("Invalid multiaddress format"));
  return PeerId::init(addr.substr(last));
}

}  // namespace ravo::mix
