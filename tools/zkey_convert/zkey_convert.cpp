// zkey-convert: turns the JSON that `snarkjs zkey export json` writes from a
// .zkey into the prover's uncompressed key layout, and writes the key's
// verification key as snarkjs's verification-key JSON.
//
//   zkey-convert ZKEY.json KEY.bin [VKEY.json]
//
// In the input, coordinates are decimal affine triples (G2 ones [c0, c1]), the
// point at infinity is [0, 1, 0] in G1 and [[0,0],[1,0],[0,0]] in G2. A, B1, B2
// and C hold one point per wire (C is null for the constant and the public
// wires), hExps one point per domain point, and ccoefs the entries {matrix,
// constraint, signal, value} of A (0) and B (1). The rows that snarkjs adds for
// the public inputs (matrix 0, after the circuit's constraints) are left out:
// the reduction adds them itself.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

#include "foundation/json_serialization/json_node.h"
#include "rln/src/circuit/zkey.h"
#include "tools/snarkjs_json.h"

using namespace ravo;
using namespace ravo::bn254;

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: zkey-convert ZKEY.json KEY.bin [VKEY.json]\n");
    return 2;
  }
  try {
    std::ifstream in(argv[1]);
    std::stringstream text;
    text << in.rdbuf();
    JsonNode j = JsonNode::parse(text.str());
    const JsonNode& at = snarkjs::member(j, "nPublic");
    uint64_t nPublic = std::stoull(at.text());
    uint64_t nVars = std::stoull(snarkjs::member(j, "nVars").text());

    ProvingKey key;
    key.vk.alpha = snarkjs::g1(snarkjs::member(j, "vk_alpha_1"));
    key.vk.beta = snarkjs::g2(snarkjs::member(j, "vk_beta_2"));
    key.vk.gamma = snarkjs::g2(snarkjs::member(j, "vk_gamma_2"));
    key.vk.delta = snarkjs::g2(snarkjs::member(j, "vk_delta_2"));
    for (const auto& p : snarkjs::member(j, "IC").items()) key.vk.gammaAbc.push_back(snarkjs::g1(p));
    key.betaG1 = snarkjs::g1(snarkjs::member(j, "vk_beta_1"));
    key.deltaG1 = snarkjs::g1(snarkjs::member(j, "vk_delta_1"));
    for (const auto& p : snarkjs::member(j, "A").items()) key.a.push_back(snarkjs::g1(p));
    for (const auto& p : snarkjs::member(j, "B1").items()) key.b1.push_back(snarkjs::g1(p));
    for (const auto& p : snarkjs::member(j, "B2").items()) key.b2.push_back(snarkjs::g2(p));
    for (const auto& p : snarkjs::member(j, "hExps").items()) key.h.push_back(snarkjs::g1(p));
    const auto& c = snarkjs::member(j, "C").items();
    for (size_t i = nPublic + 1; i < c.size(); ++i) key.l.push_back(snarkjs::g1(c[i]));

    ConstraintMatrices m;
    m.numInstanceVariables = nPublic + 1;
    m.numWitnessVariables = nVars - nPublic - 1;
    uint64_t rows = 0;
    for (const auto& e : snarkjs::member(j, "ccoefs").items())
      rows = std::max<uint64_t>(rows, std::stoull(snarkjs::member(e, "constraint").text()) + 1);
    m.numConstraints = rows - m.numInstanceVariables;
    m.a.resize(m.numConstraints);
    m.b.resize(m.numConstraints);
    for (const auto& e : snarkjs::member(j, "ccoefs").items()) {
      uint64_t matrix = std::stoull(snarkjs::member(e, "matrix").text());
      uint64_t row = std::stoull(snarkjs::member(e, "constraint").text());
      uint64_t signal = std::stoull(snarkjs::member(e, "signal").text());
      Fr value = snarkjs::fr(snarkjs::member(e, "value"));
      if (row >= m.numConstraints) continue;  // the public-input rows
      (matrix == 0 ? m.a : m.b)[row].push_back({value, signal});
      ++(matrix == 0 ? m.aNonZero : m.bNonZero);
    }
    auto bytes = rln::write_proving_key_uncompressed(key, m);
    std::ofstream(argv[2], std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                   static_cast<std::streamsize>(bytes.size()));
    if (argc > 3) std::ofstream(argv[3]) << snarkjs::verificationKeyJson(key.vk).toJson() << "\n";
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zkey-convert: %s\n", e.what());
    return 1;
  }
  return 0;
}
