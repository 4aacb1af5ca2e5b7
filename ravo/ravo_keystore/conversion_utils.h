// The JSON form of a stored membership (the plaintext of a keystore entry),
// written by `toJson` and read back by `decode` with errors that name the
// path of the value at fault, and the prover-side conversions: `serialize`
// (the input layout of the prover's Poseidon hash), `toUInt256` and
// `toMembershipIndex`.
//
// Pure functions; any thread.
#pragma once

#include <optional>
#include <span>

#include "foundation/bytes.h"
#include "foundation/json_serialization/json_node.h"
#include "foundation/results.h"
#include "foundation/uint256.h"
#include "ravo/ravo_keystore/protocol_types.h"

namespace ravo::keystore {

JsonNode toJson(ByteView bytes);  // an array of the byte values
JsonNode toJson(const MembershipContract& c);
JsonNode toJson(const IdentityCredential& c);
JsonNode toJson(const KeystoreMembership& m);
// JSON null when absent.
JsonNode toJson(const std::optional<KeystoreMembership>& m);

// The entry's plaintext to a membership: none for JSON null. Text that is not
// JSON is kind 4 ("error during decoding credentials: …"), a value that does
// not read as a membership kind 0 ("error in conversion_utils decode: …").
Result<std::optional<KeystoreMembership>, AppKeystoreError> decode(ByteView plaintext);

// The count as 8 bytes little-endian, then every sequence's bytes.
Bytes serialize(std::span<const Bytes> seqs);
// The first 32 bytes as a little-endian number, missing bytes zero.
UInt256 toUInt256(ByteView bytes);
// The lowest 64 bits.
MembershipIndex toMembershipIndex(const UInt256& v);

}  // namespace ravo::keystore
