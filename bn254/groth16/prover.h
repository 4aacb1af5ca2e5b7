// The Groth16 prover: from a proving key, the circuit's matrices, a full
// assignment of its variables (the constant one first, then the public inputs,
// then the private ones) and the blinding values r and s, the three proof
// points. The quotient's evaluations come from a caller-supplied QAP
// reduction, so the circuit's own convention (domain, coset) is the caller's.
//
// Stateless; the multi-scalar products run on the process pool and the call
// returns when the proof is complete. The caller keeps its arguments alive.
#pragma once

#include <span>
#include <vector>

#include "bn254/groth16/keys.h"
#include "bn254/random_source.h"
#include "bn254/synthesis_error.h"
#include "foundation/results.h"

namespace ravo::bn254 {

class QapReduction {
 public:
  virtual ~QapReduction() = default;
  // The values h that pair with the key's H points.
  virtual Result<std::vector<Fr>, SynthesisError> witnessMap(const ConstraintMatrices& matrices,
                                                             size_t numInputs, size_t numConstraints,
                                                             std::span<const Fr> assignment) const = 0;
};

// A = α + Σ zᵢ·Aᵢ + r·δ, B = β + Σ zᵢ·Bᵢ + s·δ,
// C = Σ (private zᵢ)·Lᵢ + Σ hⱼ·Hⱼ + s·A + r·B′ − r·s·δ (B′ is B in G1).
Result<Proof, SynthesisError> createProof(const ProvingKey& key, const ConstraintMatrices& matrices,
                                          const QapReduction& reduction,
                                          std::span<const Fr> assignment, const Fr& r, const Fr& s);

// The same with r, then s, drawn from `source`.
Result<Proof, SynthesisError> createRandomProof(const ProvingKey& key, const ConstraintMatrices& matrices,
                                                const QapReduction& reduction,
                                                std::span<const Fr> assignment, RandomSource& source);

}  // namespace ravo::bn254
