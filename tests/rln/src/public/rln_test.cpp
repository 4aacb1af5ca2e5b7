/*
 * Drives the byte-level interface of an RLN object: creation, tree operations, hashes, proofs,
 * verification, recovery and key layouts. Inputs are built as raw bytes by small helpers, and
 * failures are compared by their exact text or its start. Many cases also check that a refused
 * call leaves the output buffer and the tree as they were. The proof tests share one object and
 * two proofs made in the suite's setup; tests that change a tree make their own object.
 */
#include "rln/src/public/rln.h"

#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "bn254/fp.h"
#include "rln/src/circuit/embedded.h"
#include "rln/src/hashers/hashers.h"
#include "rln/src/protocol/identity.h"
#include "rln/src/protocol/proof.h"

namespace ravo::rln {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes text(std::string_view s) {
  return Bytes(s.begin(), s.end());
}
// An object over a tree of depth 20, the depth the embedded circuit takes.
RLN make(std::string_view config = "{}") {
  return RLN::new_(20, text(config)).value();
}
Bytes fe(const Fr& f) {
  auto b = f.toBytesLE();
  return Bytes(b.begin(), b.end());
}
// An 8-byte count followed by 32 bytes for each element, so element k starts at byte 8 + 32 * k.
// An empty list is eight zero bytes, not an empty buffer.
Bytes vec(std::initializer_list<Fr> v) {
  Bytes out;
  serialize_field_element_vec(std::vector<Fr>(v), out);
  return out;
}
// The first argument is taken by value, so the caller's bytes stay unchanged.
Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
// Turns success into "ok" and a failure into its text, so that one string comparison covers both,
// whatever type the result holds.
template <class R>
std::string errorText(const R& r) {
  return r.isErr() ? r.error().text : "ok";
}

const std::string kShort = "Protocol error: Expected to read ";

TEST(RlnCreation, ConfigurationTexts) {
  struct Row {
    Bytes config;
    std::string prefix;  // "ok", or the error text's start
  } rows[] = {
      {text("{}"), "ok"},
      {text(R"({"resources_folder":"x"})"), "ok"},
      {text(R"({"tree_config":5})"), "ok"},  // any JSON value is a configuration
      {text(R"({"tree_config":{"cache_capacity":1000}})"), "ok"},
      {text(""), "foundation json error: "},
      {text("{"), "foundation json error: "},
      {Bytes{0xFF, 0xFE}, "Utf8 error: "},
      {text(R"({"tree_config":{"path":"/proc/self"}})"), "Config error: "},
  };
  for (const auto& row : rows) {
    auto r = RLN::new_(20, row.config);
    // Only the start is compared, because the rest is the detail of the JSON, UTF-8 or
    // configuration error.
    const std::string got = errorText(r);
    EXPECT_EQ(got.substr(0, row.prefix.size()), row.prefix) << std::string(row.config.begin(), row.config.end());
  }
  Bytes m;
  RLN rln = make();
  // Metadata that was never set reads as a success with nothing written, not as an error.
  ASSERT_TRUE(rln.get_metadata(m).isOk());
  EXPECT_TRUE(m.empty());
}

TEST(RlnCreation, WithParams) {
  const auto key = embeddedProvingKey(), graph = embeddedWitnessGraph();
  EXPECT_EQ(errorText(RLN::new_with_params(20, {}, graph, {})), "ZKey error: No proving key found!");
  // A copy, so that the embedded key keeps its bytes for the other tests.
  Bytes bad(key.begin(), key.end());
  // gamma's first coordinate: after alpha (64 bytes) and beta (128).
  bad[64 + 128] ^= 1;
  // Finding the text at position 0 means that the message starts with it; the detail after it is
  // left open.
  EXPECT_EQ(errorText(RLN::new_with_params(20, bad, graph, {})).rfind("ZKey error: invalid verifying key: ", 0), 0u);
  EXPECT_EQ(errorText(RLN::new_with_params(20, key, graph, Bytes{0xFF})).rfind("Utf8 error: ", 0), 0u);
  EXPECT_EQ(errorText(RLN::new_with_params(20, key, graph, text("{}"))), "ok");

  // The same key and graph prove and verify as the embedded object does.
  RLN ours = RLN::new_with_params(20, key, graph, {}).value();
  RLN embedded = make();
  // The witness has a random path that belongs to neither tree. It still verifies below, because
  // verify checks the proof against the values it carries and not against the object's own root.
  const RLNWitnessInput w = random_rln_witness(20);
  Bytes out;
  ASSERT_TRUE(ours.generate_rln_proof_with_witness(serialize_witness(w).value(), out).isOk()) ;
  EXPECT_TRUE(embedded.verify(out).value());
  EXPECT_TRUE(ours.verify(out).value());

  // A graph that does not read fails the first proof, not the creation.
  RLN broken = RLN::new_with_params(20, key, Bytes{1, 2, 3}, {}).value();
  Bytes none;
  EXPECT_EQ(errorText(broken.generate_rln_proof_with_witness(serialize_witness(w).value(), none)),
            "Proof error: Error producing proof: failed to fill whole buffer");
  // The failed call must not leave part of a proof in the buffer.
  EXPECT_TRUE(none.empty());
}

TEST(RlnTree, Operations) {
  RLN rln = make();
  EXPECT_EQ(rln.leaves_set(), 0u);
  // On a new tree the sequential operation acts at 0.
  ASSERT_TRUE(rln.seq_atomic_operation(vec({Fr::fromU64(7)}), Bytes(8, 0)).isOk());
  Bytes leaf;
  ASSERT_TRUE(rln.get_leaf(0, leaf).isOk());
  EXPECT_EQ(leaf, fe(Fr::fromU64(7)));
  ASSERT_TRUE(rln.set_leaf(5, fe(Fr::fromU64(9))).isOk());
  // The count is one past the highest index written, not the number of writes: leaves 0 and 5 give
  // 6. The next leaf then goes to index 6 and makes it 7.
  EXPECT_EQ(rln.leaves_set(), 6u);
  ASSERT_TRUE(rln.set_next_leaf(fe(Fr::fromU64(10))).isOk());
  EXPECT_EQ(rln.leaves_set(), 7u);
  leaf.clear();
  // An index inside the capacity that was never written reads as a zero leaf.
  ASSERT_TRUE(rln.get_leaf(1000, leaf).isOk());
  EXPECT_EQ(leaf, Bytes(32, 0));

  // Index byte 3 clears leaf 3.
  ASSERT_TRUE(rln.set_leaf(3, fe(Fr::fromU64(4))).isOk());
  // The removal list is an 8-byte count, here 1, and then one byte for each index. The leaf list
  // has the same count but 32 bytes for each entry.
  ASSERT_TRUE(rln.atomic_operation(0, vec({}), cat(Bytes{1, 0, 0, 0, 0, 0, 0, 0}, {3})).isOk());
  leaf.clear();
  ASSERT_TRUE(rln.get_leaf(3, leaf).isOk());
  EXPECT_EQ(leaf, Bytes(32, 0));

  Bytes proof;
  ASSERT_TRUE(rln.get_proof(5, proof).isOk());
  // A count and 20 siblings, 8 + 640 bytes, then a count and 20 index bytes, 8 + 20: 676.
  EXPECT_EQ(proof.size(), 676u);
  Bytes root;
  // The root after the last successful change, kept to compare with the root after the refused
  // calls.
  rln.get_root(root);
  EXPECT_EQ(root.size(), 32u);

  struct Row {
    std::string what, want;
    RlnResult<void> result;
  };
  // Holds one known byte, so that anything a refused read appends would show.
  Bytes untouched = {0xAA};
  // The calls run while the rows are being filled, on the same tree and in this order; the loop
  // below only compares their results.
  std::vector<Row> rows;
  rows.push_back({"get_leaf at capacity", "Merkle tree error: Pmtree error: Tree error: IndexOutOfBounds",
                  rln.get_leaf(uint64_t{1} << 20, untouched)});
  rows.push_back({"get_proof at capacity", "Merkle tree error: Pmtree error: Tree error: IndexOutOfBounds",
                  rln.get_proof(uint64_t{1} << 20, untouched)});
  rows.push_back({"delete_leaf at the next index", "Merkle tree error: Pmtree error: Tree error: InvalidKey",
                  rln.delete_leaf(rln.leaves_set())});
  rows.push_back({"set_leaf with 31 bytes", kShort + "32 bytes but read only 31 bytes", rln.set_leaf(1, Bytes(31))});
  // A count of 2 needs 8 + 64 = 72 bytes, but 40 are given.
  rows.push_back({"a vector running past its bytes", kShort + "72 bytes but read only 40 bytes",
                  rln.set_leaves_from(0, cat(Bytes{2, 0, 0, 0, 0, 0, 0, 0}, Bytes(32)))});
  // A count of 2 needs 8 + 2 = 10 bytes, but 9 are given.
  rows.push_back({"an index list running past its bytes", kShort + "10 bytes but read only 9 bytes",
                  rln.atomic_operation(0, vec({}), Bytes{2, 0, 0, 0, 0, 0, 0, 0, 1})});
  for (const auto& row : rows) EXPECT_EQ(errorText(row.result), row.want) << row.what;
  EXPECT_EQ(untouched, Bytes{0xAA});
  Bytes after;
  rln.get_root(after);
  // An equal root shows that none of the refused calls changed a leaf.
  EXPECT_EQ(after, root);

  // An empty vector fails once the tree is new.
  EXPECT_TRUE(rln.init_tree_with_leaves(vec({})).isErr());
  EXPECT_EQ(rln.leaves_set(), 0u);
  ASSERT_TRUE(rln.init_tree_with_leaves(vec({Fr::one(), Fr::one()})).isOk());
  EXPECT_EQ(rln.leaves_set(), 2u);
  // Setting the tree again discards the two leaves, even though the depth is the same.
  ASSERT_TRUE(rln.set_tree(20).isOk());
  EXPECT_EQ(rln.leaves_set(), 0u);

  ASSERT_TRUE(rln.set_metadata(text("meta")).isOk());
  Bytes m;
  ASSERT_TRUE(rln.get_metadata(m).isOk());
  EXPECT_EQ(m, text("meta"));
  EXPECT_TRUE(rln.flush().isOk());
  EXPECT_TRUE(rln.set_leaf(0, fe(Fr::one())).isOk());  // usable after a flush
}

TEST(RlnHashes, FreeFunctions) {
  Bytes out;
  hash({}, out);
  EXPECT_EQ(out, fe(hash_to_field({})));
  out.clear();
  ASSERT_TRUE(poseidon_hash(vec({Fr::one(), Fr::fromU64(2)}), out).isOk());
  EXPECT_EQ(out, fe(poseidon_hash({Fr::one(), Fr::fromU64(2)})));
  // Counts of 0 and 9 lie just outside the input lengths the hash has parameters for. The bytes
  // are complete for both, so the count is what gets refused.
  for (size_t n : {0, 9}) {
    Bytes in(8 + 32 * n, 0);
    in[0] = static_cast<uint8_t>(n);
    EXPECT_EQ(errorText(poseidon_hash(in, out)), "Protocol error: No parameters found for inputs length");
  }
}

// One member's proofs, made once for the whole suite.
class RlnProofs : public ::testing::Test {
 protected:
  // The leaf must be set before the proofs are made, since generate_rln_proof looks up the path by
  // index. Both proofs use message id 1 and external nullifier 77 on different signals. That puts
  // two points on one line with the same nullifier, which the recovery test depends on.
  static void SetUpTestSuite() {
    rln_ = new RLN(make());
    const auto [secret, commitment] = seeded_keygen(text("member"));
    secret_ = secret;
    const Fr limit = Fr::fromU64(10);
    ASSERT_TRUE(rln_->set_leaf(0, fe(poseidon_hash({commitment, limit}))).isOk());
    for (const char* signal : {"first", "second"}) {
      Bytes in = prepare_prove_input(secret, 0, limit, Fr::fromU64(1), Fr::fromU64(77), text(signal));
      Bytes out;
      ASSERT_TRUE(rln_->generate_rln_proof(in, out).isOk());
      // A proof of 128 bytes and five public values of 32 each.
      ASSERT_EQ(out.size(), 288u);
      outputs_.push_back(out);
      // The same 288 bytes with the signal after them, so offsets into the output also hold in
      // this form.
      verifyInputs_.push_back(prepare_verify_input(out, text(signal)));
    }
  }
  static void TearDownTestSuite() {
    delete rln_;
    rln_ = nullptr;
  }
  static RLN* rln_;
  static Fr secret_;
  static std::vector<Bytes> outputs_, verifyInputs_;
};
RLN* RlnProofs::rln_ = nullptr;
Fr RlnProofs::secret_;
std::vector<Bytes> RlnProofs::outputs_, RlnProofs::verifyInputs_;

TEST_F(RlnProofs, Verification) {
  RLN& rln = *rln_;
  const Bytes& in = verifyInputs_[0];
  EXPECT_TRUE(rln.verify(outputs_[0]).value());
  EXPECT_TRUE(rln.verify_rln_proof(in).value());
  Bytes root;
  rln.get_root(root);
  // The list is read in whole 32-byte entries: no entry or 31 bytes admit nothing, and 8 bytes
  // left over after a root are ignored. The right root may stand at any place in the list.
  struct Row {
    Bytes roots;
    bool want;
  } rows[] = {{{}, false},
              {Bytes(root.begin(), root.begin() + 31), false},
              {cat(root, Bytes(8, 0xEE)), true},
              {cat(Bytes(32, 1), root), true},
              {Bytes(64, 1), false}};
  for (const auto& row : rows) EXPECT_EQ(rln.verify_with_roots(in, row.roots).value(), row.want) << row.roots.size();

  // Other values: examined and false; too short: a failure.
  Bytes other = outputs_[0];
  // Byte 192 is the low byte of x, after the proof, the root and the external nullifier.
  other[128 + 64] ^= 1;  // x
  EXPECT_FALSE(rln.verify(other).value());
  EXPECT_EQ(errorText(rln.verify(Bytes(100))), kShort + "288 bytes but read only 100 bytes");
  // The x of another signal: false even with the right root.
  Bytes wrongSignal = prepare_verify_input(outputs_[0], text("else"));
  EXPECT_FALSE(rln.verify_with_roots(wrongSignal, root).value());
  EXPECT_FALSE(rln.verify_with_roots(wrongSignal, {}).value());
  // The signal's stated length still asks for the full size, so one missing byte is an error and
  // not a false.
  EXPECT_EQ(errorText(rln.verify_rln_proof(Bytes(in.begin(), in.end() - 1))),
            kShort + std::to_string(in.size()) + " bytes but read only " + std::to_string(in.size() - 1) + " bytes");
  // A's compressed form with both flag bits set.
  Bytes flags = outputs_[0];
  flags[31] |= 0xC0;
  EXPECT_EQ(errorText(rln.verify(flags)), "Serialization error: the call expects empty flags");

  // A changed leaf moves the root: only the listed old root still admits it.
  RLN moved = make();
  // The old root's bytes serve as the leaf only because they are at hand and are a valid field
  // element; any other leaf that moves the root would do.
  ASSERT_TRUE(moved.set_leaf(0, Bytes(outputs_[0].begin() + 128, outputs_[0].begin() + 160)).isOk());
  Bytes movedRoot;
  moved.get_root(movedRoot);
  EXPECT_FALSE(moved.verify_rln_proof(in).value());
  EXPECT_TRUE(moved.verify_with_roots(in, cat(movedRoot, root)).value());
  EXPECT_FALSE(moved.verify_with_roots(in, movedRoot).value());
}

// value + r names the same number as value: before it was refused, a reused
// nullifier so written verified as new. Each public value, each listed root,
// a leaf and a hash input.
TEST_F(RlnProofs, ValuesOfROrMoreAreRefused) {
  RLN& rln = *rln_;
  Bytes root;
  rln.get_root(root);
  // Takes the bytes by value and returns them with r added to the 32 bytes at the offset. A value
  // below r plus r is below 2^255, so the sum fits.
  auto plusR = [](Bytes b, size_t at) {
    const UInt256 v = UInt256::fromBytesLE(std::span<const uint8_t>(b).subspan(at, 32)) + bn254::frModulus();
    auto le = v.toBytesLE();
    std::copy(le.begin(), le.end(), b.begin() + static_cast<ptrdiff_t>(at));
    return b;
  };
  const std::string tail = ": r or more, expected a field element below r";
  // Where each public value starts, in serialized order: 32 bytes apart from byte 128, right after
  // the proof.
  const std::pair<size_t, const char*> values[] = {
      {128, "root"}, {160, "external_nullifier"}, {192, "x"}, {224, "y"}, {256, "nullifier"}};
  for (const auto& [at, name] : values) {
    const std::string want = std::string("Protocol error: invalid value of ") + name + tail;
    EXPECT_EQ(errorText(rln.verify(plusR(outputs_[0], at))), want);
    EXPECT_EQ(errorText(rln.verify_with_roots(plusR(verifyInputs_[0], at), root)), want);
    EXPECT_EQ(errorText(rln.verify_rln_proof(plusR(verifyInputs_[0], at))), want);
    Bytes out;
    // The first proof is left intact, so the refusal shows that the second argument is checked as
    // well.
    EXPECT_EQ(errorText(RLN::recover_id_secret(outputs_[0], plusR(outputs_[1], at), out)), want);
  }
  // Entries are counted from 0, so the bad second entry is reported as root 1.
  EXPECT_EQ(errorText(rln.verify_with_roots(verifyInputs_[0], cat(Bytes(32, 1), plusR(root, 0)))),
            "Protocol error: invalid value of root 1 of the list" + tail);

  RLN tree = make();
  // Zero plus r is r itself, the smallest value that must be refused.
  const Bytes r = fe(Fr::zero());
  EXPECT_EQ(errorText(tree.set_leaf(0, plusR(r, 0))), "Protocol error: invalid value of the value" + tail);
  EXPECT_EQ(errorText(tree.set_next_leaf(plusR(fe(Fr::one()), 0))), "Protocol error: invalid value of the value" + tail);
  // Byte 40 is where element 1 starts: 8 for the count and 32 for element 0.
  EXPECT_EQ(errorText(tree.set_leaves_from(0, plusR(vec({Fr::one(), Fr::one()}), 40))),
            "Protocol error: invalid value of element 1" + tail);
  // Element 0 of the refused vector was valid, yet it wasn't written either: a vector is stored
  // whole or not at all.
  EXPECT_EQ(tree.leaves_set(), 0u);
  Bytes out;
  EXPECT_EQ(errorText(poseidon_hash(plusR(vec({Fr::one(), Fr::one()}), 8), out)),
            "Protocol error: invalid value of element 0" + tail);
  EXPECT_TRUE(out.empty());
}

TEST_F(RlnProofs, Recovery) {
  // The byte already in the buffer must survive, because the secret is appended and doesn't
  // replace what is there.
  Bytes out = {0xAA};
  ASSERT_TRUE(RLN::recover_id_secret(outputs_[0], outputs_[1], out).isOk());
  EXPECT_EQ(out, cat({0xAA}, fe(secret_)));
  // The same proof twice gives one point, and one point doesn't fix a line.
  EXPECT_EQ(errorText(RLN::recover_id_secret(outputs_[0], outputs_[0], out)), "Unable to extract secret");
  Bytes otherNullifier = outputs_[1];
  // Byte 160 is the low byte of the external nullifier. Proofs under different ones aren't points
  // of the same line, and the call then succeeds with no output. A caller has to look at the
  // output, not just at the result.
  otherNullifier[128 + 32] ^= 1;
  out.clear();
  ASSERT_TRUE(RLN::recover_id_secret(outputs_[0], otherNullifier, out).isOk());
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(errorText(RLN::recover_id_secret(outputs_[0], Bytes(287), out)),
            kShort + "288 bytes but read only 287 bytes");
}

TEST_F(RlnProofs, WitnessRefusals) {
  RLN& rln = *rln_;
  RLNWitnessInput w = random_rln_witness(20);
  w.user_message_limit = Fr::fromU64(4);
  w.message_id = Fr::fromU64(5);
  Bytes witness;
  // Written by hand: the writer refuses the range too.
  auto good = serialize_witness(random_rln_witness(20)).value();
  witness = good;
  // In the serialized witness the secret takes bytes 0 to 31, the limit 32 to 63 and the message
  // id 64 to 95.
  std::copy_n(fe(w.user_message_limit).begin(), 32, witness.begin() + 32);
  std::copy_n(fe(w.message_id).begin(), 32, witness.begin() + 64);
  Bytes out;
  EXPECT_EQ(errorText(rln.generate_rln_proof_with_witness(witness, out)),
            "Protocol error: Message id (5) is not within user_message_limit (4)");
  // A path of 19 levels is consistent in itself and serializes without error; only the circuit's
  // fixed depth of 20 refuses it.
  RLNWitnessInput shortPath = random_rln_witness(19);
  EXPECT_EQ(errorText(rln.generate_rln_proof_with_witness(serialize_witness(shortPath).value(), out)),
            "Proof error: Error producing proof: Invalid input length for pathElements");
  EXPECT_EQ(errorText(rln.prove(Bytes(good.begin(), good.end() - 1), out)),
            kShort + std::to_string(good.size() - 1 + 1) + " bytes but read only " + std::to_string(good.size() - 1) +
                " bytes");
  Bytes far = prepare_prove_input(secret_, uint64_t{1} << 20, Fr::fromU64(10), Fr::one(), Fr::one(), text("s"));
  EXPECT_EQ(errorText(rln.generate_rln_proof(far, out)),
            "Merkle tree error: Pmtree error: Tree error: IndexOutOfBounds");
  // One buffer went through all the refused calls and must still be empty.
  EXPECT_TRUE(out.empty());
}

TEST(RlnKeys, Layouts) {
  Bytes pair, tuple, seeded, again;
  RLN::key_gen(pair);
  RLN::extended_key_gen(tuple);
  EXPECT_EQ(pair.size(), 64u);
  EXPECT_EQ(tuple.size(), 128u);
  RLN::seeded_key_gen(text("seed"), seeded);
  RLN::seeded_key_gen(text("seed"), again);
  EXPECT_EQ(seeded, again);
  // The first 32 bytes are the secret and the next 32 its Poseidon hash, the commitment.
  EXPECT_EQ(Bytes(seeded.begin() + 32, seeded.end()), fe(poseidon_hash({Fr::fromBytesLE(std::span<const uint8_t, 32>(seeded.data(), 32))})));
}

// Two objects on two threads at once, sharing only the key and the graph.
TEST(RlnCrossThread, TwoHandlesAtOnce) {
  std::vector<std::thread> threads;
  // Each thread writes only its own element, and neither is read until both threads have been
  // joined. Separate int elements can be written at the same time without a lock.
  std::vector<int> verified(2, 0);
  for (int t = 0; t < 2; ++t)
    threads.emplace_back([t, &verified] {
      // The object is created inside the thread, so creation, proving and verifying can all
      // overlap with the other thread's.
      RLN rln = make();
      Bytes out;
      if (rln.generate_rln_proof_with_witness(serialize_witness(random_rln_witness(20)).value(), out).isOk())
        verified[t] = rln.verify(out).value() ? 1 : 0;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(verified, (std::vector<int>{1, 1}));
}

}  // namespace
}  // namespace ravo::rln
