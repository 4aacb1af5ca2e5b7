// Passes that shrink a witness graph while its constants are still plain
// integers, and the one that then turns them into field elements: tree
// shaking, constant propagation, value numbering, constant detection and the
// Montgomery conversion, run in that order by `optimize`. They prepare graphs;
// no proof runs them, and a stored graph (whose constants are field elements
// already) is refused by the two passes that evaluate at random.
//
// Each call works on the graph it is given and keeps nothing; `random_eval`
// draws from the calling thread's generator. A failure leaves the nodes that
// pass already rewrote as rewritten.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "rln/src/circuit/graph.h"

namespace ravo::rln {

Result<void, std::string> optimize(std::vector<Node>& nodes, std::vector<size_t>& outputs);

// Drops every node no output depends on and renumbers the rest in order.
Result<void, std::string> tree_shake(std::vector<Node>& nodes, std::vector<size_t>& outputs);

// Folds operations over constants in one forward pass, and comparisons of a
// node with itself.
Result<void, std::string> propagate(std::vector<Node>& nodes);

// Points every use of a node at the first node of equal value under a random
// evaluation; the duplicates stay until the next `tree_shake`.
Result<void, std::string> value_numbering(std::vector<Node>& nodes, std::vector<size_t>& outputs);

// Turns into constants the nodes whose values two random evaluations agree on.
Result<void, std::string> constants(std::vector<Node>& nodes);

// Every `Constant` becomes a `MontConstant`; `Id` and `Pow` are refused.
Result<void, std::string> montgomery_form(std::vector<Node>& nodes);

// One value per node: inputs and every operation other than Mul, Add and Sub
// act as random functions of their operand values (equal operands, equal
// values), linear combinations are exact modulo r.
Result<std::vector<UInt256>, std::string> random_eval(std::span<const Node> nodes);

}  // namespace ravo::rln
