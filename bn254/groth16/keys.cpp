/*
 * Negates gamma and delta so that verifyProof can multiply all pairings together.
 */
#include "bn254/groth16/keys.h"

namespace ravo::bn254 {

PreparedVerifyingKey::PreparedVerifyingKey(const VerifyingKey& key)
    : vk(key), alphaBeta(pairing(key.alpha, key.beta)), gammaNeg(-key.gamma), deltaNeg(-key.delta) {}

}  // namespace ravo::bn254
