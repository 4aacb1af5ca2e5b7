/*
 * Maps each error to its enumerator's name; the switch has no default, and a value outside the
 * enumeration yields an empty string.
 */
#include "bn254/synthesis_error.h"

namespace ravo::bn254 {

std::string toString(SynthesisError e) {
  switch (e) {
    case SynthesisError::PolynomialDegreeTooLarge:
      return "PolynomialDegreeTooLarge";
    case SynthesisError::MalformedVerifyingKey:
      return "MalformedVerifyingKey";
    case SynthesisError::UnexpectedIdentity:
      return "UnexpectedIdentity";
  }
  return "";
}

}  // namespace ravo::bn254
