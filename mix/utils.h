// Big-endian integer fields of the mix formats and the 94-byte hop address: a
// direct or relayed IPv4 tcp or quic address with its secp256k1 peer ids, the
// only addresses a Sphinx routing block can name.
//
// Pure functions; any thread may call them. Bad input gives a `Result` text.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/bytes.h"
#include "foundation/results.h"

namespace ravo::mix {

// Every byte is zero (true for no bytes): how the formats mark absent fields.
bool allZero(ByteView data);

std::array<uint8_t, 2> uint16ToBytes(uint16_t v);
std::array<uint8_t, 4> uint32ToBytes(uint32_t v);
Result<uint16_t, std::string> bytesToUInt16(ByteView data);
Result<uint32_t, std::string> bytesToUInt32(ByteView data);

// The 94-byte encoding of /ip4/a/tcp/port/p2p/id or /ip4/a/udp/port/quic-v1/p2p/id,
// either optionally followed by /p2p-circuit/p2p/id.
Result<Bytes, std::string> multiAddrToBytes(std::string_view addr);
Result<std::string, std::string> bytesToMultiAddr(ByteView data);

}  // namespace ravo::mix
