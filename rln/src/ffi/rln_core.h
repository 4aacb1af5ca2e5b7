/* The C-callable core under the prover's C functions: each call runs one
 * operation of the prover object and returns NULL on success or its error text
 * (from malloc, released by the caller with free; no line prefix). Outputs and
 * verdicts are written only on success, an output as a block from malloc (NULL
 * for length 0). Nothing raised crosses these functions.
 *
 * The shell of librln.so prints the texts; the node's bindings call the core
 * and keep the text for their caller. The names are not exported by either
 * library. Thread rules are the prover object's: one thread per handle. */
#ifndef RAVO_RLN_CORE_H
#define RAVO_RLN_CORE_H

#include "rln/librln.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum RlnCoreOp {
  RlnSetTree, RlnDeleteLeaf, RlnSetLeaf, RlnGetLeaf, RlnSetNextLeaf, RlnSetLeavesFrom,
  RlnInitTreeWithLeaves, RlnAtomicOperation, RlnSeqAtomicOperation, RlnGetRoot, RlnGetProof,
  RlnProve, RlnVerify, RlnGenerateRlnProof, RlnGenerateRlnProofWithWitness, RlnVerifyRlnProof,
  RlnVerifyWithRoots, RlnKeyGen, RlnSeededKeyGen, RlnExtendedKeyGen, RlnSeededExtendedKeyGen,
  RlnRecoverIdSecret, RlnSetMetadata, RlnGetMetadata, RlnFlush, RlnHash, RlnPoseidonHash
} RlnCoreOp;

char *rlnCoreNew(uintptr_t depth, const RlnBuffer *config, RLN **ctx);
char *rlnCoreNewWithParams(uintptr_t depth, const RlnBuffer *zkey, const RlnBuffer *graph,
                           const RlnBuffer *treeConfig, RLN **ctx);
/* One operation on `ctx` (NULL for the hashes): `index` is the leaf index or
 * depth where the operation takes one, `in1` and `in2` its inputs in order. */
char *rlnCoreCall(RlnCoreOp op, RLN *ctx, uintptr_t index, const RlnBuffer *in1, const RlnBuffer *in2,
                  RlnBuffer *out, bool *verdict);
uintptr_t rlnCoreLeavesSet(RLN *ctx);
/* Frees a handle of rlnCoreNew or rlnCoreNewWithParams; NULL is ignored. */
void rlnCoreRelease(RLN *ctx);

#ifdef __cplusplus
}
#endif

#endif
