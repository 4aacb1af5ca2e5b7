// `CircomReduction`: the circuit's QAP reduction, the convention its proving
// keys are made for. The rows of A and B are evaluated on the assignment, the
// instance variables are appended to A (one row each, after the constraints),
// and A·B − C is taken on the odd coset of the domain of twice the size: its
// offset is a primitive 2n-th root g, not the field's generator, and nothing is
// divided by the vanishing polynomial (which is the constant −2 there).
//
// Stateless; the row evaluations, transforms and power multiplications run on
// the process pool.
#pragma once

#include "bn254/groth16/prover.h"

namespace ravo::rln {

class CircomReduction : public bn254::QapReduction {
 public:
  // The evaluations of A·B − C at g·ωₙ^k, k < n, for the smallest domain of
  // n ≥ num_constraints + num_inputs points.
  static Result<std::vector<bn254::Fr>, bn254::SynthesisError> witness_map_from_matrices(
      const bn254::ConstraintMatrices& matrices, size_t num_inputs, size_t num_constraints,
      std::span<const bn254::Fr> full_assignment);

  Result<std::vector<bn254::Fr>, bn254::SynthesisError> witnessMap(
      const bn254::ConstraintMatrices& matrices, size_t numInputs, size_t numConstraints,
      std::span<const bn254::Fr> assignment) const override {
    return witness_map_from_matrices(matrices, numInputs, numConstraints, assignment);
  }
};

}  // namespace ravo::rln
