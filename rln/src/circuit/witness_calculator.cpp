/*
 * Computes a circuit's witness from named field elements and a graph, given decoded or as stored
 * bytes. The inputs become integers, are placed in one flat signal buffer at the offsets the graph
 * lists, and `evaluate` then runs the nodes over that buffer. The buffer is sized from the nodes
 * but filled from the name table, so each position is checked against its size.
 */
#include "rln/src/circuit/witness_calculator.h"

#include <algorithm>

namespace ravo::rln {

// Looks only at the first unbroken run of input nodes. Signals 1, 5 and 3 give 6, the largest
// index plus one; with no input node the result is 1, leaving room for slot 0.
size_t get_inputs_size(std::span<const Node> nodes) {
  size_t i = 0;
  while (i < nodes.size() && nodes[i].kind != Node::Kind::Input) ++i;
  if (i == nodes.size()) return 1;
  size_t largest = 0;
  for (; i < nodes.size() && nodes[i].kind == Node::Kind::Input; ++i) largest = std::max(largest, nodes[i].args[0]);
  return largest + 1;
}

std::vector<UInt256> get_inputs_buffer(size_t size) {
  std::vector<UInt256> buffer(size);
  // Slot 0 holds the constant one; the other slots stay zero until an input fills them.
  if (size > 0) buffer[0] = u256(1);
  return buffer;
}

// A failure can leave the buffer partly filled. Graph inputs the caller does not name are not
// reported and keep what the buffer held.
Result<void, std::string> populate_inputs(const std::vector<std::pair<std::string, std::vector<UInt256>>>& inputs,
                                          const std::map<std::string, SignalDescription>& inputMap,
                                          std::vector<UInt256>& buffer) {
  for (const auto& [name, values] : inputs) {
    auto at = inputMap.find(name);
    if (at == inputMap.end()) return err(std::string("no entry found for key"));
    if (values.size() != at->second.len) return err("Invalid input length for " + name);
    for (size_t i = 0; i < values.size(); ++i) {
      const size_t position = at->second.offset + i;
      // The second test catches an offset so large that adding i wraps round to a small position.
      if (position >= buffer.size() || position < at->second.offset)
        return err("input signal position out of range: " + std::to_string(position));
      buffer[position] = values[i];
    }
  }
  return ok();
}

Result<std::vector<Fr>, std::string> calc_witness(const NamedInputs& inputs, const WitnessGraph& graph) {
  // The last list of a repeated name wins.
  std::vector<std::pair<std::string, std::vector<UInt256>>> integers;
  for (const auto& input : inputs) {
    const auto& [name, values] = input;
    std::vector<UInt256> v;
    v.reserve(values.size());
    for (const Fr& f : values) v.push_back(f.value());
    // Replacing the list here means only the last one has its length checked and its values
    // written.
    auto same = std::find_if(integers.begin(), integers.end(),
                             [&](const auto& e) { return e.first == input.first; });
    if (same != integers.end())
      same->second = std::move(v);
    else
      integers.emplace_back(name, std::move(v));
  }
  // Each input signal is read by a node of its own, so a graph of n nodes has
  // at most n of them: a larger count is a hostile graph's, and refused before
  // a buffer of that size is made.
  const size_t size = get_inputs_size(graph.nodes);
  // The extra one allows for slot 0: three input nodes reading signals 1 to 3 need a size of 4.
  if (size > graph.nodes.size() + 1) return err("input signal position out of range: " + std::to_string(size - 1));
  auto buffer = get_inputs_buffer(size);
  if (auto r = populate_inputs(integers, graph.inputs, buffer); r.isErr()) return err(r.error());
  return evaluate(graph.nodes, buffer, graph.witness_signals);
}

Result<std::vector<Fr>, std::string> calc_witness(const NamedInputs& inputs, std::span<const uint8_t> graphBytes) {
  auto graph = read_witness_graph(graphBytes);
  // Only the message survives; the error's kind is dropped.
  if (graph.isErr()) return err(graph.error().message);
  return calc_witness(inputs, graph.value());
}

}  // namespace ravo::rln
