// RLN proofs on the embedded key and graph: the formulas, the witnesses from
// values, trees and chance, and proofs that verify here and under snarkjs,
// both ways, and fail on any change.
#include "rln/src/protocol/proof.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "oracle_support.h"
#include "rln/groth16_support.h"
#include "rln/src/circuit/embedded.h"
#include "rln/src/hashers/hashers.h"
#include "test_support.h"
#include "tools/rln-circuit/rln_circuit.h"

namespace ravo::rln {
namespace {

using Bytes = std::vector<uint8_t>;
using ravo::rln::testing::readBytes;

const ProvingKeyWithMatrices& key() {
  return ZKEY.get().value();
}
// Parsed on the first call and kept, so the tests share one graph instead of reading the embedded
// bytes again.
const WitnessGraph& graph() {
  static const WitnessGraph g = read_witness_graph(embeddedWitnessGraph()).value();
  return g;
}

// The same seed gives the same witness on each run, since the standard fixes the output of
// mt19937_64. The draws are taken in order, so moving or adding one changes the fields after it.
// The message id falls in 0 to 9, under the limit of 10, and the path has the 20 levels the
// circuit takes.
RLNWitnessInput seeded(uint64_t seed) {
  std::mt19937_64 rng(seed);
  auto field = [&] { return Fr::fromReduced(UInt256{{rng(), rng(), rng(), rng()}}); };
  RLNWitnessInput w;
  w.identity_secret = field();
  w.user_message_limit = Fr::fromU64(10);
  w.message_id = Fr::fromU64(rng() % 10);
  for (size_t i = 0; i < 20; ++i) {
    w.path_elements.push_back(field());
    w.identity_path_index.push_back(static_cast<uint8_t>(rng() & 1));
  }
  w.x = field();
  w.external_nullifier = field();
  return w;
}

TEST(RlnFormulas, TreeRoot) {
  const Fr s = Fr::fromU64(42), limit = Fr::fromU64(100);
  // A leaf commits to both the member and the limit: the hash of the secret's hash and the limit.
  const Fr leaf = poseidon_hash({poseidon_hash({s}), limit});
  // Three siblings, while the rows use at most two: the length of the index, not of the path, sets
  // how many levels are folded.
  const std::vector<Fr> path = {Fr::fromU64(7), Fr::fromU64(8), Fr::fromU64(9)};
  struct Row {
    std::vector<uint8_t> index;
    Fr want;
  } rows[] = {
      {{}, leaf},
      {{0, 0}, poseidon_hash({poseidon_hash({leaf, path[0]}), path[1]})},
      {{1, 1}, poseidon_hash({path[1], poseidon_hash({path[0], leaf})})},
      {{2, 0}, poseidon_hash({poseidon_hash({path[0], leaf}), path[1]})},  // 2 folds as 1
  };
  // Index 0 puts the running node on the left of its sibling, and 1 puts it on the right. With no
  // index the root is the leaf itself.
  for (const auto& row : rows) EXPECT_EQ(compute_tree_root(s, limit, path, row.index).value(), row.want);
  // Four index entries against three siblings: there would be nothing to hash with at the last
  // level.
  const std::vector<uint8_t> tooLong(4, 0);
  EXPECT_EQ(compute_tree_root(s, limit, path, tooLong).error().message, "path index longer than path elements");
  RLNWitnessInput w = seeded(1);
  // The same refusal through the witness, now with 21 index entries against 20 path elements.
  w.identity_path_index.push_back(0);
  EXPECT_EQ(proof_values_from_witness(w).error().message, "path index longer than path elements");
}

TEST(RlnFormulas, ProofValuesAndRangeCheck) {
  RLNWitnessInput w = seeded(2);
  const auto v = proof_values_from_witness(w).value();
  // The slope depends on the secret, the external nullifier and the message id, but not on x. Two
  // signals under the same id therefore lie on one line, which is what makes the secret
  // recoverable.
  const Fr a1 = poseidon_hash({w.identity_secret, w.external_nullifier, w.message_id});
  EXPECT_EQ(v.y, w.identity_secret + w.x * a1);
  // The nullifier is a hash of the slope alone, so it repeats when the id is reused under one
  // external nullifier.
  EXPECT_EQ(v.nullifier, poseidon_hash({a1}));
  EXPECT_EQ(v.x, w.x);
  EXPECT_EQ(v.external_nullifier, w.external_nullifier);

  // The range check admits the limit itself; the circuit does not.
  w.message_id = w.user_message_limit;
  EXPECT_TRUE(proof_values_from_witness(w).isOk());
  EXPECT_TRUE(inputs_for_witness_calculation(w).isOk());
  // With the limit at 10 this is 11, the first id the range check refuses. The three entry points
  // must report it with the same text.
  w.message_id = w.user_message_limit + Fr::one();
  const std::string text = "Message id (11) is not within user_message_limit (10)";
  EXPECT_EQ(proof_values_from_witness(w).error().message, text);
  EXPECT_EQ(inputs_for_witness_calculation(w).error().message, text);
  EXPECT_EQ(generate_proof(key(), w, graph()).error().message, text);
}

TEST(RlnFormulas, RandomWitness) {
  const RLNWitnessInput empty = random_rln_witness(0);
  EXPECT_TRUE(empty.path_elements.empty());
  // At depth 0 there are no siblings, so the root has to equal the leaf.
  EXPECT_EQ(proof_values_from_witness(empty).value().root,
            poseidon_hash({poseidon_hash({empty.identity_secret}), empty.user_message_limit}));
  const RLNWitnessInput w = random_rln_witness(20), other = random_rln_witness(20);
  EXPECT_EQ(w.path_elements.size(), 20u);
  EXPECT_EQ(w.user_message_limit, Fr::fromU64(100));
  EXPECT_EQ(w.message_id, Fr::one());
  // Limit and message id are constants, so the secret is what shows that two witnesses differ by
  // chance.
  EXPECT_NE(w.identity_secret, other.identity_secret);
  for (uint8_t b : w.identity_path_index) EXPECT_LE(b, 1);
}

TEST(RlnFormulas, RootMatchesCircomlibjs) {
  RAVO_REQUIRE(ravo::testing::oracleAvailable({"circomlibjs"}), "node or circomlibjs missing");
  const RLNWitnessInput w = seeded(3);
  std::string path, bits;
  // Path elements go out as quoted decimals, since a JavaScript number can't hold them exactly;
  // the index bits are small enough to go as plain numbers.
  for (size_t i = 0; i < 20; ++i) {
    path += (i ? ",\"" : "\"") + toString(w.path_elements[i].value()) + "\"";
    bits += (i ? "," : "") + std::to_string(w.identity_path_index[i]);
  }
  auto answers = ravo::testing::askOracle(
      "hash_oracle.mjs", {R"({"op":"rlnRoot","args":[")" + toString(w.identity_secret.value()) + "\",\"" +
                          toString(w.user_message_limit.value()) + "\",[" + path + "],[" + bits + "]]}"});
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].str, toString(proof_values_from_witness(w).value().root.value()));
}

