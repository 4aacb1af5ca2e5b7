// The RLN circuit of this project, written with a small circuit builder:
// linear combinations over wires, product constraints a · b = c, named inputs
// and outputs. One description gives both the R1CS (for the trusted setup and
// the key's matrices) and the witness graph that computes every wire, so the
// two cannot drift apart.
//
// The statement, over the scalar field with Poseidon P:
//   idCommitment = P(secret), leaf = P(idCommitment, limit);
//   twenty levels fold the leaf into the root, each bit constrained to 0 or 1
//   and one product per level choosing left and right;
//   a1 = P(secret, externalNullifier, messageId), y = secret + x · a1,
//   nullifier = P(a1);
//   0 ≤ messageId < limit, by 32-bit decompositions of messageId and of
//   limit − 1 − messageId.
//
// Wires: 0 the constant 1; y, root, nullifier; x, externalNullifier; secret,
// limit, messageId, the twenty path elements and the twenty bits; then the
// intermediates. The graph's inputs sit in the input signal buffer in the
// order x, externalNullifier, secret, limit, messageId, path, bits (1 to 45).
//
// Plain values; built and used by one thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "rln/src/circuit/graph_file.h"

namespace ravo::rlncircuit {

using bn254::Fr;
using rln::Node;

inline constexpr size_t kDepth = 20;
inline constexpr size_t kRangeBits = 32;
inline constexpr uint64_t kPartialRoundsPerWire = 8;

// A linear combination: wire → coefficient (wire 0 is the constant one), and
// the graph node that holds its value.
struct Lc {
  std::map<uint32_t, Fr> terms;
  size_t node = 0;
};

struct Constraint {
  std::map<uint32_t, Fr> a, b, c;
};

class Builder {
 public:
  Builder();

  // A wire whose value is the graph node `node`, without constraint (inputs).
  Lc wire(uint32_t index, size_t node);
  // Allocates the next intermediate wire.
  uint32_t newWire();
  uint32_t wireCount() const { return static_cast<uint32_t>(signals_.size()); }

  Lc constant(const Fr& v);
  Lc add(const Lc& x, const Lc& y);
  Lc sub(const Lc& x, const Lc& y);
  Lc scale(const Lc& x, const Fr& k);
  // x · y as a new wire, with the constraint x · y = w.
  Lc mul(const Lc& x, const Lc& y);
  // The value of x as the wire `target` (x · 1 = target).
  void bind(const Lc& x, uint32_t target);
  // x itself when it is one term or none, else a new wire bound to it.
  Lc materialize(const Lc& x);
  // x · y = z, nothing new.
  void enforce(const Lc& x, const Lc& y, const Lc& z);
  // Constrains x to `bits` bits: a wire per bit, each 0 or 1, summing to x.
  void decompose(const Lc& x, size_t bits);
  // P(inputs) with the x⁵ S-box in three products; linear layers stay linear
  // combinations and fold into the next constraint.
  Lc poseidon(const std::vector<Lc>& inputs);

  size_t node(const Node& n) { return graph_.nodes.push_back(n), graph_.nodes.size() - 1; }
  size_t constantNode(const Fr& v);
  size_t inputNode(size_t position);

  const std::vector<Constraint>& constraints() const { return constraints_; }
  // The graph, with the node of each wire as its witness signals.
  rln::WitnessGraph graph() const;
  void setInputs(std::map<std::string, rln::SignalDescription> inputs) { graph_.inputs = std::move(inputs); }

 private:
  Lc sbox(const Lc& x);
  rln::WitnessGraph graph_;
  std::vector<size_t> signals_;  // wire → node
  std::vector<Constraint> constraints_;
  std::map<std::array<uint8_t, 32>, size_t> constants_;
};

struct Circuit {
  uint32_t wires = 0;
  uint32_t publicOutputs = 3, publicInputs = 2, privateInputs = 3 + 2 * kDepth;
  std::vector<Constraint> constraints;
  rln::WitnessGraph graph;
};

// The RLN circuit, built anew on each call (the same every time).
Circuit buildRlnCircuit();

// The iden3 .r1cs form (version 1: header, constraints, wire-to-label map).
std::vector<uint8_t> r1csBytes(const Circuit& c);
// The iden3 .wtns form (version 2) of a full assignment.
std::vector<uint8_t> wtnsBytes(const std::vector<Fr>& witness);
// Whether the assignment satisfies every constraint; the first failing
// constraint's index otherwise.
Opt<size_t> firstUnsatisfied(const std::vector<Constraint>& constraints, const std::vector<Fr>& witness);

}  // namespace ravo::rlncircuit
