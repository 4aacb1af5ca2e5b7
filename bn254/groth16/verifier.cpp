/*
 * Checks a proof with one Miller loop over three pairs and one final exponentiation, compared with
 * the stored alphaBeta.
 */
#include "bn254/groth16/verifier.h"

#include "bn254/msm/msm.h"

namespace ravo::bn254 {

Result<bool, SynthesisError> verifyProof(const PreparedVerifyingKey& key, const Proof& proof,
                                         std::span<const Fr> publicInputs) {
  const auto& ic = key.vk.gammaAbc;
  // Also rejects an empty ic before ic[0] is read; msm would silently ignore surplus inputs.
  if (publicInputs.size() + 1 != ic.size()) return err(SynthesisError::MalformedVerifyingKey);
  G1 k = G1(ic[0]) + msm(std::span(ic).subspan(1), publicInputs);
  G2Prepared b(proof.b);
  std::pair<G1Affine, const G2Prepared*> pairs[] = {
      {proof.a, &b}, {k.toAffine(), &key.gammaNeg}, {proof.c, &key.deltaNeg}};
  return ok(finalExponentiation(millerLoop(pairs)) == key.alphaBeta);
}

}  // namespace ravo::bn254