TEST(RlnWitness, FromATree) {
  auto tree = PmTree::default_(20).value();
  const Fr secret = Fr::fromU64(1234), limit = Fr::fromU64(10);
  const Fr leaf = poseidon_hash({poseidon_hash({secret}), limit});
  ASSERT_TRUE(tree.set(2, leaf).isOk());
  // Leaf 5 lies in the subtree of leaves 4 to 7, which is the sibling of leaf 2's branch at the
  // third level. That gives the path a sibling that isn't from an empty subtree.
  ASSERT_TRUE(tree.set(5, Fr::fromU64(99)).isOk());
  const Bytes signal = {'h', 'e', 'y'};
  const Bytes in = prepare_prove_input(secret, 2, limit, Fr::fromU64(3), Fr::fromU64(77), signal);
  // The input carries only an index, and the path is looked up in the tree. The leaf must
  // therefore be set before this call.
  const RLNWitnessInput w = proof_inputs_to_rln_witness(tree, in).value();
  EXPECT_EQ(w.x, hash_to_field(signal));
  const auto proof = tree.proof(2).value();
  // Building the witness from the tree's own proof and the single values must give the same result
  // as reading it from bytes.
  EXPECT_EQ(w, rln_witness_from_values(secret, proof, w.x, Fr::fromU64(77), limit, Fr::fromU64(3)).value());
  EXPECT_EQ(proof_values_from_witness(w).value().root, tree.root());

  // A tree of depth 20 has indices 0 to 2^20 - 1, so this is the first one outside.
  const Bytes far = prepare_prove_input(secret, uint64_t{1} << 20, limit, Fr::fromU64(3), Fr::fromU64(77), signal);
  auto e = proof_inputs_to_rln_witness(tree, far);
  ASSERT_TRUE(e.isErr());
  EXPECT_EQ(e.error().kind, WitnessFromTreeError::Kind::Tree);
  EXPECT_EQ(utils::toString(e.error().tree), "Pmtree error: Tree error: IndexOutOfBounds");
  // The full input is 147 bytes: four field elements (128), an 8-byte index, an 8-byte signal
  // length and the 3 signal bytes. Dropping the last byte leaves the signal shorter than its
  // length says.
  auto shortInput = proof_inputs_to_rln_witness(tree, std::span(in).first(in.size() - 1));
  ASSERT_TRUE(shortInput.isErr());
  EXPECT_EQ(shortInput.error().protocol.message, "Expected to read 147 bytes but read only 146 bytes");
  EXPECT_EQ(rln_witness_from_values(secret, proof, w.x, Fr::fromU64(77), limit, Fr::fromU64(11)).error().message,
            "Message id (11) is not within user_message_limit (10)");
}

