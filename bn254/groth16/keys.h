// The records of a Groth16 proof system over BN254: the proving key with its
// verifying part, the circuit's constraint matrices (rows of A, B and C over
// the variables, the constant one and the public inputs first), the proof, and
// the prepared verifying key that a verifier keeps to check many proofs.
//
// Plain values: copy them freely, use them from any thread once built.
#pragma once

#include <cstdint>
#include <vector>

#include "bn254/pairing.h"

namespace ravo::bn254 {

struct VerifyingKey {
  G1Affine alpha;
  G2Affine beta, gamma, delta;
  // One point per public input, after the one for the constant.
  std::vector<G1Affine> gammaAbc;

  friend bool operator==(const VerifyingKey&, const VerifyingKey&) = default;
};

struct ProvingKey {
  VerifyingKey vk;
  G1Affine betaG1, deltaG1;
  std::vector<G1Affine> a, b1;  // one per variable
  std::vector<G2Affine> b2;     // one per variable
  std::vector<G1Affine> h;      // one per point of the reduction's domain
  std::vector<G1Affine> l;      // one per private variable

  friend bool operator==(const ProvingKey&, const ProvingKey&) = default;
};

struct MatrixEntry {
  Fr coefficient;
  uint64_t column;  // the variable's index
  friend bool operator==(const MatrixEntry&, const MatrixEntry&) = default;
};
// One row per constraint.
using Matrix = std::vector<std::vector<MatrixEntry>>;

struct ConstraintMatrices {
  uint64_t numInstanceVariables = 0;  // the constant one and the public inputs
  uint64_t numWitnessVariables = 0;
  uint64_t numConstraints = 0;
  uint64_t aNonZero = 0, bNonZero = 0, cNonZero = 0;
  Matrix a, b, c;

  friend bool operator==(const ConstraintMatrices&, const ConstraintMatrices&) = default;
};

struct Proof {
  G1Affine a;
  G2Affine b;
  G1Affine c;
  friend bool operator==(const Proof&, const Proof&) = default;
};

// e(α, β) and the negated γ and δ walked for the Miller loop: what every check
// of the key needs, computed once.
struct PreparedVerifyingKey {
  explicit PreparedVerifyingKey(const VerifyingKey& key);

  VerifyingKey vk;
  Fq12 alphaBeta;
  G2Prepared gammaNeg, deltaNeg;
};

}  // namespace ravo::bn254
