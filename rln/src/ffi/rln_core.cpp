/*
 * Maps a flat C interface onto the C++ prover object: an operation code, an optional handle, an
 * index and two input buffers go in, and an error text or null comes out. rlnCoreCall picks the
 * object and catches standard exceptions, then run selects the method and hands its result to one
 * of three converters, for no output, bytes or a verdict. Inputs are viewed in the caller's
 * memory, while outputs and error texts are copied into malloc blocks the caller frees. A handle
 * comes from one of the two creation functions and ends with rlnCoreRelease.
 */
#include "rln/src/ffi/rln_core.h"

#include <cstdlib>
#include <cstring>
#include <exception>

#include "rln/src/public/rln.h"

// The handle type of the C interface is the prover object.
struct RLN {
  ravo::rln::RLN rln;
};

namespace {

using ravo::rln::Bytes;
using ravo::rln::RlnResult;

std::span<const uint8_t> view(const RlnBuffer* b) {
  // A null buffer and a zero length both become the empty view, and ptr is not looked at in either
  // case, so callers may leave it unset for an empty input.
  if (b == nullptr || b->len == 0) return {};
  return {b->ptr, static_cast<size_t>(b->len)};
}

char* copyText(const std::string& s) {
  // Comes from malloc because the C caller releases it with free; the extra byte holds the
  // terminating zero. Running out of memory aborts, since null would read as success.
  char* out = static_cast<char*>(std::malloc(s.size() + 1));
  if (out == nullptr) std::abort();
  std::memcpy(out, s.c_str(), s.size() + 1);
  return out;
}

void give(const Bytes& bytes, RlnBuffer* out) {
  uint8_t* p = nullptr;
  // malloc(0) may return a non-null pointer, so empty output skips it and is handed over as null
  // with length 0.
  if (!bytes.empty()) {
    p = static_cast<uint8_t*>(std::malloc(bytes.size()));
    if (p == nullptr) std::abort();
    std::memcpy(p, bytes.data(), bytes.size());
  }
  *out = {p, bytes.size()};
}

template <class T>
char* failed(const RlnResult<T>& r) {
  return r.isErr() ? copyText(r.error().text) : nullptr;
}

// The object pointer is null for the operations that rlnCoreCall lists as handle-free, so their
// cases may use only static methods and free functions.
char* run(RlnCoreOp op, ravo::rln::RLN* rln, uintptr_t index, const RlnBuffer* in1, const RlnBuffer* in2,
          RlnBuffer* out, bool* verdict) {
  using ravo::rln::RLN;
  // Methods write into this local buffer first; on an error it is dropped and the caller's out
  // stays untouched.
  Bytes o;
  auto produced = [&](const RlnResult<void>& r) -> char* {
    if (r.isErr()) return copyText(r.error().text);
    give(o, out);
    return nullptr;
  };
  auto answered = [&](const RlnResult<bool>& r) -> char* {
    if (r.isErr()) return copyText(r.error().text);
    *verdict = r.value();
    return nullptr;
  };
  const auto a = view(in1), b = view(in2);
  switch (op) {
    // The index argument carries the new tree depth here, not a leaf position.
    case RlnSetTree: return failed(rln->set_tree(index));
    case RlnDeleteLeaf: return failed(rln->delete_leaf(index));
    case RlnSetLeaf: return failed(rln->set_leaf(index, a));
    case RlnGetLeaf: return produced(rln->get_leaf(index, o));
    case RlnSetNextLeaf: return failed(rln->set_next_leaf(a));
    case RlnSetLeavesFrom: return failed(rln->set_leaves_from(index, a));
    case RlnInitTreeWithLeaves: return failed(rln->init_tree_with_leaves(a));
    case RlnAtomicOperation: return failed(rln->atomic_operation(index, a, b));
    case RlnSeqAtomicOperation: return failed(rln->seq_atomic_operation(a, b));
    case RlnGetRoot: rln->get_root(o); return produced(ravo::ok());
    case RlnGetProof: return produced(rln->get_proof(index, o));
    case RlnProve: return produced(rln->prove(a, o));
    case RlnVerify: return answered(rln->verify(a));
    case RlnGenerateRlnProof: return produced(rln->generate_rln_proof(a, o));
    case RlnGenerateRlnProofWithWitness: return produced(rln->generate_rln_proof_with_witness(a, o));
    case RlnVerifyRlnProof: return answered(rln->verify_rln_proof(a));
    case RlnVerifyWithRoots: return answered(rln->verify_with_roots(a, b));
    case RlnKeyGen: RLN::key_gen(o); return produced(ravo::ok());
    case RlnSeededKeyGen: RLN::seeded_key_gen(a, o); return produced(ravo::ok());
    case RlnExtendedKeyGen: RLN::extended_key_gen(o); return produced(ravo::ok());
    case RlnSeededExtendedKeyGen: RLN::seeded_extended_key_gen(a, o); return produced(ravo::ok());
    case RlnRecoverIdSecret: return produced(RLN::recover_id_secret(a, b, o));
    case RlnSetMetadata: return failed(rln->set_metadata(a));
    case RlnGetMetadata: return produced(rln->get_metadata(o));
    case RlnFlush: {
      // The store's own text, without the kind's prefix.
      auto r = rln->flush();
      return r.isErr() ? copyText(r.error().cause) : nullptr;
    }
    case RlnHash: ravo::rln::hash(a, o); return produced(ravo::ok());
    case RlnPoseidonHash: return produced(ravo::rln::poseidon_hash(a, o));
  }
  // The switch has no default, so a number from C that matches no enumerator ends up here instead
  // of being ignored.
  return copyText("unknown operation");
}

}  // namespace

