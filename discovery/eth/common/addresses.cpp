/*
 * Converts addresses to and from hex text and derives one from a public key by hashing its raw
 * form.
 */
#include "discovery/eth/common/addresses.h"

#include <algorithm>

namespace ravo {

EthAddress EthAddress::fromHex(std::string_view text) {
  EthAddress a;
  hexToByteArrayStrict(text, a.data);
  return a;
}

std::string to0xHex(const EthAddress& a) {
  return ravo::to0xHex(ByteView(a.data));
}

std::string toString(const EthAddress& a) {
  return to0xHex(a);
}

template <>
EthAddress to<EthAddress>(const EthPublicKey& key) {
  Hash32 h = keccak256(key.toRaw());
  EthAddress a;
  // Skipping 12 of the 32 digest bytes leaves exactly 20.
  std::copy(h.data.begin() + 12, h.data.end(), a.data.begin());
  return a;
}

}  // namespace ravo
