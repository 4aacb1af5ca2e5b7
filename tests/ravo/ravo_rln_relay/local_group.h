// `LocalGroup`: RLN members in the prover's own tree (depth 20), so proofs
// can be made and verified through the node's bindings without a chain; and
// the small conversions its users share. Failures of the prover on these
// fixed inputs are defects.
//
// Belongs to the loop of its user; used by the RLN tests and benchmarks.
#pragma once

#include <algorithm>
#include <initializer_list>
#include <string>
#include <vector>

#include "discovery/eth/common/hashes.h"
#include "foundation/errors.h"
#include "ravo/ravo_rln_relay/conversion_utils.h"
#include "ravo/ravo_rln_relay/rln/wrappers.h"

namespace ravo::testing {

inline constexpr uint64_t RlnTestDepth = 20;

struct LocalMember {
  RlnField idSecretHash{};
  RlnField idCommitment{};
  uint64_t userMessageLimit = 0;
  uint64_t index = 0;
};

inline RlnField field(std::initializer_list<uint8_t> lowBytes) {
  RlnField f{};
  std::copy(lowBytes.begin(), lowBytes.end(), f.begin());
  return f;
}

inline Bytes bytesOf(const RlnField& f) {
  return Bytes(f.begin(), f.end());
}

inline RlnField poseidonOf(std::initializer_list<RlnField> inputs) {
  std::vector<Bytes> in;
  for (const RlnField& f : inputs) in.push_back(bytesOf(f));
  auto h = poseidon(in);
  if (h.isErr()) raiseAssert("poseidon of test values failed");
  return h.value();
}

// The prover's 288-byte form of a proof: proof, root, external nullifier,
// x, y, nullifier.
inline Bytes proofValues(const RateLimitProof& p) {
  Bytes b = serialize(p, Bytes{});
  b.resize(288);
  return b;
}

// A 204-byte metadata record as a prover keeps it: the persisted value and
// the chain id little-endian, the 20 address bytes, then the root count and
// up to five roots, root r filled with the byte r + 1.
inline Bytes rlnMetadataRecord(uint64_t persistedValue, uint64_t chainId, ByteView address,
                               uint64_t rootCount) {
  Bytes b(RlnMetadataSize, 0);
  for (size_t i = 0; i < 8; ++i) {
    b[i] = static_cast<uint8_t>(persistedValue >> (8 * i));
    b[8 + i] = static_cast<uint8_t>(chainId >> (8 * i));
    b[36 + i] = static_cast<uint8_t>(rootCount >> (8 * i));
  }
  std::copy_n(address.begin(), std::min<size_t>(address.size(), 20), b.begin() + 16);
  for (size_t r = 0; r < std::min<uint64_t>(rootCount, 5); ++r)
    std::fill_n(b.begin() + static_cast<ptrdiff_t>(44 + 32 * r), 32, static_cast<uint8_t>(r + 1));
  return b;
}

class LocalGroup {
 public:
  LocalGroup() {
    auto created = createRLNInstanceLocal(RlnTestDepth);
    if (created.isErr()) raiseAssert("the test prover could not be created");
    rln = std::move(created.value());
  }

  // A member whose secret is made from `seed`, put at `index`.
  LocalMember add(uint8_t seed, uint64_t index, uint64_t limit) {
    LocalMember m;
    m.idSecretHash = field({seed, 0x5A});
    m.idCommitment = poseidonOf({m.idSecretHash});
    m.userMessageLimit = limit;
    m.index = index;
    auto leaf = toLeaf(RateCommitment{bytesOf(m.idCommitment), limit});
    if (leaf.isErr() || !rlnSetLeaf(rln.get(), index, leaf.value())) raiseAssert("set_leaf failed");
    return m;
  }

  MerkleNode root() {
    Bytes out;
    if (!rlnGetRoot(rln.get(), out)) raiseAssert("get_root failed");
    MerkleNode r{};
    std::copy_n(out.begin(), std::min<size_t>(out.size(), 32), r.begin());
    return r;
  }

  // The member's path elements, leaf level first, as the witness takes them.
  Bytes pathElements(uint64_t index) {
    Bytes out;
    if (!rlnGetProof(rln.get(), index, out)) raiseAssert("get_proof failed");
    const uint64_t n = out.size() >= 8 ? out[0] : 0;
    return Bytes(out.begin() + 8, out.begin() + 8 + static_cast<ptrdiff_t>(32 * n));
  }

  // The witness of a proof of `signal` by `m` for the epoch and id.
  RLNWitnessInput witness(const LocalMember& m, ByteView signal, const Epoch& epoch,
                          uint64_t messageId, const RlnIdentifier& id = DefaultRlnIdentifier) {
    RLNWitnessInput w;
    w.identity_secret = m.idSecretHash;
    w.user_message_limit = uint64ToField(m.userMessageLimit);
    w.message_id = uint64ToField(messageId);
    w.path_elements = pathElements(m.index);
    w.identity_path_index = uint64ToIndex(m.index, RlnTestDepth);
    w.x = keccak256(signal).data;
    w.external_nullifier = poseidonOf({epoch, id});
    return w;
  }

  // That proof, through the bindings.
  Result<RateLimitProof, std::string> prove(const LocalMember& m, ByteView signal,
                                            const Epoch& epoch, uint64_t messageId,
                                            const RlnIdentifier& id = DefaultRlnIdentifier) {
    const RLNWitnessInput w = witness(m, signal, epoch, messageId, id);
    Bytes out;
    if (!rlnGenerateProofWithWitness(rln.get(), serialize(w), out) || out.size() < 288) {
      return err(std::string("Failed to generate proof"));
    }
    RateLimitProof p;
    std::copy_n(out.begin(), 128, p.proof.begin());
    std::copy_n(out.begin() + 128, 32, p.merkleRoot.begin());
    std::copy_n(out.begin() + 160, 32, p.externalNullifier.begin());
    std::copy_n(out.begin() + 192, 32, p.shareX.begin());
    std::copy_n(out.begin() + 224, 32, p.shareY.begin());
    std::copy_n(out.begin() + 256, 32, p.nullifier.begin());
    p.epoch = epoch;
    p.rlnIdentifier = id;
    return ok(p);
  }

  // The prover's verdict over `roots`.
  Result<bool, std::string> verify(RateLimitProof p, ByteView signal,
                                   const std::vector<MerkleNode>& roots) {
    p.externalNullifier = poseidonOf({p.epoch, p.rlnIdentifier});
    bool verdict = false;
    if (!rlnVerifyWithRoots(rln.get(), serialize(p, signal), serialize(roots), verdict)) {
      return err(std::string("could not verify the proof"));
    }
    return ok(verdict);
  }

  RlnHandle rln;
};

}  // namespace ravo::testing
