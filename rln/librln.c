/* The thirty C functions of librln.so: shells over the prover's core that
 * print the failure line. Written in C because `new` is not a C++ name. */
#include "rln/librln.h"

#include <stdio.h>
#include <stdlib.h>

#include "rln/src/ffi/rln_core.h"

/* Takes over the core's error string: a null pointer means success, otherwise the text is printed
   and released with free. The string must therefore be a malloc block, and a caller must not touch
   it after this returns false. */
static bool report(char *error, const char *prefix) {
  if (error == NULL) return true;
  fprintf(stderr, "%s%s\n", prefix, error);
  free(error);
  return false;
}

/* Shared route of the functions that act on a handle or hash a buffer. A wrapper fills the slots
   its operation uses and passes NULL or 0 for the others, and the core tells the operations apart
   by op alone. */
static bool call(RlnCoreOp op, RLN *ctx, uintptr_t index, const RlnBuffer *in1, const RlnBuffer *in2,
                 RlnBuffer *output, bool *verdict) {
  /* Out-parameters change only on success. */
  RlnBuffer out = {NULL, 0};
  bool answer = false;
  /* The core runs first, as the argument of report, so a failure returns here before either
     out-parameter has been touched. */
  if (!report(rlnCoreCall(op, ctx, index, in1, in2, &out, &answer), "execution error: ")) return false;
  /* Copies the pointer and length, which hands the block to the caller. Wrappers without an output
     pass NULL and skip this. */
  if (output != NULL) *output = out;
  if (verdict != NULL) *verdict = answer;
  return true;
}

static const char kCreation[] = "could not instantiate rln: ";

/* The handle goes to a local first, so on failure the caller's ctx keeps its earlier value. */
bool new(uintptr_t tree_depth, const RlnBuffer *config, RLN **ctx) {
  RLN *made = NULL;
  if (!report(rlnCoreNew(tree_depth, config, &made), kCreation)) return false;
  *ctx = made;
  return true;
}

bool new_with_params(uintptr_t tree_depth, const RlnBuffer *zkey, const RlnBuffer *graph,
                     const RlnBuffer *tree_config, RLN **ctx) {
  RLN *made = NULL;
  if (!report(rlnCoreNewWithParams(tree_depth, zkey, graph, tree_config, &made), kCreation)) return false;
  *ctx = made;
  return true;
}

/* The new depth travels in the index slot, as call has no parameter of its own for it. */
bool set_tree(RLN *ctx, uintptr_t tree_depth) { return call(RlnSetTree, ctx, tree_depth, NULL, NULL, NULL, NULL); }
bool delete_leaf(RLN *ctx, uintptr_t index) { return call(RlnDeleteLeaf, ctx, index, NULL, NULL, NULL, NULL); }
bool set_leaf(RLN *ctx, uintptr_t index, const RlnBuffer *input) {
  return call(RlnSetLeaf, ctx, index, input, NULL, NULL, NULL);
}
bool get_leaf(RLN *ctx, uintptr_t index, RlnBuffer *output) {
  return call(RlnGetLeaf, ctx, index, NULL, NULL, output, NULL);
}
/* Returns a number rather than a status, so it goes round call and report and has no way to signal
   a failure. */
uintptr_t leaves_set(RLN *ctx) { return rlnCoreLeavesSet(ctx); }
bool set_next_leaf(RLN *ctx, const RlnBuffer *input) { return call(RlnSetNextLeaf, ctx, 0, input, NULL, NULL, NULL); }
bool set_leaves_from(RLN *ctx, uintptr_t index, const RlnBuffer *input) {
  return call(RlnSetLeavesFrom, ctx, index, input, NULL, NULL, NULL);
}
bool init_tree_with_leaves(RLN *ctx, const RlnBuffer *input) {
  return call(RlnInitTreeWithLeaves, ctx, 0, input, NULL, NULL, NULL);
}
/* Leaves go in the first input slot and indices in the second. Both have the same type, so the
   compiler would not notice a swap. */
