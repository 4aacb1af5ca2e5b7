// The RLN records of relay messages: `RateLimitProof`, the proof a rate-limited
// message carries in its proof field, with its protobuf form; `ProofMetadata`,
// what the nullifier log keeps of a received proof; the identifier this node
// proves under; and `RLNWitnessInput`, the witness handed to the prover.
//
// Plain values; every function here is pure and may run on any thread.
#pragma once

#include <array>
#include <cstdint>

#include "foundation/bytes.h"
#include "libp2p/protobuf/minprotobuf.h"

namespace ravo {

// A field element of the prover: 32 bytes, least significant first.
using RlnField = std::array<uint8_t, 32>;
using MerkleNode = RlnField;
using Epoch = RlnField;
using Nullifier = RlnField;
using RlnIdentifier = RlnField;
// The compressed zero-knowledge proof.
using ZKSNARK = std::array<uint8_t, 128>;

struct RateLimitProof {
  ZKSNARK proof{};
  MerkleNode merkleRoot{};
  RlnField shareX{};
  RlnField shareY{};
  Nullifier nullifier{};
  Epoch epoch{};
  RlnIdentifier rlnIdentifier{};
  // Poseidon of `epoch` and `rlnIdentifier`: held locally, never sent, and
  // all zero after decoding.
  RlnField externalNullifier{};

  // Decodes a message's proof field. An absent field stays all zero, a short
  // one is zero-filled and a long one cut, so only malformed protobuf fails.
  static ProtoResult<RateLimitProof> init(ByteView data);
  friend bool operator==(const RateLimitProof&, const RateLimitProof&) = default;
};

// All seven fields every time: 335 bytes, without a length prefix.
ProtoBuffer encode(const RateLimitProof& proof);

struct ProofMetadata {
  Nullifier nullifier{};
  RlnField shareX{};
  RlnField shareY{};
  RlnField externalNullifier{};
  friend bool operator==(const ProofMetadata&, const ProofMetadata&) = default;
};

// "rln/ravo-rln-relay/v2.0.0", zero-padded to 32 bytes.
inline constexpr RlnIdentifier DefaultRlnIdentifier = [] {
  constexpr char text[] = "rln/ravo-rln-relay/v2.0.0";
  RlnIdentifier id{};
  for (size_t i = 0; i + 1 < sizeof text; ++i) id[i] = static_cast<uint8_t>(text[i]);
  return id;
}();

struct RLNWitnessInput {
  RlnField identity_secret{};
  RlnField user_message_limit{};
  RlnField message_id{};
  // The Merkle path's siblings, 32 bytes each, the leaf level's first.
  Bytes path_elements;
  // One byte (0 or 1) per level, the leaf level first.
  Bytes identity_path_index;
  RlnField x{};
  RlnField external_nullifier{};
};

}  // namespace ravo
