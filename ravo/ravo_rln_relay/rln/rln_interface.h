// The node's calls into the RLN prover: each one is a single operation of the
// prover's core entry over `RlnBuffer` views of the node's bytes. An output
// block is copied into the caller's bytes and released at once. A failure
// answers false and its text goes to the Debug log (topic "ravo rln_relay
// ffi"), never to standard error, so peers sending malformed proofs cannot
// flood the host's output.
//
// The prover object is owned through `RlnHandle` and released with it. Its
// tree is the node's loop's; verifications and proofs from a witness read only
// the key and the graph, and run on the RLN relay's own threads as well
// (rln.h says why that is sound). Every call blocks its thread until the
// prover returns.
#pragma once

#include <cstdint>
#include <memory>

#include "foundation/bytes.h"
#include "rln/src/ffi/rln_core.h"

namespace ravo {

struct RlnRelease {
  void operator()(RLN* rln) const noexcept { rlnCoreRelease(rln); }
};
using RlnHandle = std::unique_ptr<RLN, RlnRelease>;

// A view of `bytes` for one call: the bytes must outlive it unchanged.
inline RlnBuffer toBuffer(ByteView bytes) {
  return RlnBuffer{bytes.empty() ? nullptr : bytes.data(), bytes.size()};
}

bool rlnNew(uintptr_t treeDepth, ByteView config, RlnHandle& out);
bool rlnPoseidonHash(ByteView input, Bytes& output);
bool rlnGetMetadata(RLN* rln, Bytes& output);
// Kept in the tree's store, so a prover reopened on the same store reads it
// back; the node itself never writes any.
bool rlnSetMetadata(RLN* rln, ByteView metadata);
bool rlnGenerateProofWithWitness(RLN* rln, ByteView witness, Bytes& output);
// `verdict` is written only when the call succeeds.
bool rlnVerifyWithRoots(RLN* rln, ByteView proof, ByteView roots, bool& verdict);
bool rlnRecoverIdSecret(RLN* rln, ByteView first, ByteView second, Bytes& output);
bool rlnFlush(RLN* rln);
// The prover's own tree: a node keeps its tree on the contract, so only a
// local group (tests, tools) fills this one.
bool rlnSetLeaf(RLN* rln, uint64_t index, ByteView leaf);
bool rlnGetRoot(RLN* rln, Bytes& output);
bool rlnGetProof(RLN* rln, uint64_t index, Bytes& output);

}  // namespace ravo
