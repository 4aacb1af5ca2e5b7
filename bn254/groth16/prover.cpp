#include "bn254/groth16/prover.h"

#include "bn254/msm/msm.h"

namespace ravo::bn254 {

Result<Proof, SynthesisError> createProof(const ProvingKey& key, const ConstraintMatrices& matrices,
                                          const QapReduction& reduction,
                                          std::span<const Fr> assignment, const Fr& r, const Fr& s) {
  size_t numInputs = matrices.numInstanceVariables;
  auto h = reduction.witnessMap(matrices, numInputs, matrices.numConstraints, assignment);
  if (h.isErr()) return err(h.error());
  if (assignment.size() < numInputs) return err(SynthesisError::MalformedVerifyingKey);
  std::span<const Fr> privates = assignment.subspan(numInputs);

  // The five products run one after another on the caller, each spreading its
  // windows over the pool: run as pool tasks, their digit tables were freed
  // on the workers, whose malloc arenas then kept growing from proof to proof.
  G1 sumA = msm(key.a, assignment);
  G1 sumB1 = msm(key.b1, assignment);
  G2 sumB2 = msm(key.b2, assignment);
  G1 sumL = msm(key.l, privates);
  G1 sumH = msm(key.h, h.value());

  G1 deltaG1(key.deltaG1);
  G1 a = G1(key.vk.alpha) + sumA + deltaG1.mul(r);
  G1 b1 = G1(key.betaG1) + sumB1 + deltaG1.mul(s);
  G2 b2 = G2(key.vk.beta) + sumB2 + G2(key.vk.delta).mul(s);
  G1 c = sumL + sumH + a.mul(s) + b1.mul(r) - deltaG1.mul(r * s);
  return ok(Proof{a.toAffine(), b2.toAffine(), c.toAffine()});
}

Result<Proof, SynthesisError> createRandomProof(const ProvingKey& key, const ConstraintMatrices& matrices,
                                                const QapReduction& reduction,
                                                std::span<const Fr> assignment, RandomSource& source) {
  Fr r = drawFr(source);
  Fr s = drawFr(source);
  return createProof(key, matrices, reduction, assignment, r, s);
}

}  // namespace ravo::bn254
