// `SynthesisError`: the failures of the proving system (domains too large for
// the field, keys that do not fit the circuit), named as the prover reports
// them after "Error producing proof: ".
//
// Stateless; use from any thread.
#pragma once

#include <string>

namespace ravo::bn254 {

enum class SynthesisError {
  PolynomialDegreeTooLarge,  // no evaluation domain of the field is large enough
  MalformedVerifyingKey,     // the inputs do not match the key's input points
  UnexpectedIdentity,        // a proof or key point that must not be infinity is
};

std::string toString(SynthesisError e);

}  // namespace ravo::bn254