TEST(RlnProof, VerifiesAndFailsOnAnyChange) {
  const RLNWitnessInput w = seeded(4);
  const auto v = proof_values_from_witness(w).value();
  const auto p1 = generate_proof(key(), w, graph()).value();
  const auto p2 = generate_proof(key(), w, graph()).value();
  EXPECT_TRUE(verify_proof(key(), p1, v).value());
  EXPECT_TRUE(verify_proof(key(), p2, v).value());
  EXPECT_NE(serialize_proof(p1), serialize_proof(p2));  // fresh randomness, same values

  // Adding one to each public value in turn shows that the proof is bound to all five, not just to
  // some of them.
  for (Fr RLNProofValues::*field : {&RLNProofValues::y, &RLNProofValues::root, &RLNProofValues::nullifier,
                                    &RLNProofValues::x, &RLNProofValues::external_nullifier}) {
    RLNProofValues changed = v;
    changed.*field += Fr::one();
    EXPECT_FALSE(verify_proof(key(), p1, changed).value());
  }
  // A flipped bit either leaves no valid point or a proof that fails.
  const Bytes bytes = serialize_proof(p1);
  // The proof is 128 bytes: A in the first 32, B in the next 64 and C in the last 32. Bit 3 falls
  // in A, bits 300 and 700 (bytes 37 and 87) in B, and bit 1000 (byte 125) in C.
  for (size_t bit : {3, 300, 700, 1000}) {
    Bytes flipped = bytes;
    flipped[bit / 8] ^= static_cast<uint8_t>(1 << (bit % 8));
    auto p = deserialize_proof(flipped);
    // Both outcomes are accepted here: a refusal while reading ends the case, and a proof that
    // does read must fail verification.
    if (p.isOk()) {
      EXPECT_FALSE(verify_proof(key(), p.value(), v).value()) << bit;
    }
  }

  // A message id at the limit makes a proof, which does not verify.
  RLNWitnessInput atLimit = w;
  atLimit.message_id = atLimit.user_message_limit;
  const auto p = generate_proof(key(), atLimit, graph()).value();
  EXPECT_FALSE(verify_proof(key(), p, proof_values_from_witness(atLimit).value()).value());

  RLNWitnessInput shortPath = w;
  // The index keeps its 20 entries while the path drops to 19. The error comes from filling the
  // circuit's inputs, not from the tree root formula.
  shortPath.path_elements.pop_back();
  EXPECT_EQ(generate_proof(key(), shortPath, graph()).error().message,
            "Error producing proof: Invalid input length for pathElements");
}

