// The witness graph: a list of nodes, each an input, a constant or an
// operation on earlier nodes, that computes every variable of a circuit from
// its named inputs. Here are the node form, the three operation enumerations
// and their two evaluators: the field evaluator (`eval_fr`, over the scalar
// field, the one the witness calculation runs through `evaluate`) and the
// integer evaluator (`eval`, over plain 256-bit integers, for `to_const` and
// the graph passes). The two differ at division by zero, shift bounds,
// bitwise results, `Pow` and `Id`, as circuits compiled for the field expect.
//
// Everything here is a pure function of its arguments; any thread may call it.
// A `Nodes` list belongs to whoever builds it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "bn254/fp.h"
#include "foundation/enums.h"
#include "foundation/results.h"
#include "foundation/uint256.h"

namespace ravo::rln {

using bn254::Fr;

// The codes are the stored operation codes of the graph file.
enum class Operation : uint8_t {
  Mul, Div, Add, Sub, Pow, Idiv, Mod, Eq, Neq, Lt, Gt, Leq, Geq, Land, Lor, Shl, Shr, Bor, Band, Bxor
};
RAVO_ENUM_NAMES(Operation, Mul, Div, Add, Sub, Pow, Idiv, Mod, Eq, Neq, Lt, Gt, Leq, Geq, Land, Lor, Shl,
                Shr, Bor, Band, Bxor)
enum class UnoOperation : uint8_t { Neg, Id };
RAVO_ENUM_NAMES(UnoOperation, Neg, Id)
enum class TresOperation : uint8_t { TernCond };
RAVO_ENUM_NAMES(TresOperation, TernCond)

// One node. `Constant` is the plain integer of a graph still being built and
// optimised; `MontConstant` the field element that stored graphs hold. Operand
// indices name nodes of the same list.
struct Node {
  enum class Kind : uint8_t { Input, Constant, MontConstant, UnoOp, Op, TresOp };
  Kind kind = Kind::Input;
  uint8_t code = 0;  // the operation of UnoOp, Op and TresOp
  // The operands a, b, c of UnoOp (a), Op (a, b) and TresOp (a, b, c); for
  // Input, args[0] is the input signal position.
  std::array<size_t, 3> args{};
  UInt256 value;  // Constant
  Fr field;       // MontConstant

  static Node input(size_t position) { return make(Kind::Input, 0, {position}); }
  static Node constant(const UInt256& v) {
    Node n = make(Kind::Constant, 0, {});
    n.value = v;
    return n;
  }
  static Node montConstant(const Fr& v) {
    Node n = make(Kind::MontConstant, 0, {});
    n.field = v;
    return n;
  }
  static Node uno(UnoOperation op, size_t a) { return make(Kind::UnoOp, static_cast<uint8_t>(op), {a}); }
  static Node op(Operation op, size_t a, size_t b) { return make(Kind::Op, static_cast<uint8_t>(op), {a, b}); }
  static Node tres(TresOperation op, size_t a, size_t b, size_t c) {
    return make(Kind::TresOp, static_cast<uint8_t>(op), {a, b, c});
  }
  static Node make(Kind kind, uint8_t code, std::array<size_t, 3> args) {
    Node n;
    n.kind = kind;
    n.code = code;
    n.args = args;
    return n;
  }

  Operation operation() const { return static_cast<Operation>(code); }
  UnoOperation unoOperation() const { return static_cast<UnoOperation>(code); }
  // The operand indices of this kind, in evaluation order.
  std::span<const size_t> operands() const;
  std::span<size_t> operands();

  friend bool operator==(const Node&, const Node&) = default;
};

// The scalar-field prime r and the half bound h = (r − 1) / 2 above which a
// value counts as negative in the order comparisons.
inline constexpr UInt256 kScalarModulus{bn254::FrParams::kModulus};
inline constexpr UInt256 kHalfModulus{{0xa1f0fac9f8000000, 0x9419f4243cdcb848, 0xdc2822db40c0ac2e, 0x183227397098d014}};

// (A · B) mod r and the inverse of A modulo r (nothing when A is a multiple of
// r) for any 256-bit A and B.
UInt256 mulModR(const UInt256& a, const UInt256& b);
Opt<UInt256> invModR(const UInt256& a);

// The field evaluator. `Pow` and `Id` are not supported there.
Result<Fr, std::string> eval_fr(Operation op, const Fr& a, const Fr& b);
Result<Fr, std::string> eval_fr(UnoOperation op, const Fr& a);
Fr eval_fr(TresOperation op, const Fr& a, const Fr& b, const Fr& c);

// The integer evaluator; fails on `Div` by a nonzero multiple of r and on
// `Idiv` and `Mod` by zero.
Result<UInt256, std::string> eval(Operation op, const UInt256& a, const UInt256& b);
UInt256 eval(UnoOperation op, const UInt256& a);
UInt256 eval(TresOperation op, const UInt256& a, const UInt256& b, const UInt256& c);

// Every node's value over the field, in one walk, and the values of the
// output nodes in their order. Inputs are read from the input signal buffer;
// an operand without a value yet (index not below the node's), a position
// outside the buffer, an output past the nodes, a value of r or more and the
// field evaluator's refusals fail.
Result<std::vector<Fr>, std::string> evaluate(std::span<const Node> nodes, std::span<const UInt256> inputs,
                                              std::span<const size_t> outputs);

// The first operand index not below its node's: "assertion failed: a < i"
// (or b, c), checked in operand order from the first node.
Result<void, std::string> assert_valid(std::span<const Node> nodes);

// The failure of `Nodes::to_const`.
struct NodeConstErr {
  enum class Kind : uint8_t { EmptyNode, InputSignal, Evaluation } kind;
  size_t index = 0;     // EmptyNode
  std::string message;  // Evaluation
  friend bool operator==(const NodeConstErr&, const NodeConstErr&) = default;
};
// "empty node at index N", "input signal is not a constant", or the message.
std::string toString(const NodeConstErr& e);

// The node list of a graph under construction.
struct Nodes {
  std::vector<Node> nodes;

  // The index the node received.
  size_t push(const Node& node) {
    nodes.push_back(node);
    return nodes.size() - 1;
  }
  // The integer value of node i over constants, operands first (a, then b,
  // then c). Walks with a stack of its own and a memo, so that chains of any
  // length fit a small thread stack; the result and the first error met are
  // those of evaluating each operand recursively. An operand that leads back
  // to a node being evaluated fails with "cyclic operand at index N".
  Result<UInt256, NodeConstErr> to_const(size_t i) const;
};

}  // namespace ravo::rln
