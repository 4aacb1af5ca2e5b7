// The Groth16 check: e(A, B) = e(α, β) · e(K, γ) · e(C, δ) with
// K = IC₀ + Σ inputᵢ·ICᵢ₊₁, as one multi-pairing against a prepared key.
//
// Stateless; use from any thread. The caller keeps the key alive.
#pragma once

#include <span>

#include "bn254/groth16/keys.h"
#include "bn254/synthesis_error.h"
#include "foundation/results.h"

namespace ravo::bn254 {

// Whether the proof holds for the inputs; `MalformedVerifyingKey` when the
// inputs do not match the key's input points in number.
Result<bool, SynthesisError> verifyProof(const PreparedVerifyingKey& key, const Proof& proof,
                                         std::span<const Fr> publicInputs);

}  // namespace ravo::bn254
