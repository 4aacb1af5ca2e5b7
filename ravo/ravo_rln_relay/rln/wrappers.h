// The node's operations over the RLN prover: creating the prover object with
// the node's fixed configuration, Poseidon hashing, the leaf of a rate
// commitment, the metadata the prover keeps with its tree, and the
// nullifier-log entry of a received proof. Each reaches the prover through
// `rln_interface` and reports a failure as a fixed text.
//
// Stateless; runs on the loop that owns the prover handle it is given.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "foundation/results.h"
#include "foundation/uint256.h"
#include "ravo/ravo_rln_relay/protocol_types.h"
#include "ravo/ravo_rln_relay/rln/rln_interface.h"

namespace ravo {

// The input of a membership leaf.
struct RateCommitment {
  Bytes idCommitment;
  uint64_t userMessageLimit = 0;
};

// What the prover keeps with its tree, as a node persists it.
struct RlnMetadata {
  uint64_t persistedValue = 0;  // carried, not interpreted
  UInt256 chainId;
  std::string contractAddress;  // "0x" and 40 lower-case hex digits
  std::vector<MerkleNode> validRoots;
};

inline constexpr size_t RlnMetadataSize = 204;

// The compact JSON configuration text the prover is created with: 143 bytes
// at depth 20.
std::string rlnConfigText(uint64_t depth);

Result<RlnHandle, std::string> createRLNInstanceLocal(uint64_t depth);
// The same, setting the creation-duration gauge whether or not it succeeds.
Result<RlnHandle, std::string> createRLNInstance(uint64_t depth);

// Poseidon of field elements (32 bytes each), sent as their count and their
// bytes; "error in poseidon hash" when the prover refuses.
Result<RlnField, std::string> poseidon(std::span<const Bytes> inputs);
// Poseidon(idCommitment, the limit as a field element).
Result<Bytes, std::string> toLeaf(const RateCommitment& commitment);

// The prover's metadata; none when it holds none.
Result<std::optional<RlnMetadata>, std::string> getMetadata(RLN* rln);
// Reads the bytes `get_metadata` gave: none when empty; "could not get the
// metadata" unless they are one 204-byte record holding at most five roots.
Result<std::optional<RlnMetadata>, std::string> decodeRlnMetadata(ByteView bytes);
// A count-prefixed root list; takes no more roots than the bytes hold.
std::vector<MerkleNode> deserialize(ByteView bytes);

// The nullifier-log entry of a proof: its nullifier and shares, with the
// external nullifier recomputed from its epoch and identifier (the field
// itself does not travel).
Result<ProofMetadata, std::string> extractMetadata(const RateLimitProof& proof);

}  // namespace ravo
