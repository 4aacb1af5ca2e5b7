/*
 * Computes each value twice in step: a Builder operation adds a node to the witness graph and
 * keeps the same value as a linear combination over wires. Combinations become rows only where
 * mul, bind or enforce pushes a constraint, so sums and scalings cost nothing there.
 * buildRlnCircuit drives the builder in a fixed order, because wire numbers follow from the order
 * of the calls. r1csBytes and wtnsBytes then serialise the constraints and a witness, and
 * firstUnsatisfied evaluates one against the other.
 */
#include "tools/rln-circuit/rln_circuit.h"

#include "rln/src/circuit/graph_passes.h"
#include "utils/src/poseidon/poseidon.h"

namespace ravo::rlncircuit {

using rln::Operation;

namespace {

// Adds k · from into `into` and drops terms that cancel, so that materialize can count real terms:
// {3: 2} plus {3: 2} times −1 leaves no entry for wire 3. The two maps must be different objects,
// since erasing would disturb the loop over `from`.
void accumulate(std::map<uint32_t, Fr>& into, const std::map<uint32_t, Fr>& from, const Fr& k) {
  for (const auto& [w, c] : from) {
    Fr v = into[w] + c * k;
    if (v.isZero())
      into.erase(w);
    else
      into[w] = v;
  }
}

// Little-endian, low 32 bits only: 258 becomes 2, 1, 0, 0. Higher bits of v are dropped, so counts
// must fit 32 bits.
void putU32(std::vector<uint8_t>& out, uint64_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void putU64(std::vector<uint8_t>& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void putField(std::vector<uint8_t>& out, const UInt256& v) {
  auto b = v.toBytesLE();
  out.insert(out.end(), b.begin(), b.end());
}
// The length covers the body alone, not the 12 bytes of type and length before it.
void putSection(std::vector<uint8_t>& out, uint32_t type, const std::vector<uint8_t>& body) {
  putU32(out, type);
  putU64(out, body.size());
  out.insert(out.end(), body.begin(), body.end());
}

// An empty combination gives zero; a wire beyond the end of w makes at() throw.
Fr valueOf(const std::map<uint32_t, Fr>& lc, const std::vector<Fr>& w) {
  Fr acc;
  for (const auto& [wire, k] : lc) acc += k * w.at(wire);
  return acc;
}

}  // namespace

Builder::Builder() {
  // Wire 0 is the constant one: input signal 0.
  signals_.push_back(inputNode(0));
}

size_t Builder::inputNode(size_t position) {
  return node(Node::input(position));
}

// One node per distinct value: the cache is keyed by the value's bytes, so the many repeated
// constants share nodes.
size_t Builder::constantNode(const Fr& v) {
  auto key = v.toBytesLE();
  auto it = constants_.find(key);
  if (it != constants_.end()) return it->second;
  size_t n = node(Node::montConstant(v));
  constants_[key] = n;
  return n;
}

// Points a wire at its node, replacing what was there. Skipped indices are filled with node 0, the
// constant one.
Lc Builder::wire(uint32_t index, size_t n) {
  if (signals_.size() <= index) signals_.resize(index + 1);
  signals_[index] = n;
  return Lc{{{index, Fr::one()}}, n};
}

// The wire refers to node 0, the constant one, until wire() gives it a node of its own.
uint32_t Builder::newWire() {
  signals_.push_back(0);
  return static_cast<uint32_t>(signals_.size() - 1);
}

// Zero has no terms but still gets a node, since later operations need one to refer to.
Lc Builder::constant(const Fr& v) {
  Lc lc{{}, constantNode(v)};
  if (!v.isZero()) lc.terms[0] = v;
  return lc;
}

Lc Builder::add(const Lc& x, const Lc& y) {
  Lc out{x.terms, node(Node::op(Operation::Add, x.node, y.node))};
  accumulate(out.terms, y.terms, Fr::one());
  return out;
}

Lc Builder::sub(const Lc& x, const Lc& y) {
  Lc out{x.terms, node(Node::op(Operation::Sub, x.node, y.node))};
  accumulate(out.terms, y.terms, Fr::zero() - Fr::one());
  return out;
}

Lc Builder::scale(const Lc& x, const Fr& k) {
  Lc out{{}, node(Node::op(Operation::Mul, x.node, constantNode(k)))};
  accumulate(out.terms, x.terms, k);
  return out;
}

// Afterwards the product is a single term, however long x and y were.
Lc Builder::mul(const Lc& x, const Lc& y) {
  const uint32_t w = newWire();
  Lc out = wire(w, node(Node::op(Operation::Mul, x.node, y.node)));
  constraints_.push_back({x.terms, y.terms, out.terms});
  return out;
}

void Builder::bind(const Lc& x, uint32_t target) {
  wire(target, x.node);
  constraints_.push_back({x.terms, {{0, Fr::one()}}, {{target, Fr::one()}}});
}

// The new wire reuses x's node: the value is unchanged and only its description in the rows gets
// shorter.
Lc Builder::materialize(const Lc& x) {
  if (x.terms.size() <= 1) return x;
  const uint32_t w = newWire();
  bind(x, w);
  return Lc{{{w, Fr::one()}}, x.node};
}

void Builder::enforce(const Lc& x, const Lc& y, const Lc& z) {
  constraints_.push_back({x.terms, y.terms, z.terms});
}

// The graph takes bit i as (x >> i) & 1. For x = 6 and three bits that is 0, 1, 1, and 0 + 2 + 4 =
// 6. For x = 8 the bits are all 0, the sum misses x and the last row fails. The witness is
// computed either way; only the constraints reject it.
void Builder::decompose(const Lc& x, size_t bits) {
  Lc sum = constant(Fr::zero());
  const size_t one = constantNode(Fr::one());
  Fr power = Fr::one();
  for (size_t i = 0; i < bits; ++i) {
    const size_t shifted = i == 0 ? x.node : node(Node::op(Operation::Shr, x.node, constantNode(Fr::fromU64(i))));
    Lc bit = wire(newWire(), node(Node::op(Operation::Band, shifted, one)));
    enforce(bit, sub(bit, constant(Fr::one())), Lc{});
    sum = add(sum, scale(bit, power));
    power = power.dbl();
  }
  enforce(sub(sum, x), constant(Fr::one()), Lc{});
}

Lc Builder::sbox(const Lc& x) {
  Lc x2 = mul(x, x);
  Lc x4 = mul(x2, x2);
  return mul(x4, x);
}

// The state is a zero followed by the inputs, so the chosen row's t has to equal inputs.size() +
// 1.
Lc Builder::poseidon(const std::vector<Lc>& inputs) {
  const auto& rows = utils::POSEIDON->rows();
  const auto& row = rows.at(inputs.size() - 1);
  const size_t t = row.t;
  std::vector<Lc> state;
  state.push_back(constant(Fr::zero()));
  for (const Lc& in : inputs) state.push_back(in);
  const uint64_t half = row.full_rounds / 2;
  for (uint64_t k = 0; k < row.full_rounds + row.partial_rounds; ++k) {
    // The constants lie flat, t per round: with t = 3, round 2 uses entries 6 to 8.
    for (size_t i = 0; i < t; ++i) state[i] = add(state[i], constant(row.round_constants[k * t + i]));
    // Half of the full rounds come before the partial ones and half after. With 8 full and 56
    // partial rounds, k = 4 to 59 is partial, and only state[0] passes the S-box there.
    const bool partial = k >= half && k < half + row.partial_rounds;
    for (size_t i = 0; i < (partial ? 1 : t); ++i) state[i] = sbox(state[i]);
    // Each new element reads the whole old state, so the results are gathered apart and swapped in
    // afterwards.
    std::vector<Lc> next;
    for (size_t i = 0; i < t; ++i) {
      Lc acc = scale(state[0], row.mds_matrix[i][0]);
      for (size_t j = 1; j < t; ++j) acc = add(acc, scale(state[j], row.mds_matrix[i][j]));
      next.push_back(std::move(acc));
    }
    state = std::move(next);
    // Through the partial rounds each element's combination gains a term per
    // round; giving the state wires of its own now and then keeps the rows
    // (and so the key's matrices) short.
    if (partial && (k - half + 1) % kPartialRoundsPerWire == 0)
      for (Lc& e : state) e = materialize(e);
  }
  // Still a combination, not a wire; a caller that needs a wire binds it.
  return state[0];
}

rln::WitnessGraph Builder::graph() const {
  rln::WitnessGraph g = graph_;
  g.witness_signals = signals_;
  return g;
}

Circuit buildRlnCircuit() {
  Builder b;
  // The public outputs get their values last; their wires come first.
  const uint32_t yWire = 1, rootWire = 2, nullifierWire = 3;
  // Takes wires 1 to 3; bind and wire set their nodes further down.
  for (uint32_t w = 1; w <= 3; ++w) b.newWire();
  auto input = [&](uint32_t w, size_t position) { return b.wire(w, b.inputNode(position)); };
  // Inputs 1 to 45, each once, right after input signal 0: the first run of
  // input nodes sizes the buffer.
  const Lc x = input(4, 1), externalNullifier = input(5, 2), secret = input(6, 3), limit = input(7, 4),
           messageId = input(8, 5);
  std::vector<Lc> path, bits;
  // Two loops, not one, keep the input nodes in buffer order: path at 6 to 25 on wires 9 to 28,
  // then bits at 26 to 45 on wires 29 to 48.
  for (size_t i = 0; i < kDepth; ++i) path.push_back(input(static_cast<uint32_t>(9 + i), 6 + i));
  for (size_t i = 0; i < kDepth; ++i) bits.push_back(input(static_cast<uint32_t>(29 + i), 26 + i));

  const Lc idCommitment = b.poseidon({secret});
  Lc node = b.poseidon({idCommitment, limit});
  for (size_t i = 0; i < kDepth; ++i) {
    b.enforce(bits[i], b.sub(bits[i], b.constant(Fr::one())), Lc{});
    // d = bit · (sibling − node): left = node + d, right = sibling − d.
    const Lc d = b.mul(bits[i], b.sub(path[i], node));
    // With node 5, sibling 9 and bit 1, d = 4 and the pair is (9, 5); with bit 0, d = 0 and it
    // stays (5, 9).
    node = b.poseidon({b.add(node, d), b.sub(path[i], d)});
  }
  b.bind(node, rootWire);

  const Lc a1 = b.poseidon({secret, externalNullifier, messageId});
  // x · a1 = y − secret: y is its own wire, with no product wire beside it.
  const Lc y = b.wire(yWire, b.node(Node::op(Operation::Add, secret.node, b.node(Node::op(Operation::Mul, x.node, a1.node)))));
  // wire() adds no constraint, so this row is what ties y to the inputs.
  b.enforce(x, a1, b.sub(y, secret));
  b.bind(b.poseidon({a1}), nullifierWire);

  b.decompose(messageId, kRangeBits);
  // For limit 10, messageId 9 leaves 0 and passes; messageId 10 leaves −1, which wraps to the
  // modulus less one and does not fit in 32 bits.
  b.decompose(b.sub(b.sub(limit, b.constant(Fr::one())), messageId), kRangeBits);

  // Each pair is a buffer position and a length, and must agree with the positions given to
  // input() above.
  b.setInputs({{"x", {1, 1}},
               {"externalNullifier", {2, 1}},
               {"identitySecret", {3, 1}},
               {"userMessageLimit", {4, 1}},
               {"messageId", {5, 1}},
               {"pathElements", {6, kDepth}},
               {"identityPathIndex", {26, kDepth}}});
  Circuit c;
  // The default counts in Circuit rely on the wire order: 1 to 3 outputs, 4 and 5 public inputs, 6
  // to 48 private ones.
  c.wires = b.wireCount();
  c.constraints = b.constraints();
  c.graph = b.graph();
  // The linear combinations' own nodes that no wire needs go.
  auto shaken = rln::tree_shake(c.graph.nodes, c.graph.witness_signals);
  RAVO_ASSERT(shaken.isOk(), "the circuit's graph refers forward");
  return c;
}

std::vector<uint8_t> r1csBytes(const Circuit& c) {
  const UInt256 r{bn254::FrParams::kModulus};
  std::vector<uint8_t> header;
  putU32(header, 32);
  putField(header, r);
  putU32(header, c.wires);
  putU32(header, c.publicOutputs);
  putU32(header, c.publicInputs);
  putU32(header, c.privateInputs);
  putU64(header, c.wires);
  putU32(header, c.constraints.size());
  std::vector<uint8_t> body;
  // A term count, then wire and coefficient pairs in rising wire order, which the map's iteration
  // gives.
  auto lc = [&](const std::map<uint32_t, Fr>& m) {
    putU32(body, m.size());
    for (const auto& [w, k] : m) {
      putU32(body, w);
      putField(body, k.value());
    }
  };
  for (const auto& con : c.constraints) {
    lc(con.a);
    lc(con.b);
    lc(con.c);
  }
  std::vector<uint8_t> labels;
  // Each wire is its own label, which is why the header gives the wire count as the label count
  // too.
  for (uint32_t i = 0; i < c.wires; ++i) putU64(labels, i);
  std::vector<uint8_t> out = {'r', '1', 'c', 's'};
  putU32(out, 1);
  putU32(out, 3);
  putSection(out, 1, header);
  putSection(out, 2, body);
  putSection(out, 3, labels);
  return out;
}

std::vector<uint8_t> wtnsBytes(const std::vector<Fr>& witness) {
  std::vector<uint8_t> header;
  putU32(header, 32);
  putField(header, UInt256{bn254::FrParams::kModulus});
  putU32(header, witness.size());
  std::vector<uint8_t> body;
  // Values go out in wire order, so a value's position is its wire number.
  for (const Fr& v : witness) putField(body, v.value());
  std::vector<uint8_t> out = {'w', 't', 'n', 's'};
  putU32(out, 2);
  putU32(out, 2);
  putSection(out, 1, header);
  putSection(out, 2, body);
  return out;
}

Opt<size_t> firstUnsatisfied(const std::vector<Constraint>& constraints, const std::vector<Fr>& witness) {
  for (size_t i = 0; i < constraints.size(); ++i) {
    const auto& k = constraints[i];
    if (valueOf(k.a, witness) * valueOf(k.b, witness) != valueOf(k.c, witness)) return ok(i);
  }
  return none();
}

}  // namespace ravo::rlncircuit