TEST(RlnProof, SignedAssignment) {
  const RLNWitnessInput w = seeded(5);
  const auto v = proof_values_from_witness(w).value();
  // The full assignment, computed once, so that the signed variants below differ only in how the
  // same numbers are written.
  const auto z = calc_witness(inputs_for_witness_calculation(w).value(), graph()).value();
  const UInt256 r = kScalarModulus;
  std::vector<SignedBigInt> signedZ;
  for (size_t i = 0; i < z.size(); ++i) {
    // Every other value as the negative of r − value; zero stays zero either way.
    const UInt256 value = z[i].value();
    // Modulo r, -(r - value) equals value: 5 may be written as minus (r - 5). Zero is left out
    // because it would become r itself, an edge tried on its own below.
    if (i % 2 == 1 && !isZero(value))
      signedZ.push_back({true, r - value});
    else
      signedZ.push_back({false, value});
  }
  EXPECT_TRUE(verify_proof(key(), generate_proof_with_witness(signedZ, key()).value(), v).value());

  // r reads as 0, with either sign; above r is refused.
  size_t zero = 6;
  while (!z[zero].isZero()) ++zero;
  // Putting r where a zero stood leaves the assignment unchanged modulo r, so the proof must still
  // verify against the same values.
  signedZ[zero] = {false, r};
  EXPECT_TRUE(verify_proof(key(), generate_proof_with_witness(signedZ, key()).value(), v).value());
  signedZ[zero] = {true, r};
  EXPECT_TRUE(verify_proof(key(), generate_proof_with_witness(signedZ, key()).value(), v).value());
  // r + 1 would reduce to 1, yet it is refused and not reduced: the magnitude may reach r but not
  // pass it.
  signedZ[zero] = {false, r + u256(1)};
  auto refused = generate_proof_with_witness(signedZ, key());
  ASSERT_TRUE(refused.isErr());
  EXPECT_EQ(refused.error().message, "big integer out of range");
  signedZ[zero] = {true, r + u256(1)};
  EXPECT_EQ(generate_proof_with_witness(signedZ, key()).error().message, "big integer out of range");
}

