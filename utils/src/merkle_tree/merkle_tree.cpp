/*
 * Maps each kind of tree error to its fixed display text; only PmtreeErrorKind adds detail, taken
 * from the nested error.
 */
#include "utils/src/merkle_tree/merkle_tree.h"

namespace ravo::utils {

std::string toString(const TolvaneMerkleTreeError& e) {
  using K = TolvaneMerkleTreeError::Kind;
  switch (e.kind) {
    case K::InvalidIndex: return "Invalid index";
    case K::InvalidLeaf: return "Leaf index out of bounds";
    case K::InvalidLevel: return "Level exceeds tree depth";
    case K::InvalidSubTreeIndex: return "Subtree index out of bounds";
    case K::InvalidStartAndEndLevel: return "Start level is != from end level";
    case K::TooManySet: return "set_range got too many leaves";
    case K::ComputingProofError: return "Unknown error while computing merkle proof";
    case K::InvalidWitness: return "Invalid witness length (!= tree depth)";
    case K::PmtreeErrorKind: return "Pmtree error: " + pmtree::toString(e.pmtree);
  }
  // Reached only if kind holds a value outside the enum, as the switch covers every enumerator; it
  // gives that path a return value.
  return "Invalid index";
}

}  // namespace ravo::utils
