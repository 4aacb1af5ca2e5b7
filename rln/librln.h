/* librln: the RLN prover's thirty C functions.
 *
 * Buffers cross as `RlnBuffer`, a pointer and a length. An input buffer is read
 * during the call only (a length of 0 reads nothing; the pointer may then be
 * null). On success an output buffer receives a block from malloc that the
 * caller releases with free (a null pointer when its length is 0); on failure
 * it is left as it was. Every function but `leaves_set` returns true on
 * success; on failure it writes one line to standard error ("could not
 * instantiate rln: " for the two creations, "execution error: " otherwise,
 * then the error's text) and returns false. A verdict is written only on
 * success: true with a false verdict means the proof was examined and is not
 * valid.
 *
 * A handle is used by one thread at a time; distinct handles may run on
 * distinct threads. No function destroys a handle.
 *
 * The embedded key is a development key from a single-party setup of the
 * library's own circuit (see rln/resources/README.md). */
#ifndef LIBRLN_H
#define LIBRLN_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct RlnBuffer {
  const uint8_t *ptr;
  uintptr_t len;
} RlnBuffer;

typedef struct RLN RLN;

/* `new` is a keyword of C++: the functions are declared for C callers only. */
#ifndef __cplusplus
bool new(uintptr_t tree_depth, const RlnBuffer *config, RLN **ctx);
bool new_with_params(uintptr_t tree_depth, const RlnBuffer *zkey, const RlnBuffer *graph,
                     const RlnBuffer *tree_config, RLN **ctx);
bool set_tree(RLN *ctx, uintptr_t tree_depth);
bool delete_leaf(RLN *ctx, uintptr_t index);
bool set_leaf(RLN *ctx, uintptr_t index, const RlnBuffer *input);
bool get_leaf(RLN *ctx, uintptr_t index, RlnBuffer *output);
uintptr_t leaves_set(RLN *ctx);
bool set_next_leaf(RLN *ctx, const RlnBuffer *input);
bool set_leaves_from(RLN *ctx, uintptr_t index, const RlnBuffer *input);
bool init_tree_with_leaves(RLN *ctx, const RlnBuffer *input);
bool atomic_operation(RLN *ctx, uintptr_t index, const RlnBuffer *leaves, const RlnBuffer *indices);
bool seq_atomic_operation(RLN *ctx, const RlnBuffer *leaves, const RlnBuffer *indices);
bool get_root(RLN *ctx, RlnBuffer *output);
bool get_proof(RLN *ctx, uintptr_t index, RlnBuffer *output);
bool prove(RLN *ctx, const RlnBuffer *input, RlnBuffer *output);
bool verify(RLN *ctx, const RlnBuffer *input, bool *verdict);
bool generate_rln_proof(RLN *ctx, const RlnBuffer *input, RlnBuffer *output);
bool generate_rln_proof_with_witness(RLN *ctx, const RlnBuffer *input, RlnBuffer *output);
bool verify_rln_proof(RLN *ctx, const RlnBuffer *input, bool *verdict);
bool verify_with_roots(RLN *ctx, const RlnBuffer *input, const RlnBuffer *roots, bool *verdict);
bool key_gen(RLN *ctx, RlnBuffer *output);
bool seeded_key_gen(RLN *ctx, const RlnBuffer *input, RlnBuffer *output);
bool extended_key_gen(RLN *ctx, RlnBuffer *output);
bool seeded_extended_key_gen(RLN *ctx, const RlnBuffer *input, RlnBuffer *output);
bool recover_id_secret(RLN *ctx, const RlnBuffer *first, const RlnBuffer *second, RlnBuffer *output);
bool set_metadata(RLN *ctx, const RlnBuffer *input);
bool get_metadata(RLN *ctx, RlnBuffer *output);
bool flush(RLN *ctx);
bool hash(const RlnBuffer *input, RlnBuffer *output);
bool poseidon_hash(const RlnBuffer *input, RlnBuffer *output);
#endif

#ifdef __cplusplus
}
#endif

#endif