// snarkjs as the other side, on the committed snarkjs key.
TEST(RlnProof, CrossesWithSnarkjs) {
  RAVO_REQUIRE(ravo::testing::oracleAvailable({"snarkjs"}), "node or snarkjs missing");
  // The process id keeps runs that go on at the same time from writing over each other's files.
  const std::string dir = ::testing::TempDir() + "rln_proof_" + std::to_string(getpid()) + "/";
  std::filesystem::create_directories(dir);
  // Gives back the command's status, zero for success, and throws its output away. Where the text
  // matters, the command is run without this helper.
  auto run = [](const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); };
  auto write = [](const std::string& path, const Bytes& b) {
    std::ofstream(path, std::ios::binary) << std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
  };
  const std::string snarkjs = ravo::testing::oracleDir() + "/node_modules/.bin/snarkjs";
  const std::string testdata = ravo::testing::testdataPath("rln/");

  const RLNWitnessInput w = seeded(6);
  const auto v = proof_values_from_witness(w).value();
  Bytes pub;
  // The order of the circuit's public signals, 32 bytes each and 160 in all. It isn't the order in
  // a serialized proof output, which starts with the root, so the two layouts can't be exchanged.
  for (const Fr& f : {v.y, v.root, v.nullifier, v.x, v.external_nullifier}) {
    auto b = f.toBytesLE();
    pub.insert(pub.end(), b.begin(), b.end());
  }
  write(dir + "public.bin", pub);
  write(dir + "ours.bin", serialize_proof(generate_proof(key(), w, graph()).value()));
  ASSERT_EQ(run(std::string(RAVO_PROOF_CONVERT) + " to-snarkjs " + dir + "ours.bin " + dir + "public.bin " + dir +
                "ours.json " + dir + "public.json"),
            0);
  EXPECT_EQ(run(snarkjs + " groth16 verify " + testdata + "rln_vkey.json " + dir + "public.json " + dir +
                "ours.json"),
            0);
  Bytes changed = pub;
  // Byte 40 is byte 8 of the second value, the root. The conversion still succeeds, so the failure
  // that follows comes from the verification.
  changed[40] ^= 1;
  write(dir + "changed.bin", changed);
  ASSERT_EQ(run(std::string(RAVO_PROOF_CONVERT) + " to-snarkjs " + dir + "ours.bin " + dir + "changed.bin " + dir +
                "ours.json " + dir + "changed.json"),
            0);
  // The same proof is checked again with only the root changed; it must not pass.
  EXPECT_NE(run(snarkjs + " groth16 verify " + testdata + "rln_vkey.json " + dir + "changed.json " + dir +
                "ours.json"),
            0);

  // Each value plus r, the same number in other bytes: snarkjs refuses the
  // public inputs, as our readers do.
  for (size_t i = 0; i < 5; ++i) {
    Bytes reencoded = pub;
    // Value i starts at byte 32 * i. Both the value and r are below 2^254, so the sum stays below
    // 2^255 and fits the 32 bytes without a carry.
    const auto le = (UInt256::fromBytesLE(std::span<const uint8_t>(pub).subspan(32 * i, 32)) + kScalarModulus).toBytesLE();
    std::copy(le.begin(), le.end(), reencoded.begin() + static_cast<ptrdiff_t>(32 * i));
    write(dir + "reencoded.bin", reencoded);
    ASSERT_EQ(run(std::string(RAVO_PROOF_CONVERT) + " to-snarkjs " + dir + "ours.bin " + dir + "reencoded.bin " +
                  dir + "ours.json " + dir + "reencoded.json"),
              0);
    // The output is kept this time: a non-zero status alone wouldn't tell refused inputs from a
    // proof that merely fails.
    const std::string said = dir + "said.txt";
    EXPECT_NE(std::system((snarkjs + " groth16 verify " + testdata + "rln_vkey.json " + dir + "reencoded.json " +
                           dir + "ours.json >" + said + " 2>&1")
                              .c_str()),
              0)
        << i;
    const Bytes text = readBytes(said);
    // This text shows that the inputs themselves were turned down.
    EXPECT_NE(std::string(text.begin(), text.end()).find("Public inputs are not valid"), std::string::npos) << i;
  }

  // snarkjs proves our witness with its key; the proof verifies here.
  write(dir + "w.wtns", rlncircuit::wtnsBytes(calc_witness(inputs_for_witness_calculation(w).value(), graph()).value()));
  // The other direction: the witness is computed here, and the proof is made by snarkjs from its
  // own key file.
  ASSERT_EQ(run(snarkjs + " groth16 prove " + testdata + "rln.zkey " + dir + "w.wtns " + dir + "theirs.json " + dir +
                "theirs_public.json"),
            0);
  ASSERT_EQ(run(std::string(RAVO_PROOF_CONVERT) + " from-snarkjs " + dir + "theirs.json " + dir +
                "theirs_public.json " + dir + "theirs.bin " + dir + "theirs_public.bin"),
            0);
  // One witness has one set of public values, so these bytes must match exactly, although the
  // proof itself is a different one.
  EXPECT_EQ(readBytes(dir + "theirs_public.bin"), pub);
  EXPECT_TRUE(verify_proof(key(), deserialize_proof(readBytes(dir + "theirs.bin")).value(), v).value());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace ravo::rln
