// Our RLN circuit and its committed artifacts: the R1CS and the graph rebuild
// to the committed bytes, the manifest describes what is embedded, the
// embedded key is the setup's key for exactly these constraints, and the
// graph's assignments satisfy the constraints where the statement holds and
// only there.
#include "tools/rln-circuit/rln_circuit.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <algorithm>
#include <fstream>
#include <random>

#include "foundation/json_serialization/json_node.h"
#include "libp2p/crypto/util.h"
#include "oracle_support.h"
#include "rln/groth16_support.h"
#include "rln/src/circuit/embedded.h"
#include "rln/src/circuit/zkey.h"
#include "rln/src/hashers/hashers.h"
#include "rln/src/protocol/proof.h"
#include "test_support.h"

namespace ravo::rln {
namespace {

using namespace rlncircuit;
using Bytes = std::vector<uint8_t>;
using ravo::rln::testing::readBytes;

// The resources lie outside the test data, so the path climbs two levels up from it.
std::string resource(const std::string& file) {
  return ravo::testing::testdataPath("../../rln/resources/" + file);
}
std::string testdata(const std::string& file) {
  return ravo::testing::testdataPath("rln/" + file);
}

// High half of each byte first, in lowercase, to match the digests in the manifest.
std::string hex(std::span<const uint8_t> b) {
  std::string s;
  for (uint8_t x : b) {
    static const char* d = "0123456789abcdef";
    s += d[x >> 4];
    s += d[x & 15];
  }
  return s;
}

// Built on the first call and then shared, since several tests need the same circuit.
// RebuildGivesTheCommittedBytes calls buildRlnCircuit itself to get a second, independent build.
const Circuit& circuit() {
  static const Circuit c = buildRlnCircuit();
  return c;
}

JsonNode manifest() {
  auto b = readBytes(resource("manifest.json"));
  return JsonNode::parse(std::string(b.begin(), b.end()));
}
// A missing key is recorded as a failure and read as 0, so the test carries on to its other
// checks. The number is parsed from its text as a 64-bit integer.
uint64_t number(const JsonNode& j, std::string_view key) {
  const JsonNode* v = j.find(key);
  EXPECT_NE(v, nullptr) << key;
  return v ? std::stoull(v->text()) : 0;
}

int run(const std::string& cmd) {
  return std::system((cmd + " >/dev/null 2>&1").c_str());
}

TEST(RlnCircuitArtifacts, RebuildGivesTheCommittedBytes) {
  const Circuit again = buildRlnCircuit();
  const Bytes r1cs = r1csBytes(circuit()), graph = write_witness_graph(circuit().graph).value();
  // Two builds in one process must agree before the comparison with the committed bytes means
  // anything: a build that depended on addresses or hash order could differ here.
  EXPECT_EQ(r1csBytes(again), r1cs);
  EXPECT_EQ(write_witness_graph(again.graph).value(), graph);
  EXPECT_EQ(r1cs, readBytes(testdata("rln.r1cs")));
  EXPECT_EQ(graph, Bytes(embeddedWitnessGraph().begin(), embeddedWitnessGraph().end()));

  // The tool writes the same three files.
  const std::string dir = ::testing::TempDir() + "rln_circuit_" + std::to_string(getpid());
  std::filesystem::create_directories(dir);
  // The tool is given the key because the manifest it writes lists the key's digest beside those
  // of the graph and the R1CS.
  ASSERT_EQ(run(std::string(RAVO_RLN_CIRCUIT) + " " + dir + " " + resource("rln_key.bin")), 0);
  EXPECT_EQ(readBytes(dir + "/rln.r1cs"), r1cs);
  EXPECT_EQ(readBytes(dir + "/graph.bin"), graph);
  EXPECT_EQ(readBytes(dir + "/manifest.json"), readBytes(resource("manifest.json")));
  std::filesystem::remove_all(dir);
}

TEST(RlnCircuitArtifacts, ManifestDescribesTheEmbeddedBytes) {
  const JsonNode m = manifest();
  const JsonNode& sums = *m.find("sha256");
  EXPECT_EQ(sums.find("rln_key.bin")->text(), hex(sha256(embeddedProvingKey())));
  EXPECT_EQ(sums.find("graph.bin")->text(), hex(sha256(embeddedWitnessGraph())));
  EXPECT_EQ(sums.find("rln.r1cs")->text(), hex(sha256(readBytes(testdata("rln.r1cs")))));
  EXPECT_NE(m.find("parameters")->text().find("development"), std::string::npos);

  // The graph, read as stored, has the manifest's counts and offsets.
  const auto bytes = embeddedWitnessGraph();
  const JsonNode& gm = *m.find("graph");
  EXPECT_EQ(bytes.size(), number(gm, "bytes"));
  uint64_t count = 0, trailer = 0;
  // Both numbers are 64-bit little-endian and are read from the raw bytes, apart from the reader
  // used below. Going from the highest byte down, bytes 01 02 00 … give 2, then 2 · 256 + 1 = 513.
  for (int i = 7; i >= 0; --i) count = (count << 8) | bytes[14 + i];
  for (int i = 7; i >= 0; --i) trailer = (trailer << 8) | bytes[bytes.size() - 8 + i];
  EXPECT_EQ(count, number(gm, "nodes"));
  EXPECT_EQ(trailer, number(gm, "metadata_offset"));
  const WitnessGraph g = read_witness_graph(bytes).value();
  EXPECT_EQ(g.nodes.size(), number(gm, "nodes"));
  EXPECT_EQ(g.witness_signals.size(), number(m, "wires"));
  EXPECT_EQ(g.witness_signals.size(), circuit().wires);
  // Each pair is an offset and a length in the input buffer. The ranges follow one another without
  // gaps: pathElements takes 6 to 25, identityPathIndex 26 to 45, so the buffer has 46 slots. Slot
  // 0 belongs to no named signal.
  EXPECT_EQ(g.inputs, (std::map<std::string, SignalDescription>{{"x", {1, 1}},
                                                               {"externalNullifier", {2, 1}},
                                                               {"identitySecret", {3, 1}},
                                                               {"userMessageLimit", {4, 1}},
                                                               {"messageId", {5, 1}},
                                                               {"pathElements", {6, 20}},
                                                               {"identityPathIndex", {26, 20}}}));
  // Inputs 0 to 45 first, in order, and only the operations the tool writes.
  for (size_t i = 0; i < 46; ++i) EXPECT_EQ(g.nodes[i], Node::input(i));
  EXPECT_EQ(get_inputs_size(g.nodes), 46u);
  // Plain constants, unary nodes and conditionals all fail this check: a stored constant has to be
  // in Montgomery form.
  for (const Node& n : g.nodes) {
    if (n.kind == Node::Kind::Op) {
      const Operation op = n.operation();
      EXPECT_TRUE(op == Operation::Add || op == Operation::Sub || op == Operation::Mul || op == Operation::Shr ||
                  op == Operation::Band)
          << enumName(op);
    } else {
      EXPECT_TRUE(n.kind == Node::Kind::Input || n.kind == Node::Kind::MontConstant);
    }
  }
  // Witness entries 4 to 48 are the buffer's positions 1 to 45.
  for (size_t w = 4; w <= 48; ++w) EXPECT_EQ(g.nodes[g.witness_signals[w]], Node::input(w - 3));
}

// The key's matrices A and B are the R1CS's; the public-input rows that the
// setup adds are the reduction's, not stored, and C is not needed (the
// reduction takes its rows as the products of A's and B's).
TEST(RlnCircuitArtifacts, KeyMatricesAreTheConstraints) {
  const auto& key = ZKEY.get().value();
  const auto& m = key.matrices();
  const auto& cons = circuit().constraints;
  // The constant one, then y, root, nullifier, x and the external nullifier, in the order
  // HoldsWhereTheStatementHolds checks.
  EXPECT_EQ(m.numInstanceVariables, 6u);
  EXPECT_EQ(m.numInstanceVariables + m.numWitnessVariables, circuit().wires);
  ASSERT_EQ(m.numConstraints, cons.size());
  // The row counts are asserted first, because the loop below indexes A by constraint number.
  ASSERT_EQ(m.a.size(), cons.size());
  // Turns a sparse row into a map by column, so the order of entries within a row does not matter
  // to the comparison.
  auto asMap = [](const auto& row) {
    std::map<uint32_t, Fr> out;
    for (const auto& e : row) out[static_cast<uint32_t>(e.column)] = e.coefficient;
    return out;
  };
  for (size_t i = 0; i < cons.size(); ++i) {
    ASSERT_EQ(asMap(m.a[i]), cons[i].a) << i;
    ASSERT_EQ(asMap(m.b[i]), cons[i].b) << i;
  }
  EXPECT_TRUE(m.c.empty());
  // One element for each instance variable, the constant one included.
  EXPECT_EQ(key.key().vk.gammaAbc.size(), 6u);
}

// The committed snarkjs key converts to exactly the embedded bytes.
TEST(RlnCircuitArtifacts, SnarkjsKeyConvertsToTheEmbeddedKey) {
  RAVO_REQUIRE(ravo::testing::oracleAvailable({"snarkjs"}), "node or snarkjs missing");
  const std::string dir = ::testing::TempDir() + "rln_zkey_" + std::to_string(getpid()) + "/";
  std::filesystem::create_directories(dir);
  const std::string snarkjs = ravo::testing::oracleDir() + "/node_modules/.bin/snarkjs";
  ASSERT_EQ(run(snarkjs + " zkey export json " + testdata("rln.zkey") + " " + dir + "key.json"), 0);
  ASSERT_EQ(run(std::string(RAVO_ZKEY_CONVERT) + " " + dir + "key.json " + dir + "key.bin"), 0);
  // Equality of the whole file ties the embedded key to the snarkjs setup, not just to the same
  // constraints.
  EXPECT_EQ(readBytes(dir + "key.bin"), Bytes(embeddedProvingKey().begin(), embeddedProvingKey().end()));
  std::filesystem::remove_all(dir);
}

// ---- satisfaction ----

RLNWitnessInput seededWitness(std::mt19937_64& rng) {
  // Braces evaluate their elements from left to right, so the four words come from the generator
  // in a fixed order.
  auto field = [&] { return Fr::fromReduced(UInt256{{rng(), rng(), rng(), rng()}}); };
  RLNWitnessInput w;
  w.identity_secret = field();
  // A limit from 1 to 1000 is never 0, so the remainder on the next line is defined, and it fits
  // in the lowest word, which is the one read there.
  w.user_message_limit = Fr::fromU64(1 + rng() % 1000);
  // Falls in 0 to limit − 1, as the circuit demands: a limit of 10 gives an id from 0 to 9.
  w.message_id = Fr::fromU64(rng() % (w.user_message_limit.value().words[0]));
  for (size_t i = 0; i < kDepth; ++i) {
    w.path_elements.push_back(field());
    w.identity_path_index.push_back(static_cast<uint8_t>(rng() & 1));
  }
  w.x = field();
  w.external_nullifier = field();
  return w;
}

// The assignment the graph computes, without the range check of the inputs.
std::vector<Fr> assignment(const RLNWitnessInput& w) {
  std::vector<Fr> bits;
  // Each byte is passed on as it is, so an index of 2 reaches the circuit as 2 and can be seen to
  // break it.
  for (uint8_t b : w.identity_path_index) bits.push_back(Fr::fromU64(b));
  const NamedInputs in = {{"identitySecret", {w.identity_secret}}, {"userMessageLimit", {w.user_message_limit}},
                          {"messageId", {w.message_id}},           {"pathElements", w.path_elements},
                          {"identityPathIndex", bits},             {"x", {w.x}},
                          {"externalNullifier", {w.external_nullifier}}};
  return calc_witness(in, circuit().graph).value();
}

bool satisfied(const RLNWitnessInput& w) {
  // The sense is reversed: firstUnsatisfied succeeds when it finds a broken constraint, so an
  // error here means that none is broken.
  return firstUnsatisfied(circuit().constraints, assignment(w)).isErr();
}

// Cases at the borders of what the statement allows, each of which must still satisfy the circuit.
std::vector<std::pair<std::string, RLNWitnessInput>> edgeWitnesses() {
  std::mt19937_64 rng(44);
  const Fr rm1 = Fr::zero() - Fr::one();
  std::vector<std::pair<std::string, RLNWitnessInput>> out;
  // Draws a new seeded witness for each case and changes just the fields under test, so the rest
  // stays random. All cases share one generator, so a case added in the middle alters the ones
  // after it.
  auto with = [&](const std::string& name, auto change) {
    RLNWitnessInput w = seededWitness(rng);
    change(w);
    out.emplace_back(name, w);
  };
  with("bits all 0", [](auto& w) { std::fill(w.identity_path_index.begin(), w.identity_path_index.end(), 0); });
  with("bits all 1", [](auto& w) { std::fill(w.identity_path_index.begin(), w.identity_path_index.end(), 1); });
  with("message id 0", [](auto& w) { w.message_id = Fr::zero(); });
  // The highest id a limit permits. An id equal to the limit is among the broken statements
  // further down.
  with("message id limit - 1", [](auto& w) { w.message_id = w.user_message_limit - Fr::one(); });
  with("limit 1", [](auto& w) {
    w.user_message_limit = Fr::one();
    w.message_id = Fr::zero();
  });
  // A limit of 2^32 is still accepted, here with the highest id, 2^32 − 1. The broken statements
  // include the next limit, 2^32 + 1.
  with("largest limit", [](auto& w) {
    w.user_message_limit = Fr::fromU64(uint64_t{1} << 32);
    w.message_id = Fr::fromU64((uint64_t{1} << 32) - 1);
  });
  with("secret 0", [](auto& w) { w.identity_secret = Fr::zero(); });
  with("path at r - 1", [&](auto& w) { std::fill(w.path_elements.begin(), w.path_elements.end(), rm1); });
  with("x 0", [](auto& w) { w.x = Fr::zero(); });
  return out;
}

TEST(RlnCircuitSatisfaction, HoldsWhereTheStatementHolds) {
  std::mt19937_64 rng(51);
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(satisfied(seededWitness(rng))) << "seed round " << i;
  for (const auto& [name, w] : edgeWitnesses()) {
    EXPECT_TRUE(satisfied(w)) << name;
    // Entries 1 to 3 are the public values, computed apart.
    const auto z = assignment(w);
    // Computed without the graph, so an error in the circuit's hashing or wiring would show as a
    // difference, even where the constraints agree with the graph.
    const auto v = proof_values_from_witness(w).value();
    EXPECT_EQ(z[0], Fr::one());
    EXPECT_EQ(z[1], v.y) << name;
    EXPECT_EQ(z[2], v.root) << name;
    EXPECT_EQ(z[3], v.nullifier) << name;
    EXPECT_EQ(z[4], w.x);
    EXPECT_EQ(z[5], w.external_nullifier);
  }
}

TEST(RlnCircuitSatisfaction, BrokenStatementsAreUnsatisfied) {
  std::mt19937_64 rng(52);
  // Each change starts from a witness that satisfies the circuit, so the failure comes from the
  // change. The lambdas capture nothing, which lets them be stored as plain function pointers.
  struct Row {
    const char* name;
    void (*change)(RLNWitnessInput&);
  } rows[] = {
      {"message id = limit", [](RLNWitnessInput& w) { w.message_id = w.user_message_limit; }},
      {"message id above limit", [](RLNWitnessInput& w) { w.message_id = w.user_message_limit + Fr::fromU64(7); }},
      {"limit 0", [](RLNWitnessInput& w) {
         // With a limit of 0 there is no permitted id, so even id 0 has to fail.
         w.user_message_limit = Fr::zero();
         w.message_id = Fr::zero();
       }},
      {"limit past 2^32", [](RLNWitnessInput& w) {
         // The id 2^32 is below the limit 2^32 + 1, so the comparison of the two is not what
         // breaks: the size is.
         w.user_message_limit = Fr::fromU64((uint64_t{1} << 32) + 1);
         w.message_id = Fr::fromU64(uint64_t{1} << 32);
       }},
      {"a bit of 2", [](RLNWitnessInput& w) { w.identity_path_index[3] = 2; }},
  };
  for (const auto& row : rows) {
    RLNWitnessInput w = seededWitness(rng);
    row.change(w);
    EXPECT_FALSE(satisfied(w)) << row.name;
  }
}

TEST(RlnCircuitSatisfaction, PublicValuesMoveOnlyWithTheirInputs) {
  std::mt19937_64 rng(53);
  RLNWitnessInput w = seededWitness(rng);
  // Fixed values leave room for the row that moves the id from 3 to 4, still below 10. A random
  // limit could make that row invalid.
  w.user_message_limit = Fr::fromU64(10);
  w.message_id = Fr::fromU64(3);
  const auto base = assignment(w);
  RLNWitnessInput zeroX = w;
  zeroX.x = Fr::zero();
  // y lies on a line whose value at x = 0 is the identity secret, so the first public value shows
  // the secret itself there.
  EXPECT_EQ(assignment(zeroX)[1], w.identity_secret);

  // The flags say which of entries 2 and 3 must change, and the loop also checks that the other
  // one does not. The root depends on the path but not on x, the external nullifier or the message
  // id, while the nullifier depends on the last two.
  struct Row {
    const char* name;
    void (*change)(RLNWitnessInput&);
    bool rootMoves, nullifierMoves;
  } rows[] = {
      {"x", [](RLNWitnessInput& w) { w.x += Fr::one(); }, false, false},
      {"external nullifier", [](RLNWitnessInput& w) { w.external_nullifier += Fr::one(); }, false, true},
      {"message id", [](RLNWitnessInput& w) { w.message_id = Fr::fromU64(4); }, false, true},
      {"path element", [](RLNWitnessInput& w) { w.path_elements[7] += Fr::one(); }, true, false},
  };
  for (const auto& row : rows) {
    // Starts again from w each time, so the changes do not add up.
    RLNWitnessInput c = w;
    row.change(c);
    const auto after = assignment(c);
    EXPECT_EQ(after[2] != base[2], row.rootMoves) << row.name;
    EXPECT_EQ(after[3] != base[3], row.nullifierMoves) << row.name;
  }
  // The root is compute_tree_root's, and an index byte of 2 folds as 1.
  EXPECT_EQ(base[2], compute_tree_root(w.identity_secret, w.user_message_limit, w.path_elements,
                                       w.identity_path_index)
                         .value());
  // The plain function accepts such a byte, but the circuit does not: "a bit of 2" above leaves a
  // constraint unsatisfied.
  RLNWitnessInput two = w;
  std::replace(two.identity_path_index.begin(), two.identity_path_index.end(), uint8_t{1}, uint8_t{2});
  EXPECT_EQ(compute_tree_root(two.identity_secret, two.user_message_limit, two.path_elements, two.identity_path_index)
                .value(),
            base[2]);
}

// snarkjs checks our witnesses against our R1CS.
TEST(RlnCircuitSatisfaction, SnarkjsChecksOurWitnesses) {
  RAVO_REQUIRE(ravo::testing::oracleAvailable({"snarkjs"}), "node or snarkjs missing");
  const std::string dir = ::testing::TempDir() + "rln_wtns_" + std::to_string(getpid()) + "/";
  std::filesystem::create_directories(dir);
  const std::string snarkjs = ravo::testing::oracleDir() + "/node_modules/.bin/snarkjs";
  // Returns 0 when snarkjs accepts the witness. The file is overwritten by each call, and the
  // stream is closed at the end of its statement, before the command reads it.
  auto check = [&](const RLNWitnessInput& w) {
    const Bytes wtns = wtnsBytes(assignment(w));
    std::ofstream(dir + "w.wtns", std::ios::binary)
        << std::string_view(reinterpret_cast<const char*>(wtns.data()), wtns.size());
    return run(snarkjs + " wtns check " + testdata("rln.r1cs") + " " + dir + "w.wtns");
  };
  std::mt19937_64 rng(54);
  RLNWitnessInput w = seededWitness(rng);
  EXPECT_EQ(check(w), 0);
  // Equal to the limit, one above the highest permitted id. The graph still computes an
  // assignment, and the rejection has to come from the constraints.
  w.message_id = w.user_message_limit;
  EXPECT_NE(check(w), 0);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace ravo::rln
