// Ethereum account addresses: the last 20 bytes of the Keccak-256 of a public
// key's 64-byte raw form. The Ethereum client takes its default account from
// the node's key this way, and the RLN layer reads contract addresses from
// their hex text.
//
// Plain values; usable from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "discovery/eth/common/keys.h"

namespace ravo {

struct EthAddress {
  std::array<uint8_t, 20> data{};

  // An optional "0x"/"0X", then exactly 40 hexadecimal digits of either case;
  // the hex decoder's `ValueError` otherwise.
  static EthAddress fromHex(std::string_view text);

  friend bool operator==(const EthAddress&, const EthAddress&) = default;
};

// "0x" and 40 lower-case hexadecimal digits (no mixed-case checksum form).
std::string to0xHex(const EthAddress& a);
std::string toString(const EthAddress& a);

// Conversions of a public key by target type: `to<EthAddress>(key)`.
template <class T>
T to(const EthPublicKey& key) = delete;
template <>
EthAddress to<EthAddress>(const EthPublicKey& key);

}  // namespace ravo
