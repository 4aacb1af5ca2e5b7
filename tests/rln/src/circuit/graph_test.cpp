/*
 * Tables of operands and expected results pin down two evaluators: eval_fr, which works on field
 * elements, and eval, which works on 256-bit integers and reduces for some operations and not for
 * others. The two differ on purpose-built rows such as division by zero, long shifts and values at
 * or above the modulus. Later tests cover evaluate, which runs a whole node list for chosen
 * outputs, assert_valid, which checks operand order, and to_const, which computes one node from
 * constants.
 */
#include "rln/src/circuit/graph.h"

#include <gtest/gtest.h>
#include <pthread.h>

namespace ravo::rln {
namespace {

using Op = Operation;

const UInt256 r = kScalarModulus;
const UInt256 h = kHalfModulus;
// Plays the part of −1 in the field, and is the largest reduced value.
const UInt256 rm1 = r - u256(1);
const UInt256 kMax = UInt256{{~0ull, ~0ull, ~0ull, ~0ull}};
// The words run from lowest to highest. The lowest word alone is 1, so a shift by this count shows
// whether the evaluator reads one word of it or the whole number.
const UInt256 two64p1 = UInt256{{1, 1, 0, 0}};  // 2^64 + 1

// Not reduced: from n = 254 on, the result is above r, which the integer table uses to tell
// reduced results from raw ones.
UInt256 pow2(unsigned n) {
  return u256(1) << n;
}

// Value and error both come back as text, so one comparison covers either outcome. Here the error
// text is bare, while intText puts "error: " before it.
std::string fieldText(Op op, const UInt256& a, const UInt256& b) {
  auto v = eval_fr(op, Fr::fromReduced(a), Fr::fromReduced(b));
  return v.isErr() ? v.error() : toString(v.value().value());
}
std::string intText(Op op, const UInt256& a, const UInt256& b) {
  auto v = eval(op, a, b);
  return v.isErr() ? "error: " + v.error() : toString(v.value());
}

TEST(GraphFieldEvaluator, Table) {
  // Shares no set bit with r − 1, so OR and XOR both give the sum r − 1 + f248, which is f248 − 1
  // after taking off r.
  const UInt256 f248 = u256(0x0f) << 248;
  // Dividing by zero gives 0 here for Div, Idiv and Mod, where the integer evaluator fails for the
  // last two. r − 1 is 254 bits long, so a right shift by 253 leaves 1 and by 254 leaves 0. A left
  // shift by 254 gives 0 as well, although 2^254 would fit in 256 bits. Since r is odd, r − 1 has
  // its lowest bit clear, and setting it gives r, which is 0.
  struct Row {
    Op op;
    UInt256 a, b, want;
  } rows[] = {
      {Op::Sub, u256(5), u256(7), r - u256(2)},
      {Op::Div, u256(5), u256(0), u256(0)},
      {Op::Div, u256(6), u256(3), u256(2)},
      {Op::Idiv, u256(7), u256(2), u256(3)},
      {Op::Idiv, u256(7), u256(0), u256(0)},
      {Op::Mod, u256(7), u256(3), u256(1)},
      {Op::Mod, u256(7), u256(0), u256(0)},
      {Op::Idiv, rm1, u256(2), h},
      // r - 1 is -1, and h + 1 the most negative value.
      {Op::Lt, rm1, u256(0), u256(1)},
      {Op::Lt, u256(0), rm1, u256(0)},
      {Op::Lt, h, h + u256(1), u256(0)},
      {Op::Lt, h + u256(1), h, u256(1)},
      {Op::Gt, rm1, u256(0), u256(0)},
      {Op::Leq, rm1, u256(1), u256(1)},
      {Op::Geq, u256(1), rm1, u256(1)},
      {Op::Shr, u256(256), u256(4), u256(16)},
      {Op::Shr, u256(12345), u256(0), u256(12345)},
      {Op::Shr, rm1, u256(253), u256(1)},
      {Op::Shr, rm1, u256(252), u256(3)},
      {Op::Shr, rm1, u256(254), u256(0)},
      {Op::Shr, u256(12345), two64p1, u256(0)},  // the whole of B counts
      {Op::Shl, u256(1), u256(253), pow2(253)},
      {Op::Shl, u256(1), u256(254), u256(0)},
      // 2^253 · 3 is past r on 256 bits: taken modulo r.
      {Op::Shl, u256(3), u256(253), (pow2(253) + pow2(254)) - r},
      {Op::Bor, rm1, f248, f248 - u256(1)},
      {Op::Bxor, rm1, f248, f248 - u256(1)},
      {Op::Bor, rm1, u256(1), u256(0)},
      {Op::Bxor, rm1, u256(1), u256(0)},
      {Op::Band, rm1, rm1, rm1},
      {Op::Land, u256(2), u256(0), u256(0)},
      {Op::Land, u256(0), u256(5), u256(0)},
      {Op::Lor, u256(0), u256(5), u256(1)},
      {Op::Lor, u256(3), u256(0), u256(1)},
      {Op::Eq, u256(3), u256(3), u256(1)},
      {Op::Neq, u256(3), u256(3), u256(0)},
  };
  for (const auto& row : rows)
    EXPECT_EQ(fieldText(row.op, row.a, row.b), toString(row.want))
        << enumName(row.op) << "(" << toString(row.a, 16) << ", " << toString(row.b, 16) << ")";
  EXPECT_EQ(fieldText(Op::Pow, u256(2), u256(3)), "not implemented: operator Pow not implemented for Montgomery");
  EXPECT_EQ(eval_fr(UnoOperation::Id, Fr::one()).error(),
            "not implemented: uno operator Id not implemented for Montgomery");
  // Zero needs its own check: r − 0 would be r, which is not a reduced value.
  EXPECT_EQ(eval_fr(UnoOperation::Neg, Fr::zero()).value(), Fr::zero());
  EXPECT_EQ(eval_fr(UnoOperation::Neg, Fr::one()).value().value(), rm1);
  EXPECT_EQ(eval_fr(TresOperation::TernCond, Fr::zero(), Fr::one(), Fr::fromU64(9)), Fr::fromU64(9));
  // The condition is true for any nonzero value, not just 1: here 4 picks the second operand.
  EXPECT_EQ(eval_fr(TresOperation::TernCond, Fr::fromU64(4), Fr::one(), Fr::fromU64(9)), Fr::one());
}

TEST(GraphIntegerEvaluator, Table) {
  // Add, Sub and Mul results are reduced, while shifts by less than 256, OR, XOR and Idiv can come
  // back above r. Div gives 0 for a divisor of exactly 0 but fails for r and 2r, which are zero
  // just after reduction. In the row 5 − (r + 1), D wraps to 2^256 − 1, so the result is that
  // value plus 5, modulo r, and not 4. Order comparisons read r as 0, but equality does not.
  struct Row {
    Op op;
    UInt256 a, b;
    std::string want;
  } rows[] = {
      {Op::Shl, u256(1), two64p1, "2"},  // only the lowest 64 bits of B count
      {Op::Shl, u256(1), u256(255), toString(pow2(255))},
      {Op::Shl, u256(1), u256(256), "0"},
      {Op::Shr, pow2(255), u256(256), "0"},
      {Op::Shr, pow2(255), u256(255), "1"},
      {Op::Pow, u256(7), u256(0), "1"},
      {Op::Pow, u256(0), u256(0), "1"},
      {Op::Pow, u256(3), u256(5), "243"},
      {Op::Pow, rm1, u256(2), "1"},
      // Bitwise results stay unreduced.
      {Op::Bor, rm1, u256(1), toString(r)},
      {Op::Bxor, pow2(255), u256(1), toString(pow2(255) + u256(1))},
      {Op::Band, rm1, u256(0xff), toString(rm1 & u256(0xff))},
      {Op::Mul, rm1, rm1, "1"},
      {Op::Mul, pow2(255), u256(1), toString(pow2(255) % r)},
      {Op::Add, kMax, u256(1), toString((kMax% r + u256(1)) % r)},
      {Op::Sub, u256(5), u256(7), toString(r - u256(2))},
      // D = r − B wraps modulo 2^256: above r, B does not give (A − B) mod r.
      {Op::Sub, u256(5), r + u256(1), toString((kMax % r + u256(5)) % r)},
      {Op::Div, u256(6), u256(0), "0"},
      {Op::Div, u256(6), u256(3), "2"},
      {Op::Div, u256(6), r, "error: division by a multiple of the modulus"},
      {Op::Div, u256(6), r + r, "error: division by a multiple of the modulus"},
      {Op::Idiv, pow2(255), u256(2), toString(pow2(254))},  // not reduced
      {Op::Idiv, u256(6), u256(0), "error: division by zero"},
      {Op::Mod, u256(6), u256(0), "error: division by zero"},
      {Op::Mod, u256(7), u256(3), "1"},
      {Op::Lt, rm1, u256(0), "1"},
      {Op::Lt, r, u256(1), "1"},  // r reads as 0 in the signed order
      {Op::Geq, r, u256(0), "1"},
      {Op::Eq, r, u256(0), "0"},  // all 256 bits count
      {Op::Land, u256(0), u256(1), "0"},
      {Op::Lor, u256(0), u256(1), "1"},
  };
  for (const auto& row : rows)
    EXPECT_EQ(intText(row.op, row.a, row.b), row.want)
        << enumName(row.op) << "(" << toString(row.a, 16) << ", " << toString(row.b, 16) << ")";
  EXPECT_EQ(eval(UnoOperation::Neg, u256(0)), u256(0));
  EXPECT_EQ(eval(UnoOperation::Neg, u256(1)), rm1);
  EXPECT_EQ(eval(UnoOperation::Neg, r + u256(1)), kMax);  // r − A modulo 2^256
  // Id hands its operand back unreduced, so r stays r and does not become 0.
  EXPECT_EQ(eval(UnoOperation::Id, r), r);
  EXPECT_EQ(eval(TresOperation::TernCond, u256(0), u256(1), u256(2)), u256(2));
  // The condition is tested as a 256-bit integer, so r counts as true even though it is 0 in the
  // field.
  EXPECT_EQ(eval(TresOperation::TernCond, r, u256(1), u256(2)), u256(1));
}

TEST(GraphEvaluate, ValuesOfOutputsAndFailures) {
  // Input(1) reads inputs[1], which is 5. Then node 2 is 5 · 3 = 15, node 4 is 4 − 15 = −11, node
  // 5 picks node 4 because its condition 5 is nonzero, and node 6 negates that to 11. Results
  // follow the order of outputs, not of nodes, so node 0 comes last.
  const std::vector<Node> nodes = {Node::input(1), Node::montConstant(Fr::fromU64(3)), Node::op(Op::Mul, 0, 1),
                                   Node::constant(u256(4)), Node::op(Op::Sub, 3, 2),
                                   Node::tres(TresOperation::TernCond, 0, 4, 3), Node::uno(UnoOperation::Neg, 5)};
  const std::vector<UInt256> inputs = {u256(1), u256(5)};
  const std::vector<size_t> outputs = {2, 4, 6, 0};
  auto v = evaluate(nodes, inputs, outputs).value();
  EXPECT_EQ(v, (std::vector<Fr>{Fr::fromU64(15), Fr::zero() - Fr::fromU64(11), Fr::fromU64(11), Fr::fromU64(5)}));

  // A missing input slot, an operand that does not come earlier and a missing output share one
  // message, with the offending index in it. Inputs and constants equal to r are refused, not
  // reduced to 0.
  struct Row {
    std::vector<Node> nodes;
    std::vector<UInt256> inputs;
    std::vector<size_t> outputs;
    std::string want;
  } rows[] = {
      {{Node::input(2)}, {u256(1), u256(2)}, {0}, "graph index out of range: 2"},
      {{Node::input(0)}, {r}, {0}, "Failed to convert U256 to Fr"},
      {{Node::constant(r)}, {}, {0}, "Failed to convert U256 to Fr"},
      {{Node::input(0), Node::op(Op::Add, 0, 1)}, {u256(1)}, {1}, "graph index out of range: 1"},
      {{Node::input(0), Node::uno(UnoOperation::Neg, 3)}, {u256(1)}, {1}, "graph index out of range: 3"},
      {{Node::input(0)}, {u256(1)}, {1}, "graph index out of range: 1"},
      {{Node::input(0), Node::op(Op::Pow, 0, 0)}, {u256(1)}, {1},
       "not implemented: operator Pow not implemented for Montgomery"},
  };
  for (const auto& row : rows) EXPECT_EQ(evaluate(row.nodes, row.inputs, row.outputs).error(), row.want);
}

TEST(GraphAssertValid, FirstBrokenOperand) {
  EXPECT_EQ(assert_valid(std::vector{Node::input(0), Node::op(Op::Add, 0, 1)}).error(), "assertion failed: b < i");
  // Both operands are broken here, and a is the one named, so the checks go in the order a, b, c.
  EXPECT_EQ(assert_valid(std::vector{Node::input(0), Node::op(Op::Add, 1, 1)}).error(), "assertion failed: a < i");
  EXPECT_EQ(assert_valid(std::vector{Node::input(0), Node::tres(TresOperation::TernCond, 0, 0, 1)}).error(),
            "assertion failed: c < i");
  // Input 9 passes because its number is a slot in the input buffer, not a node index, and is not
  // compared with the position.
  EXPECT_TRUE(assert_valid(std::vector{Node::input(9), Node::uno(UnoOperation::Neg, 0)}).isOk());
}

TEST(GraphToConst, ValuesAndErrors) {
  Nodes g;
  EXPECT_EQ(g.push(Node::constant(u256(2))), 0u);
  g.push(Node::constant(u256(3)));
  g.push(Node::op(Op::Mul, 0, 1));
  g.push(Node::input(0));
  // push returns the index of the new node, which later nodes use as an operand.
  EXPECT_EQ(g.push(Node::op(Op::Add, 3, 0)), 4u);
  EXPECT_EQ(g.to_const(2).value(), u256(6));
  EXPECT_EQ(toString(g.to_const(4).error()), "input signal is not a constant");
  EXPECT_EQ(toString(g.to_const(5).error()), "empty node at index 5");

  // push takes operands that are absent or point to the node itself, so to_const has to find these
  // cases. Node 2 is 0 mod 0, node 3 needs an index past the end, and node 4 would pick node 1 yet
  // still fails on its unused branch, node 0.
  Nodes other;
  other.push(Node::montConstant(Fr::one()));
  other.push(Node::constant(u256(0)));
  other.push(Node::op(Op::Mod, 1, 1));
  other.push(Node::op(Op::Add, 1, 7));
  other.push(Node::tres(TresOperation::TernCond, 1, 0, 1));  // every operand is evaluated
  other.push(Node::op(Op::Add, 5, 1));                        // leads back to itself
  EXPECT_EQ(toString(other.to_const(0).error()), "MontConstant should not be used here");
  EXPECT_EQ(toString(other.to_const(2).error()), "division by zero");
  EXPECT_EQ(toString(other.to_const(3).error()), "empty node at index 7");
  EXPECT_EQ(toString(other.to_const(4).error()), "MontConstant should not be used here");
  EXPECT_EQ(toString(other.to_const(5).error()), "cyclic operand at index 5");
}

// A chain far longer than a small stack holds frames for.
TEST(GraphToConst, LongChainOnASmallStack) {
  Nodes g;
  g.push(Node::constant(u256(1)));
  // Each node adds 1 to the one before, so node i is worth i + 1 and the last, at index 99999, is
  // worth 100000.
  for (size_t i = 1; i < 100000; ++i) g.push(Node::op(Op::Add, i - 1, 0));
  // Starts as an error, so the expected sum can come only from the thread.
  Result<UInt256, NodeConstErr> result = err(NodeConstErr{NodeConstErr::Kind::InputSignal, 0, {}});
  // A thread entry takes a single pointer and its lambda may not capture, so the graph and the
  // result slot travel in here. The struct lives on this test's stack, which must outlast the
  // thread.
  struct Job {
    const Nodes* g;
    Result<UInt256, NodeConstErr>* out;
  } job{&g, &result};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // 256 KiB over 100000 nodes is under 3 bytes a node, so a to_const that called itself for each
  // operand would overflow the stack.
  pthread_attr_setstacksize(&attr, 256 * 1024);
  pthread_t t;
  ASSERT_EQ(pthread_create(
                &t, &attr,
                [](void* p) -> void* {
                  auto* j = static_cast<Job*>(p);
                  *j->out = j->g->to_const(j->g->nodes.size() - 1);
                  return nullptr;
                },
                &job),
            0);
  // Waits for the thread before result is read and before g, job and result go out of scope.
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
  EXPECT_EQ(result.value(), u256(100000));
}

}  // namespace
}  // namespace ravo::rln
