/*
 * Small committed circuits, each with a key and a witness, are proved and verified through the
 * Groth16 code, with a seeded random source so that runs repeat. The tests cover the byte form of
 * proofs, refusal of changed inputs and bits, blinding, and equal output for different thread
 * counts. One test recomputes the quotient reduction from its definition with slow interpolation.
 * The fixture at the end exchanges proofs and keys with snarkjs through files in a temporary
 * directory.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <unistd.h>

#include "bn254/groth16/prover.h"
#include "bn254/groth16/verifier.h"
#include "bn254/poly/domain.h"
#include "foundation/parallel.h"
#include "rln/groth16_support.h"
#include "oracle_support.h"
#include "rln/src/circuit/qap.h"
#include "rln/src/protocol/formats.h"
#include "test_support.h"

namespace ravo::rln {
namespace {

using namespace bn254;
using namespace testing;

// A circuit's key, its matrices and one satisfying assignment, bundled so that a test can prove
// and verify by name.
struct Toy {
  std::string name;
  ProvingKeyWithMatrices key;
  std::vector<Fr> witness;
  // The instance variables lead the witness, and the first of them is the constant one, which the
  // verifier does not take as an input. With numInstanceVariables = 6 this gives the five entries
  // 1 to 5.
  std::vector<Fr> publics() const {
    return {witness.begin() + 1, witness.begin() + key.matrices().numInstanceVariables};
  }
  // The blinding is drawn from source, so repeated calls on one source give different proofs,
  // while sources with equal seeds give equal ones.
  Proof prove(RandomSource& source) const {
    return createRandomProof(key.key(), key.matrices(), CircomReduction(), witness, source).value();
  }
  // Two kinds of refusal come out of this: an error when the inputs do not fit the key, and false
  // when the proof does not hold for them.
  Result<bool, SynthesisError> verify(const Proof& p, std::span<const Fr> inputs) const {
    return verifyProof(key.prepared(), p, inputs);
  }
};

Toy toy(const std::string& name) {
  return {name, toyKey(name), toyWitness(name)};
}

// The toys small enough for every build: the RLN-size one is the benchmark's.
const char* kToys[] = {"cubic", "chain", "public5"};

TEST(Groth16, ProofsOfTheToysVerify) {
  SeededSource source(61);
  for (const char* name : kToys) {
    Toy t = toy(name);
    SCOPED_TRACE(name);
    Proof p = t.prove(source);
    EXPECT_TRUE(t.verify(p, t.publics()).value());
    // Through the 128-byte form and back.
    auto decoded = deserialize_proof(serialize_proof(p));
    EXPECT_EQ(decoded.value(), p);
  }
}

TEST(Groth16, ChangedInputsAndBitsDoNotVerify) {
  SeededSource source(62);
  Toy t = toy("public5");
  Proof p = t.prove(source);
  auto publics = t.publics();
  for (size_t i = 0; i < publics.size(); ++i) {
    // Copied afresh each round, so exactly one input is wrong at a time.
    auto changed = publics;
    changed[i] += Fr::one();
    EXPECT_FALSE(t.verify(p, changed).value()) << i;
  }
  // One input too few is an error, not a false result.
  EXPECT_TRUE(t.verify(p, std::vector<Fr>(publics.size() - 1)).isErr());
  auto bytes = serialize_proof(p);
  // A flipped bit of A, of B and of C: the point no longer decodes, or does and
  // the proof fails.
  for (size_t bit : {3, 8 * 31 + 7, 8 * 40 + 1, 8 * 95 + 6, 8 * 100 + 2, 8 * 127 + 7}) {
    auto flipped = bytes;
    flipped[bit / 8] ^= uint8_t(1u << (bit % 8));
    auto q = deserialize_proof(flipped);
    if (q.isOk()) {
      EXPECT_FALSE(t.verify(q.value(), publics).value()) << bit;
    }
  }
}

TEST(Groth16, FreshBlindingEveryProof) {
  SeededSource source(63);
  Toy t = toy("cubic");
  // Both proofs share one source, which moves on between them. A new source with the same seed for
  // b would make the two equal.
  Proof a = t.prove(source), b = t.prove(source);
  EXPECT_NE(serialize_proof(a), serialize_proof(b));
  EXPECT_TRUE(t.verify(a, t.publics()).value());
  EXPECT_TRUE(t.verify(b, t.publics()).value());
}

TEST(Groth16, CrossThreadFixedBlindingGivesTheSameBytesOnAnyPool) {
  Toy t = toy("chain");
  auto& pool = ParallelPool::instance();
  // The pool is one instance shared by the whole process, so its size is put back after the loop
  // for the tests that follow.
  size_t saved = pool.threads();
  std::vector<Bytes> proofs;
  for (size_t workers : {1u, 2u, 8u}) {
    pool.resize(workers);
    // Created anew in each round so that the blinding repeats and the worker count is the one
    // thing that differs.
    SeededSource source(64);
    proofs.push_back(serialize_proof(t.prove(source)));
  }
  pool.resize(saved);
  EXPECT_EQ(proofs[0], proofs[1]);
  EXPECT_EQ(proofs[0], proofs[2]);
}

// The reduction against its definition: the rows of A (with the instance rows)
// and B evaluated on the witness, each column interpolated over the domain and
// evaluated at an odd-coset point by the Lagrange formula, A·B − C there.
TEST(Groth16, ReductionEqualsTheInterpolatedRowsOnTheOddCoset) {
  Toy t = toy("public5");
  const auto& m = t.key.matrices();
  auto h = CircomReduction::witness_map_from_matrices(m, m.numInstanceVariables, m.numConstraints, t.witness)
               .value();
  // The domain needs a point for each constraint row and for each instance row that is appended to
  // A.
  auto domain = EvaluationDomain::create(m.numConstraints + m.numInstanceVariables).value();
  size_t n = domain.size();
  ASSERT_EQ(h.size(), n);
  // The sums below add into these vectors, which relies on a default Fr being zero. Rows beyond
  // the filled ones stay zero too.
  std::vector<Fr> a(n), b(n), c(n);
  for (size_t i = 0; i < m.numConstraints; ++i) {
    for (const auto& e : m.a[i]) a[i] += e.coefficient * t.witness[e.column];
    for (const auto& e : m.b[i]) b[i] += e.coefficient * t.witness[e.column];
    // No matrix C is read: for a satisfying witness its row equals the product of the other two.
    c[i] = a[i] * b[i];
  }
  // The instance rows come straight after the constraints and exist in A alone, so B and C are
  // zero there.
  for (size_t j = 0; j < m.numInstanceVariables; ++j) a[m.numConstraints + j] = t.witness[j];
  // P(x) = Σ yᵢ · ωⁱ (xⁿ − 1) / (n (x − ωⁱ)).
  auto lagrange = [&](const std::vector<Fr>& y, const Fr& x) {
    Fr acc, wi = Fr::one();
    Fr zn = x.pow(u256(n)) - Fr::one();
    for (size_t i = 0; i < n; ++i, wi *= domain.generator())
      acc += y[i] * wi * zn * (Fr::fromU64(n) * (x - wi)).inverse();
    return acc;
  };
  // A generator of the domain of twice the size has gⁿ = −1, so the points g · ωᵏ miss the first
  // domain, and xⁿ − 1 is −2 at each of them.
  Fr g = EvaluationDomain::create(2 * n).value().generator();
  for (size_t k = 0; k < n; ++k) {
    Fr x = g * domain.generator().pow(u256(k));
    EXPECT_EQ(h[k], lagrange(a, x) * lagrange(b, x) - lagrange(c, x)) << k;
  }
}

// snarkjs as the other side: our proofs verify there, and its proofs of the
// same witnesses verify here, through proof-convert and the key of zkey-convert.
class Groth16Snarkjs : public ::testing::Test {
 protected:
  void SetUp() override {
    RAVO_REQUIRE(ravo::testing::oracleAvailable({"snarkjs"}), "node or snarkjs missing");
    // The process id keeps test runs at the same time out of each other's files.
    dir_ = ::testing::TempDir() + "groth16_" + std::to_string(getpid()) + "/";
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    // dir_ is empty if SetUp stopped before setting it, and there is then nothing to remove.
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  // Returns the status from std::system with the command's output discarded. Callers compare it
  // with 0 and read nothing more from it.
  static int run(const std::string& cmd) {
    return std::system((cmd + " >/dev/null 2>&1").c_str());
  }
  static std::string snarkjs() { return ravo::testing::oracleDir() + "/node_modules/.bin/snarkjs"; }
  std::string dir_;
};

TEST_F(Groth16Snarkjs, ProofsCrossBothWays) {
  SeededSource source(65);
  for (const char* name : kToys) {
    SCOPED_TRACE(name);
    Toy t = toy(name);
    // The committed key is what zkey-convert makes of snarkjs's export.
    ASSERT_EQ(run(snarkjs() + " zkey export json " + toyPath(std::string(name) + ".zkey") + " " + dir_ + "key.json"), 0);
    ASSERT_EQ(run(std::string(RAVO_ZKEY_CONVERT) + " " + dir_ + "key.json " + dir_ + "key.bin"), 0);
    EXPECT_EQ(readBytes(dir_ + "key.bin"), readBytes(toyPath(std::string(name) + ".key")));

    Proof ours = t.prove(source);
    // Both temporaries last to the end of the statement: the proof bytes stay alive while they are
    // written, and the stream then closes, so the file is complete before the converter opens it.
    std::ofstream(dir_ + "ours.bin", std::ios::binary) << std::string_view(
        reinterpret_cast<const char*>(serialize_proof(ours).data()), kProofSize);
    // The public values one after another, each in little-endian bytes, as the converter reads
    // them and as it writes them in the other direction.
    Bytes pub;
    for (const auto& v : t.publics()) {
      auto b = v.toBytesLE();
      pub.insert(pub.end(), b.begin(), b.end());
    }
    std::ofstream(dir_ + "public.bin", std::ios::binary)
        << std::string_view(reinterpret_cast<const char*>(pub.data()), pub.size());
    ASSERT_EQ(run(std::string(RAVO_PROOF_CONVERT) + " to-snarkjs " + dir_ + "ours.bin " + dir_ + "public.bin " +
                  dir_ + "ours.json " + dir_ + "public.json"), 0);
    std::string vkey = toyPath(std::string(name) + "_vkey.json");
    EXPECT_EQ(run(snarkjs() + " groth16 verify " + vkey + " " + dir_ + "public.json " + dir_ + "ours.json"), 0);
    // A changed public signal is refused there too.
    Bytes changed = pub;
    // Flips the lowest bit of the first public signal. The proof file stays the same, so the
    // refusal is due to this value.
    changed[0] ^= 1;
    std::ofstream(dir_ + "changed.bin", std::ios::binary)
        << std::string_view(reinterpret_cast<const char*>(changed.data()), changed.size());
    ASSERT_EQ(run(std::string(RAVO_PROOF_CONVERT) + " to-snarkjs " + dir_ + "ours.bin " + dir_ + "changed.bin " +
                  dir_ + "ours.json " + dir_ + "changed.json"), 0);
    EXPECT_NE(run(snarkjs() + " groth16 verify " + vkey + " " + dir_ + "changed.json " + dir_ + "ours.json"), 0);

    ASSERT_EQ(run(snarkjs() + " groth16 prove " + toyPath(std::string(name) + ".zkey") + " " +
                  toyPath(std::string(name) + ".wtns") + " " + dir_ + "theirs.json " + dir_ + "theirs_public.json"), 0);
    ASSERT_EQ(run(std::string(RAVO_PROOF_CONVERT) + " from-snarkjs " + dir_ + "theirs.json " + dir_ +
                  "theirs_public.json " + dir_ + "theirs.bin " + dir_ + "theirs_public.bin"), 0);
    auto theirs = deserialize_proof(readBytes(dir_ + "theirs.bin"));
    ASSERT_TRUE(theirs.isOk());
    auto theirPublic = readBytes(dir_ + "theirs_public.bin");
    // Both sides must arrive at the same public signals, byte for byte, from the same witness.
    EXPECT_EQ(theirPublic, pub);
    EXPECT_TRUE(t.verify(theirs.value(), t.publics()).value());
  }
}

}  // namespace
}  // namespace ravo::rln
