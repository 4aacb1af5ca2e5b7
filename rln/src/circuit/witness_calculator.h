// The witness calculation: the named inputs of one proof become the full
// assignment of the circuit's variables. The named inputs are laid out in the
// input signal buffer (position 0 is the constant 1) by the graph's input map,
// every node is evaluated over the field, and the witness signals are picked
// from the node values. No constraint is checked: an input that breaks the
// circuit still gives a witness, whose proof does not verify.
//
// Pure functions of their arguments; any number may run at once.
#pragma once

#include <span>
#include <string>
#include <utility>
#include <vector>

#include "rln/src/circuit/graph_file.h"

namespace ravo::rln {

// (name, values) pairs; a name given twice keeps its last list.
using NamedInputs = std::vector<std::pair<std::string, std::vector<Fr>>>;

// The number of input signals: the largest position of the first run of
// `Input` nodes, plus one; 1 without inputs. Later `Input` nodes are not
// counted.
size_t get_inputs_size(std::span<const Node> nodes);

// `size` zeros with position 0 set to 1.
std::vector<UInt256> get_inputs_buffer(size_t size);

// Writes each named input at its offset. An unknown name fails with "no entry
// found for key", a count other than the map's with "Invalid input length for "
// and the name, a position past the buffer with "input signal position out of
// range: " and the position.
Result<void, std::string> populate_inputs(const std::vector<std::pair<std::string, std::vector<UInt256>>>& inputs,
                                          const std::map<std::string, SignalDescription>& inputMap,
                                          std::vector<UInt256>& buffer);

// The witness of the inputs over a parsed graph, or over graph bytes read first.
Result<std::vector<Fr>, std::string> calc_witness(const NamedInputs& inputs, const WitnessGraph& graph);
Result<std::vector<Fr>, std::string> calc_witness(const NamedInputs& inputs, std::span<const uint8_t> graphBytes);

}  // namespace ravo::rln
