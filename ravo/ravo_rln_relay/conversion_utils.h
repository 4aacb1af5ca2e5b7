// The node's side of the prover's byte layouts: node values as 32-byte field
// elements (least significant byte first), the 32-byte epoch, the witness of
// `generate_rln_proof_with_witness`, the proof and roots inputs of
// `verify_with_roots`, the hex text of a field element for log records, and
// the 32-byte contract-call word of a 32-bit value.
//
// Pure functions of their inputs (`toEpoch` also writes a Trace record); any
// thread.
#pragma once

#include <concepts>
#include <cstdint>
#include <ranges>
#include <string>

#include "foundation/bytes.h"
#include "foundation/uint256.h"
#include "ravo/ravo_rln_relay/protocol_types.h"

namespace ravo {

// The first 32 bytes, zero-filled when shorter.
RlnField seqToField(ByteView bytes);
RlnField uint64ToField(uint64_t value);
RlnField UInt256ToField(const UInt256& value);
// The field element's canonical bytes: its value reduced modulo r, so that
// value + k·r, another writing of the same element, gives the same bytes.
RlnField canonicalField(const RlnField& field);
// `depth` bytes, byte i holding bit i of the index (least significant first).
Bytes uint64ToIndex(uint64_t index, size_t depth);

Epoch toEpoch(uint64_t epochNumber);
// Bytes 0 to 7, little-endian; the rest is ignored.
uint64_t fromEpoch(const Epoch& epoch);

// The length as 8 bytes little-endian, then the bytes.
Bytes encodeLengthPrefix(ByteView bytes);

// The witness: 836 bytes for a tree of depth 20.
Bytes serialize(const RLNWitnessInput& witness);
// The proof input of a verification: the proof and its five values (with the
// external nullifier the caller has filled), then the length-prefixed signal.
Bytes serialize(const RateLimitProof& proof, ByteView signal);
// The roots input of a verification: the roots back to back, no count.
template <std::ranges::input_range Roots>
requires std::same_as<std::ranges::range_value_t<Roots>, MerkleNode> Bytes serialize(const Roots& roots) {
  Bytes out;
  for (const MerkleNode& r : roots) out.insert(out.end(), r.begin(), r.end());
  return out;
}

// The bytes last to first in lower-case hex: for a field element, its value
// most significant digit first, 64 digits.
std::string inHex(ByteView bytes);

// 28 zero bytes, then the value big-endian.
std::array<uint8_t, 32> encode(uint32_t value);

}  // namespace ravo