extern "C" {

char* rlnCoreNew(uintptr_t depth, const RlnBuffer* config, RLN** ctx) {
  try {
    auto r = ravo::rln::RLN::new_(depth, view(config));
    if (r.isErr()) return copyText(r.error().text);
    *ctx = new RLN{std::move(r.value())};
    return nullptr;
  } catch (const std::exception& e) {
    return copyText(e.what());
  }
}

char* rlnCoreNewWithParams(uintptr_t depth, const RlnBuffer* zkey, const RlnBuffer* graph,
                           const RlnBuffer* treeConfig, RLN** ctx) {
  try {
    // The handle is stored in ctx only after construction succeeded; on an error ctx keeps its
    // previous value.
    auto r = ravo::rln::RLN::new_with_params(depth, view(zkey), view(graph), view(treeConfig));
    if (r.isErr()) return copyText(r.error().text);
    *ctx = new RLN{std::move(r.value())};
    return nullptr;
  } catch (const std::exception& e) {
    return copyText(e.what());
  }
}

char* rlnCoreCall(RlnCoreOp op, RLN* ctx, uintptr_t index, const RlnBuffer* in1, const RlnBuffer* in2,
                  RlnBuffer* out, bool* verdict) {
  // The key, recovery and hash operations never look at the handle, which may
  // be anything there.
  const bool handleFree = op == RlnKeyGen || op == RlnSeededKeyGen || op == RlnExtendedKeyGen ||
                          op == RlnSeededExtendedKeyGen || op == RlnRecoverIdSecret || op == RlnHash ||
                          op == RlnPoseidonHash;
  try {
    // The member address is formed only for operations that need the object. An operation added to
    // run without using the object belongs in the list above; one listed there by mistake would be
    // called on null.
    return run(op, handleFree ? nullptr : &ctx->rln, index, in1, in2, out, verdict);
  } catch (const std::exception& e) {
    return copyText(e.what());
  }
}

uintptr_t rlnCoreLeavesSet(RLN* ctx) {
  return ctx->rln.leaves_set();
}

void rlnCoreRelease(RLN* ctx) {
  // Matches the new in the creation functions. Buffers and texts already handed out are separate
  // malloc blocks and stay valid.
  delete ctx;
}

}  // extern "C"
