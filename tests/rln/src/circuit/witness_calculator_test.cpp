/*
 * Evaluates a small arithmetic graph from named input lists and compares the whole witness vector
 * with values worked out by hand. The graph reaches calc_witness both as an object and as the
 * bytes made by write_witness_graph. The later tests take the steps apart: sizing the input
 * buffer, filling it by name, and refusing positions outside it.
 */
#include "rln/src/circuit/witness_calculator.h"

#include <gtest/gtest.h>

namespace ravo::rln {
namespace {

using Op = Operation;

// out = a · b + c over inputs a (1), the list b (2, 3) and c (4).
WitnessGraph smallGraph() {
  WitnessGraph g;
  // Operands are node indices, while each input node holds a buffer slot, here one less than its
  // own index. Node 6 is a · b[0], node 7 adds c and node 8 adds b[1].
  g.nodes = {Node::montConstant(Fr::fromU64(7)), Node::input(0), Node::input(1), Node::input(2),
             Node::input(3),                     Node::input(4), Node::op(Op::Mul, 2, 3),
             Node::op(Op::Add, 6, 5),            Node::op(Op::Add, 7, 4)};
  // Slot 0, which holds the constant 1, comes first, then the output, a, b[0], b[1] and c.
  g.witness_signals = {1, 8, 2, 3, 4, 5};
  g.inputs = {{"a", {1, 1}}, {"b", {2, 2}}, {"c", {4, 1}}};
  return g;
}

std::vector<Fr> frs(std::initializer_list<uint64_t> v) {
  std::vector<Fr> out;
  for (uint64_t x : v) out.push_back(Fr::fromU64(x));
  return out;
}

TEST(WitnessCalculation, LaysOutInputsAndPicksSignals) {
  const auto g = smallGraph();
  const auto bytes = write_witness_graph(g).value();
  const NamedInputs inputs = {{"c", frs({9})}, {"a", frs({3})}, {"b", frs({4, 5})}};
  EXPECT_EQ(calc_witness(inputs, bytes).value(), frs({1, 3 * 4 + 5 + 9, 3, 4, 5, 9}));
  // A name given twice keeps its last list; a name left out keeps zeros.
  const NamedInputs twice = {{"a", frs({3})}, {"b", frs({4, 5})}, {"a", frs({2})}};
  EXPECT_EQ(calc_witness(twice, g).value(), frs({1, 2 * 4 + 5, 2, 4, 5, 0}));

  struct Row {
    NamedInputs inputs;
    std::string want;
  } rows[] = {
      {{{"b", frs({4})}}, "Invalid input length for b"},
      {{{"b", frs({4, 5, 6})}}, "Invalid input length for b"},
      {{{"B", frs({4, 5})}}, "no entry found for key"},
  };
  for (const auto& row : rows) EXPECT_EQ(calc_witness(row.inputs, bytes).error(), row.want);
  EXPECT_EQ(calc_witness(inputs, std::span(bytes).first(20)).error(), "failed to fill whole buffer");
}

TEST(WitnessCalculation, InputsSize) {
  using V = std::vector<Node>;
  EXPECT_EQ(get_inputs_size(V{Node::montConstant(Fr::one())}), 1u);
  EXPECT_EQ(get_inputs_size(V{}), 1u);
  // The run of inputs ends at the Add, so position 7 does not count and the size is 2. Within a
  // run the highest position plus one decides: 4 then 2 gives 5.
  const V later = {Node::input(0), Node::input(1), Node::op(Op::Add, 0, 1), Node::input(7)};
  EXPECT_EQ(get_inputs_size(later), 2u);
  EXPECT_EQ(get_inputs_size(V{Node::montConstant(Fr::one()), Node::input(4), Node::input(2)}), 5u);
  EXPECT_EQ(get_inputs_buffer(3), (std::vector<UInt256>{u256(1), u256(0), u256(0)}));

  WitnessGraph g;
  g.nodes = later;
  g.witness_signals = {3};
  EXPECT_EQ(calc_witness({}, g).error(), "graph index out of range: 7");
}

// A stored input position sizes the buffer; a hostile one must not allocate.
TEST(WitnessCalculation, HostileInputPositionIsRefused) {
  WitnessGraph g;
  g.nodes = {Node::input(uint64_t{1} << 40)};
  g.witness_signals = {0};
  EXPECT_EQ(calc_witness({}, g).error(), "input signal position out of range: " + std::to_string(uint64_t{1} << 40));
  g.nodes = {Node::input(0), Node::input(1)};
  EXPECT_TRUE(calc_witness({}, g).isOk());
}

TEST(WitnessCalculation, PositionsOutsideTheBuffer) {
  std::vector<UInt256> buffer = get_inputs_buffer(3);
  // x starts at slot 2 of 3, so its second value would land in slot 3. For far, offset plus length
  // wraps to 1 in size_t, so a bounds check on that sum would pass.
  const std::map<std::string, SignalDescription> map = {{"x", {2, 2}}, {"far", {SIZE_MAX, 2}}};
  EXPECT_EQ(populate_inputs({{"x", {u256(5), u256(6)}}}, map, buffer).error(),
            "input signal position out of range: 3");
  EXPECT_EQ(populate_inputs({{"far", {u256(5), u256(6)}}}, map, buffer).error(),
            "input signal position out of range: " + std::to_string(SIZE_MAX));
}

}  // namespace
}  // namespace ravo::rln
