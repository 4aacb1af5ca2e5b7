/*
 * Wraps the inputs of each prover operation in views, makes one call of the core and turns the
 * error text it returns into true or false. Operations that yield bytes share one path,
 * callWithOutput, so that checking, copying and freeing happen in one order.
 */
#include "ravo/ravo_rln_relay/rln/rln_interface.h"

#include <cstdlib>

#include "foundation/quillspire/log.h"

namespace ravo {

RAVO_LOG_TOPICS("ravo rln_relay ffi");

namespace {

// Logs and frees the core's error text; true when there was none.
bool succeeded(char* error) {
  if (error == nullptr) return true;
  RAVO_DEBUG("prover call failed", (error, std::string(error)));
  // Error texts and output blocks are both released with free, so the core must allocate them to
  // match.
  std::free(error);
  return false;
}

// Copies the output block out and frees it.
void takeOutput(RlnBuffer& out, Bytes& into) {
  // A null block of length 0 is fine here: the range is empty and free ignores null.
  into.assign(out.ptr, out.ptr + out.len);
  std::free(const_cast<uint8_t*>(out.ptr));
}

bool callWithOutput(RlnCoreOp op, RLN* rln, const RlnBuffer* in1, const RlnBuffer* in2,
                    Bytes& output, uintptr_t index = 0) {
  RlnBuffer out{nullptr, 0};
  // Returning before the copy leaves `output` as the caller had it when the call fails.
  if (!succeeded(rlnCoreCall(op, rln, index, in1, in2, &out, nullptr))) return false;
  takeOutput(out, output);
  return true;
}

}  // namespace

bool rlnNew(uintptr_t treeDepth, ByteView config, RlnHandle& out) {
  const RlnBuffer cfg = toBuffer(config);
  RLN* rln = nullptr;
  if (!succeeded(rlnCoreNew(treeDepth, &cfg, &rln))) return false;
  // Reached only once the new prover exists, so a failed creation leaves the one in `out` alone,
  // while a successful one releases it.
  out.reset(rln);
  return true;
}

bool rlnPoseidonHash(ByteView input, Bytes& output) {
  // Hashing is asked for without a prover object, hence the null handle below.
  const RlnBuffer in = toBuffer(input);
  return callWithOutput(RlnPoseidonHash, nullptr, &in, nullptr, output);
}

bool rlnGetMetadata(RLN* rln, Bytes& output) {
  return callWithOutput(RlnGetMetadata, rln, nullptr, nullptr, output);
}

bool rlnSetMetadata(RLN* rln, ByteView metadata) {
  const RlnBuffer in = toBuffer(metadata);
  return succeeded(rlnCoreCall(RlnSetMetadata, rln, 0, &in, nullptr, nullptr, nullptr));
}

bool rlnGenerateProofWithWitness(RLN* rln, ByteView witness, Bytes& output) {
  const RlnBuffer in = toBuffer(witness);
  return callWithOutput(RlnGenerateRlnProofWithWitness, rln, &in, nullptr, output);
}

// The return value and the verdict answer different questions. False means the check could not be
// made; a proof that was checked and rejected returns true with `verdict` false.
bool rlnVerifyWithRoots(RLN* rln, ByteView proof, ByteView roots, bool& verdict) {
  const RlnBuffer in = toBuffer(proof);
  const RlnBuffer rs = toBuffer(roots);
  bool v = false;
  if (!succeeded(rlnCoreCall(RlnVerifyWithRoots, rln, 0, &in, &rs, nullptr, &v))) return false;
  verdict = v;
  return true;
}

bool rlnRecoverIdSecret(RLN* rln, ByteView first, ByteView second, Bytes& output) {
  const RlnBuffer a = toBuffer(first);
  const RlnBuffer b = toBuffer(second);
  return callWithOutput(RlnRecoverIdSecret, rln, &a, &b, output);
}

bool rlnFlush(RLN* rln) {
  return succeeded(rlnCoreCall(RlnFlush, rln, 0, nullptr, nullptr, nullptr, nullptr));
}

bool rlnSetLeaf(RLN* rln, uint64_t index, ByteView leaf) {
  const RlnBuffer in = toBuffer(leaf);
  return succeeded(rlnCoreCall(RlnSetLeaf, rln, index, &in, nullptr, nullptr, nullptr));
}

bool rlnGetRoot(RLN* rln, Bytes& output) {
  return callWithOutput(RlnGetRoot, rln, nullptr, nullptr, output);
}

bool rlnGetProof(RLN* rln, uint64_t index, Bytes& output) {
  // The index comes last because callWithOutput defaults it to 0 for operations that address no
  // leaf.
  return callWithOutput(RlnGetProof, rln, nullptr, nullptr, output, index);
}

}  // namespace ravo
