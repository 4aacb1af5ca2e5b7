/*
 * Evaluates witness graphs in two ways. The field path walks the node list once, front to back,
 * and relies on operands coming before their users, which is also what the validity check tests.
 * The integer path starts from one root and works through its operands with an explicit stack, so
 * it accepts any order without cycles. Both share the signed comparison rules and the same node
 * form, but each has its own rules for zero divisors and large shifts.
 */
#include "rln/src/circuit/graph.h"

#include <optional>

namespace ravo::rln {

namespace {

constexpr UInt256 kR = kScalarModulus;
constexpr UInt256 kHalf = kHalfModulus;
constexpr UInt256 kOne = u256(1);

UInt256 boolean(bool v) {
  return v ? kOne : UInt256{};
}

// The signed reading of the order comparisons: a value above h stands for
// V − r. Values of r or more (integer evaluator only) give V − r ≥ 0 there.
struct Signed {
  bool negative;
  UInt256 magnitude;
};
// Splits a value into sign and distance from zero: r − 1 becomes negative with magnitude 1, while
// h itself still counts as positive.
Signed signedOf(const UInt256& v) {
  if (v <= kHalf) return {false, v};
  if (v < kR) return {true, kR - v};
  return {false, v - kR};
}
bool signedLess(const UInt256& x, const UInt256& y) {
  Signed a = signedOf(x), b = signedOf(y);
  if (a.negative != b.negative) return a.negative;
  // Among negatives the larger magnitude is the smaller number: for r − 5 and r − 2 the magnitudes
  // are 5 and 2, and 2 < 5 makes the first one less.
  return a.negative ? b.magnitude < a.magnitude : a.magnitude < b.magnitude;
}

// The comparison operations, shared by both evaluators.
std::optional<bool> compare(Operation op, const UInt256& a, const UInt256& b) {
  // An empty result means that op is not a comparison, and the evaluators then go on to their own
  // cases.
  switch (op) {
    case Operation::Eq: return a == b;
    case Operation::Neq: return !(a == b);
    case Operation::Lt: return signedLess(a, b);
    case Operation::Gt: return signedLess(b, a);
    case Operation::Leq: return !signedLess(b, a);
    case Operation::Geq: return !signedLess(a, b);
    default: return std::nullopt;
  }
}

// For results already below r: quotients, remainders, right shifts and ANDs of canonical values
// never exceed an operand.
Fr fieldOf(const UInt256& canonical) {
  return Fr::fromReduced(canonical);
}

// Below r after at most one subtraction: both operands of the field's bitwise
// operations are below 2^254.
UInt256 subtractROnce(const UInt256& v) {
  // One subtraction is enough because r is above 2^253, so a value below 2^254 is also below 2r.
  return v < kR ? v : v - kR;
}

}  // namespace

// Inputs and constants give an empty span. This keeps an Input's args[0], a signal position, from
// being taken for a node index.
std::span<const size_t> Node::operands() const {
  switch (kind) {
    case Kind::UnoOp: return {args.data(), 1};
    case Kind::Op: return {args.data(), 2};
    case Kind::TresOp: return {args.data(), 3};
    default: return {};
  }
}
std::span<size_t> Node::operands() {
  // The const view selects the other overload; without it this function would call itself forever.
  auto c = std::as_const(*this).operands();
  return {args.data(), c.size()};
}

UInt256 mulModR(const UInt256& a, const UInt256& b) {
  return (Fr::fromReduced(a) * Fr::fromReduced(b)).value();
}

Opt<UInt256> invModR(const UInt256& a) {
  Fr f = Fr::fromReduced(a);
  // The test comes after reduction, so r and 2r are refused just like 0.
  if (f.isZero()) return none();
  return ok(f.inverse().value());
}

// Works in two stages: the arithmetic and logical cases use field elements directly, and the rest
// need the canonical integers, which are computed only once those cases are ruled out.
Result<Fr, std::string> eval_fr(Operation op, const Fr& a, const Fr& b) {
  switch (op) {
    case Operation::Mul: return ok(a * b);
    // Dividing by zero gives zero here instead of an error, and Idiv and Mod below do the same.
    case Operation::Div: return ok(b.isZero() ? Fr::zero() : a * b.inverse());
    case Operation::Add: return ok(a + b);
    case Operation::Sub: return ok(a - b);
    case Operation::Pow:
      return err("not implemented: operator " + enumName(op) + " not implemented for Montgomery");
    case Operation::Land: return ok(!a.isZero() && !b.isZero() ? Fr::one() : Fr::zero());
    case Operation::Lor: return ok(!a.isZero() || !b.isZero() ? Fr::one() : Fr::zero());
    default: break;
  }
  const UInt256 A = a.value(), B = b.value();
  if (auto c = compare(op, A, B)) return ok(*c ? Fr::one() : Fr::zero());
  switch (op) {
    case Operation::Idiv: return ok(isZero(B) ? Fr::zero() : fieldOf(A / B));
    case Operation::Mod: return ok(isZero(B) ? Fr::zero() : fieldOf(A % B));
    case Operation::Shl:
    case Operation::Shr: {
      if (isZero(B)) return ok(a);
      // Compares the whole 256-bit amount before it is narrowed to one word, so a shift by 2^64
      // gives zero instead of passing for a shift by 0.
      if (u256(254) <= B) return ok(Fr::zero());
      const unsigned n = static_cast<unsigned>(B.words[0]);
      // A left shift may reach r or more on 256 bits; it is taken modulo r.
      return ok(op == Operation::Shl ? Fr::fromReduced(A << n) : fieldOf(A >> n));
    }
    case Operation::Bor: return ok(fieldOf(subtractROnce(A | B)));
    case Operation::Band: return ok(fieldOf(A & B));
    case Operation::Bxor: return ok(fieldOf(subtractROnce(A ^ B)));
    default: break;
  }
  return err("unknown operation " + enumName(op));
}

Result<Fr, std::string> eval_fr(UnoOperation op, const Fr& a) {
  if (op == UnoOperation::Neg) return ok(Fr::zero() - a);
  return err("not implemented: uno operator " + enumName(op) + " not implemented for Montgomery");
}

// Any nonzero condition selects b, not just 1. Both branches are already computed when this runs,
// so an error in the branch not chosen still fails the graph.
Fr eval_fr(TresOperation, const Fr& a, const Fr& b, const Fr& c) {
  return a.isZero() ? c : b;
}

Result<UInt256, std::string> eval(Operation op, const UInt256& a, const UInt256& b) {
  if (auto c = compare(op, a, b)) return ok(boolean(*c));
  switch (op) {
    case Operation::Mul: return ok(mulModR(a, b));
    case Operation::Div: {
      // Only a literal zero divisor gives zero. A divisor of r passes this test, has no inverse
      // and ends in the error below.
      if (isZero(b)) return ok(UInt256{});
      auto inv = invModR(b);
      if (inv.isErr()) return err(std::string("division by a multiple of the modulus"));
      return ok(mulModR(a, inv.value()));
    }
    case Operation::Add: return ok((Fr::fromReduced(a) + Fr::fromReduced(b)).value());
    case Operation::Sub: return ok((Fr::fromReduced(a) + Fr::fromReduced(kR - b)).value());
    // The base is reduced modulo r, but the exponent is used as the plain integer it is.
    case Operation::Pow: return ok(Fr::fromReduced(a).pow(b).value());
    case Operation::Idiv:
    case Operation::Mod:
      if (isZero(b)) return err(std::string("division by zero"));
      return ok(op == Operation::Idiv ? a / b : a % b);
    case Operation::Land: return ok(boolean(!isZero(a) && !isZero(b)));
    case Operation::Lor: return ok(boolean(!isZero(a) || !isZero(b)));
    case Operation::Shl:
    case Operation::Shr: {
      const uint64_t n = b.words[0];
      if (n > 255) return ok(UInt256{});
      return ok(op == Operation::Shl ? a << static_cast<unsigned>(n) : a >> static_cast<unsigned>(n));
    }
    // Bitwise results stay plain integers and may be r or more, where the field evaluator would
    // reduce them.
    case Operation::Bor: return ok(a | b);
    case Operation::Band: return ok(a & b);
    case Operation::Bxor: return ok(a ^ b);
    default: break;
  }
  return err("unknown operation " + enumName(op));
}

UInt256 eval(UnoOperation op, const UInt256& a) {
  // Zero is returned as it is, because r − 0 would give r instead of the canonical 0.
  if (op == UnoOperation::Id || isZero(a)) return a;
  return kR - a;
}

UInt256 eval(TresOperation, const UInt256& a, const UInt256& b, const UInt256& c) {
  return isZero(a) ? c : b;
}

namespace {

std::string outOfRange(size_t index) {
  return "graph index out of range: " + std::to_string(index);
}

// Refuses values of r or more instead of wrapping them, so an oversized input signal fails and
// does not quietly become another field element.
Result<Fr, std::string> fieldOfCanonical(const UInt256& v) {
  auto f = Fr::fromCanonical(v);
  if (!f) return err(std::string("Failed to convert U256 to Fr"));
  return ok(*f);
}

}  // namespace

Result<std::vector<Fr>, std::string> evaluate(std::span<const Node> nodes, std::span<const UInt256> inputs,
                                              std::span<const size_t> outputs) {
  std::vector<Fr> values;
  values.reserve(nodes.size());
  for (size_t i = 0; i < nodes.size(); ++i) {
    const Node& n = nodes[i];
    // At this point values holds exactly i entries, so the check enforces the order of the list
    // and also keeps the reads below in bounds.
    for (size_t operand : n.operands())
      if (operand >= i) return err(outOfRange(operand));
    Result<Fr, std::string> v = ok(Fr::zero());
    switch (n.kind) {
      case Node::Kind::Input:
        if (n.args[0] >= inputs.size()) return err(outOfRange(n.args[0]));
        v = fieldOfCanonical(inputs[n.args[0]]);
        break;
      case Node::Kind::Constant: v = fieldOfCanonical(n.value); break;
      case Node::Kind::MontConstant: v = ok(n.field); break;
      case Node::Kind::UnoOp: v = eval_fr(n.unoOperation(), values[n.args[0]]); break;
      case Node::Kind::Op: v = eval_fr(n.operation(), values[n.args[0]], values[n.args[1]]); break;
      case Node::Kind::TresOp:
        v = ok(eval_fr(TresOperation::TernCond, values[n.args[0]], values[n.args[1]], values[n.args[2]]));
        break;
    }
    // The first failing node ends the walk, even if no output depends on it.
    if (v.isErr()) return err(v.error());
    values.push_back(v.value());
  }
  std::vector<Fr> out;
  out.reserve(outputs.size());
  // Outputs may repeat and come in any order: {3, 0, 3} returns the value of node 3, then node 0,
  // then node 3 again.
  for (size_t o : outputs) {
    if (o >= values.size()) return err(outOfRange(o));
    out.push_back(values[o]);
  }
  return ok(std::move(out));
}

Result<void, std::string> assert_valid(std::span<const Node> nodes) {
  // Indexed by operand position: if node 4 is an Op on {2, 4}, the second operand fails and the
  // text is the one for b.
  static constexpr const char* kTexts[] = {"assertion failed: a < i", "assertion failed: b < i",
                                           "assertion failed: c < i"};
  for (size_t i = 0; i < nodes.size(); ++i) {
    auto ops = nodes[i].operands();
    for (size_t k = 0; k < ops.size(); ++k)
      if (ops[k] >= i) return err(std::string(kTexts[k]));
  }
  return ok();
}

std::string toString(const NodeConstErr& e) {
  switch (e.kind) {
    case NodeConstErr::Kind::EmptyNode: return "empty node at index " + std::to_string(e.index);
    case NodeConstErr::Kind::InputSignal: return "input signal is not a constant";
    case NodeConstErr::Kind::Evaluation: break;
  }
  return e.message;
}

// Depth-first walk in which a frame stays on the stack until its operands have values. For an Add
// over constants 2 and 3, each constant is pushed, stored in memo and popped, and then the Add
// finds both and stores 5.
Result<UInt256, NodeConstErr> Nodes::to_const(size_t root) const {
  using Kind = NodeConstErr::Kind;
  // Active marks nodes on the current path, so meeting one again is a cycle. Done marks finished
  // nodes, so a shared operand is computed once.
  enum class State : uint8_t { Unvisited, Active, Done };
  std::vector<State> state(nodes.size(), State::Unvisited);
  std::vector<UInt256> memo(nodes.size());
  struct Frame {
    size_t index;
    size_t next = 0;  // the next operand to evaluate
  };
  if (root >= nodes.size()) return err(NodeConstErr{Kind::EmptyNode, root, {}});
  std::vector<Frame> stack{{root}};
  state[root] = State::Active;
  while (!stack.empty()) {
    Frame& f = stack.back();
    const Node& n = nodes[f.index];
    switch (n.kind) {
      case Node::Kind::Input: return err(NodeConstErr{Kind::InputSignal, 0, {}});
      case Node::Kind::MontConstant:
        return err(NodeConstErr{Kind::Evaluation, 0, "MontConstant should not be used here"});
      default: break;
    }
    auto ops = n.operands();
    if (f.next < ops.size()) {
      // The position moves on before the operand is pushed, so the frame resumes at the following
      // operand. It has to happen here, since push_back may reallocate the stack and leave f
      // dangling.
      const size_t o = ops[f.next++];
      if (o >= nodes.size()) return err(NodeConstErr{Kind::EmptyNode, o, {}});
      if (state[o] == State::Done) continue;
      if (state[o] == State::Active)
        return err(NodeConstErr{Kind::Evaluation, 0, "cyclic operand at index " + std::to_string(o)});
      state[o] = State::Active;
      stack.push_back({o});  // f is not used past this point
      continue;
    }
    // All operands are Done by now, so their memo entries hold real values and not the initial
    // zeros.
    UInt256 v;
    switch (n.kind) {
      case Node::Kind::Constant: v = n.value; break;
      case Node::Kind::UnoOp: v = eval(n.unoOperation(), memo[ops[0]]); break;
      case Node::Kind::Op: {
        auto r = eval(n.operation(), memo[ops[0]], memo[ops[1]]);
        if (r.isErr()) return err(NodeConstErr{Kind::Evaluation, 0, r.error()});
        v = r.value();
        break;
      }
      case Node::Kind::TresOp:
        v = eval(TresOperation::TernCond, memo[ops[0]], memo[ops[1]], memo[ops[2]]);
        break;
      default: break;
    }
    memo[f.index] = v;
    state[f.index] = State::Done;
    stack.pop_back();
  }
  return ok(memo[root]);
}

}  // namespace ravo::rln