bool atomic_operation(RLN *ctx, uintptr_t index, const RlnBuffer *leaves, const RlnBuffer *indices) {
  return call(RlnAtomicOperation, ctx, index, leaves, indices, NULL, NULL);
}
/* Takes no index from the caller; the slot is filled with 0. */
bool seq_atomic_operation(RLN *ctx, const RlnBuffer *leaves, const RlnBuffer *indices) {
  return call(RlnSeqAtomicOperation, ctx, 0, leaves, indices, NULL, NULL);
}
bool get_root(RLN *ctx, RlnBuffer *output) { return call(RlnGetRoot, ctx, 0, NULL, NULL, output, NULL); }
bool get_proof(RLN *ctx, uintptr_t index, RlnBuffer *output) {
  return call(RlnGetProof, ctx, index, NULL, NULL, output, NULL);
}
bool prove(RLN *ctx, const RlnBuffer *input, RlnBuffer *output) {
  return call(RlnProve, ctx, 0, input, NULL, output, NULL);
}
bool verify(RLN *ctx, const RlnBuffer *input, bool *verdict) {
  return call(RlnVerify, ctx, 0, input, NULL, NULL, verdict);
}
bool generate_rln_proof(RLN *ctx, const RlnBuffer *input, RlnBuffer *output) {
  return call(RlnGenerateRlnProof, ctx, 0, input, NULL, output, NULL);
}
bool generate_rln_proof_with_witness(RLN *ctx, const RlnBuffer *input, RlnBuffer *output) {
  return call(RlnGenerateRlnProofWithWitness, ctx, 0, input, NULL, output, NULL);
}
bool verify_rln_proof(RLN *ctx, const RlnBuffer *input, bool *verdict) {
  return call(RlnVerifyRlnProof, ctx, 0, input, NULL, NULL, verdict);
}
/* The roots use the second input slot, which verify_rln_proof leaves NULL. */
bool verify_with_roots(RLN *ctx, const RlnBuffer *input, const RlnBuffer *roots, bool *verdict) {
  return call(RlnVerifyWithRoots, ctx, 0, input, roots, NULL, verdict);
}
/* The key functions ignore their handle. */
bool key_gen(RLN *ctx, RlnBuffer *output) { return call(RlnKeyGen, ctx, 0, NULL, NULL, output, NULL); }
bool seeded_key_gen(RLN *ctx, const RlnBuffer *input, RlnBuffer *output) {
  return call(RlnSeededKeyGen, ctx, 0, input, NULL, output, NULL);
}
bool extended_key_gen(RLN *ctx, RlnBuffer *output) {
  return call(RlnExtendedKeyGen, ctx, 0, NULL, NULL, output, NULL);
}
bool seeded_extended_key_gen(RLN *ctx, const RlnBuffer *input, RlnBuffer *output) {
  return call(RlnSeededExtendedKeyGen, ctx, 0, input, NULL, output, NULL);
}
bool recover_id_secret(RLN *ctx, const RlnBuffer *first, const RlnBuffer *second, RlnBuffer *output) {
  return call(RlnRecoverIdSecret, ctx, 0, first, second, output, NULL);
}
bool set_metadata(RLN *ctx, const RlnBuffer *input) { return call(RlnSetMetadata, ctx, 0, input, NULL, NULL, NULL); }
bool get_metadata(RLN *ctx, RlnBuffer *output) { return call(RlnGetMetadata, ctx, 0, NULL, NULL, output, NULL); }
bool flush(RLN *ctx) { return call(RlnFlush, ctx, 0, NULL, NULL, NULL, NULL); }
/* The two hash functions take no handle and give the core a NULL ctx, so the core's branches for
   these operations must not depend on one. */
bool hash(const RlnBuffer *input, RlnBuffer *output) { return call(RlnHash, NULL, 0, input, NULL, output, NULL); }
bool poseidon_hash(const RlnBuffer *input, RlnBuffer *output) {
  return call(RlnPoseidonHash, NULL, 0, input, NULL, output, NULL);
}
