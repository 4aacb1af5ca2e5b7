/*
 * Small hand-built graphs go through the optimizer passes, and the tests compare the rewritten
 * nodes, the output indices or the error text exactly. Nodes name their operands by index, so a
 * pass that drops or merges nodes has to change operands and the output list together, and the
 * passes do this in place. The last test runs optimize as a whole and judges it by evaluating the
 * graph before and after.
 */
#include "rln/src/circuit/graph_passes.h"

#include <gtest/gtest.h>

#include "rln/src/circuit/graph_file.h"

namespace ravo::rln {
namespace {

using Op = Operation;
using V = std::vector<Node>;
using Outputs = std::vector<size_t>;

TEST(GraphPasses, TreeShakeRenumbers) {
  const V g = {Node::input(0), Node::input(1), Node::op(Op::Mul, 0, 1), Node::op(Op::Add, 0, 0)};
  V nodes = g;
  // Output 2 needs nodes 0 and 1, so node 3 goes and no index moves. For output 3 below, nodes 1
  // and 2 go, and the sum slides from index 3 to 1 together with its output.
  Outputs out = {2};
  ASSERT_TRUE(tree_shake(nodes, out).isOk());
  EXPECT_EQ(nodes, V(g.begin(), g.begin() + 3));
  EXPECT_EQ(out, Outputs{2});

  nodes = g;
  out = {3};
  ASSERT_TRUE(tree_shake(nodes, out).isOk());
  EXPECT_EQ(nodes, (V{Node::input(0), Node::op(Op::Add, 0, 0)}));
  EXPECT_EQ(out, Outputs{1});

  nodes = g;
  out = {4};
  EXPECT_EQ(tree_shake(nodes, out).error(), "graph index out of range: 4");
  nodes = {Node::input(0), Node::op(Op::Add, 0, 1)};
  // Index 4 is still past the end here, but the bad operand is what gets reported: node 1 names
  // itself as b.
  EXPECT_EQ(tree_shake(nodes, out).error(), "assertion failed: b < i");
}

TEST(GraphPasses, PropagateFolds) {
  // Folding cascades in one call: node 2 becomes 2 · 3 = 6, and node 3 then becomes 6 + 6 = 12.
  V nodes = {Node::constant(u256(2)), Node::constant(u256(3)), Node::op(Op::Mul, 0, 1), Node::op(Op::Add, 2, 2)};
  ASSERT_TRUE(propagate(nodes).isOk());
  EXPECT_EQ(nodes[2], Node::constant(u256(6)));
  EXPECT_EQ(nodes[3], Node::constant(u256(12)));

  // A comparison of a node with itself folds although the input is unknown, since the answer is
  // the same for each value.
  struct Row {
    Op op;
    uint64_t want;
  } rows[] = {{Op::Eq, 1}, {Op::Neq, 0}, {Op::Lt, 0}, {Op::Gt, 0}, {Op::Leq, 1}, {Op::Geq, 1}};
  for (const auto& row : rows) {
    V same = {Node::input(0), Node::op(row.op, 0, 0)};
    ASSERT_TRUE(propagate(same).isOk());
    EXPECT_EQ(same[1], Node::constant(u256(row.want))) << enumName(row.op);
  }
  // A constant condition is not enough to fold node 4: it stays because operand b is an input,
  // even though condition 0 would pick the constant c. Nodes 5 and 6 have constant operands
  // throughout and fold to 0.
  V kept = {Node::input(0), Node::op(Op::Add, 0, 0), Node::uno(UnoOperation::Neg, 0),
            Node::constant(u256(0)), Node::tres(TresOperation::TernCond, 3, 0, 3), Node::uno(UnoOperation::Neg, 3),
            Node::tres(TresOperation::TernCond, 3, 3, 5)};
  ASSERT_TRUE(propagate(kept).isOk());
  EXPECT_EQ(kept[1], Node::op(Op::Add, 0, 0));
  EXPECT_EQ(kept[2], Node::uno(UnoOperation::Neg, 0));
  EXPECT_EQ(kept[4], Node::tres(TresOperation::TernCond, 3, 0, 3));
  EXPECT_EQ(kept[5], Node::constant(u256(0)));
  EXPECT_EQ(kept[6], Node::constant(u256(0)));

  V failing = {Node::constant(u256(1)), Node::constant(u256(0)), Node::op(Op::Idiv, 0, 1)};
  EXPECT_EQ(propagate(failing).error(), "division by zero");
}

TEST(GraphPasses, ValueNumberingMergesEqualSums) {
  // Nodes 2 and 3 are the same sum with the operands swapped. Users of 3 are redirected to 2, but
  // the duplicate stays in the list, so the size is still 5.
  V nodes = {Node::input(0), Node::input(1), Node::op(Op::Add, 0, 1), Node::op(Op::Add, 1, 0),
             Node::op(Op::Mul, 3, 3)};
  Outputs out = {3, 4};
  ASSERT_TRUE(value_numbering(nodes, out).isOk());
  EXPECT_EQ(out, (Outputs{2, 4}));
  EXPECT_EQ(nodes[4], Node::op(Op::Mul, 2, 2));
  EXPECT_EQ(nodes.size(), 5u);
  out = {5};
  EXPECT_EQ(value_numbering(nodes, out).error(), "graph index out of range: 5");
}

TEST(GraphPasses, ConstantsFindsInputIndependentNodes) {
  // x − x is 0 for any input, while x · x varies. Node 3 asks x < 0, which holds for the upper
  // half of the field, so it must stay.
  V nodes = {Node::input(0), Node::op(Op::Sub, 0, 0), Node::op(Op::Mul, 0, 0), Node::op(Op::Lt, 0, 1)};
  ASSERT_TRUE(constants(nodes).isOk());
  EXPECT_EQ(nodes[0], Node::input(0));
  EXPECT_EQ(nodes[1], Node::constant(u256(0)));
  EXPECT_EQ(nodes[2], Node::op(Op::Mul, 0, 0));
  EXPECT_EQ(nodes[3], Node::op(Op::Lt, 0, 1));
}

TEST(GraphPasses, MontgomeryFormRefusals) {
  V nodes = {Node::constant(u256(5)), Node::input(0)};
  ASSERT_TRUE(montgomery_form(nodes).isOk());
  EXPECT_EQ(nodes[0], Node::montConstant(Fr::fromU64(5)));
  struct Row {
    V nodes;
    std::string want;
  } rows[] = {
      {{Node::constant(kScalarModulus)}, "Failed to convert U256 to Fr"},
      {{Node::input(0), Node::uno(UnoOperation::Id, 0)}, "not implemented: Uno Operators Montgomery form: Id"},
      {{Node::input(0), Node::op(Op::Pow, 0, 0)}, "not implemented: Operators Montgomery form: Pow"},
  };
  for (auto& row : rows) EXPECT_EQ(montgomery_form(row.nodes).error(), row.want);
}

TEST(GraphPasses, OptimizeKeepsTheWitness) {
  // out0 = (a + b) · (b + a) + (c − c), out1 = a < a; with unused nodes.
  V nodes = {Node::input(1), Node::input(2), Node::input(3), Node::op(Op::Add, 0, 1), Node::op(Op::Add, 1, 0),
             Node::op(Op::Mul, 3, 4), Node::op(Op::Sub, 2, 2), Node::op(Op::Add, 5, 6),
             Node::op(Op::Mul, 0, 0), Node::op(Op::Lt, 0, 0)};
  Outputs out = {7, 9};
  const std::vector<UInt256> inputs = {u256(1), u256(3), u256(4), u256(9)};
  // Taken first, because optimize rewrites both nodes and out. With a = 3, b = 4 and c = 9, out0
  // is 7 · 7 + 0 = 49.
  const auto before = evaluate(nodes, inputs, out).value();
  ASSERT_TRUE(optimize(nodes, out).isOk());
  EXPECT_EQ(evaluate(nodes, inputs, out).value(), before);
  EXPECT_EQ(before[0], Fr::fromU64(49));
  for (const Node& n : nodes) EXPECT_NE(n.kind, Node::Kind::Constant);
  EXPECT_LT(nodes.size(), 7u);

  // A stored graph holds field constants, which the random evaluation refuses.
  WitnessGraph stored;
  stored.nodes = {Node::montConstant(Fr::one()), Node::input(0), Node::op(Op::Add, 0, 1)};
  stored.witness_signals = {2};
  auto read = read_witness_graph(write_witness_graph(stored).value()).value();
  EXPECT_EQ(optimize(read.nodes, read.witness_signals).error(), "not implemented: should not be used");
}

}  // namespace
}  // namespace ravo::rln
