/*
 * Checks the shared POSEIDON hasher against fixed expected values, a JSON table of permutation
 * cases and, where node and circomlibjs are present, a second implementation. Inputs become Fr
 * elements and pass through hash(), or through permute() when the whole state is compared. The
 * random tests seed their generators with constants, so a failing case comes back on the next run.
 * The last two tests cover first use from several threads and the assertions of the LFSR
 * constructor.
 */
#include "utils/src/poseidon/poseidon.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "json_lite.h"
#include "oracle_support.h"
#include "test_support.h"

namespace ravo::utils {
namespace {

using ravo::testing::Json;

Fr fr(std::string_view text) {
  return Fr::fromText(text);
}
// Unwraps the result directly, so call it with an input count that hash() accepts, 1 to 8.
Fr hashOf(std::initializer_list<Fr> inputs) {
  return POSEIDON->hash(std::vector<Fr>(inputs)).value();
}

TEST(Poseidon, PublishedValuesOfTheCircuitsHash) {
  EXPECT_EQ(hashOf({fr("1"), fr("2")}),
            fr("0x115cc0f5e7d690413df64c6b9662e9cf2a3617f2743245519e19607a4417189a"));
  EXPECT_EQ(hashOf({fr("1")}), fr("0x29176100eaa962bdc1fe6c654d6a3c130e96a4d1168b33848b897dc502820133"));
  EXPECT_EQ(hashOf({fr("0"), fr("0")}),
            fr("0x2098f5fb9e239eab3ceac3f27b81e481dc3124d55ffed523a839ee8446b64864"));
  const auto& rows = POSEIDON->rows();
  EXPECT_EQ(rows[1].round_constants[0], fr("0x0ee9a592ba9a9518d05986d656f40c2114c4993c11bb29938d21d47304cd8e6e"));
  EXPECT_EQ(rows[0].round_constants[0], fr("0x09c46e9ec68e9bd4fe1faaba294cba38a71aa177534cdd1b6c7dc0dbd0abd7a7"));
  // Round constants of every round, then the xs and ys of each matrix.
  EXPECT_EQ(POSEIDON->elementsDrawn(), 3127u);
}

TEST(Poseidon, InputCountsAndOrder) {
  // 0 and 9 lie just outside the accepted range of 1 to 8.
  for (size_t n : {0u, 9u, 16u}) {
    auto r = POSEIDON->hash(std::vector<Fr>(n, Fr::one()));
    ASSERT_TRUE(r.isErr()) << n;
    EXPECT_EQ(r.error(), "No parameters found for inputs length");
  }
  for (size_t n = 1; n <= 8; ++n) EXPECT_TRUE(POSEIDON->hash(std::vector<Fr>(n, Fr::one())).isOk());
  std::mt19937_64 rng(51);
  for (int i = 0; i < 5; ++i) {
    Fr a = Fr::fromU64(rng()), b = Fr::fromU64(rng());
    EXPECT_NE(hashOf({a, b}), hashOf({b, a}));
  }
}

// The empty tree's root at depth 20: each level hashes two copies of the one below.
TEST(Poseidon, EmptyTreeRoot) {
  Fr node = Fr::zero();
  for (int level = 0; level < 20; ++level) node = hashOf({node, node});
  EXPECT_EQ(node, fr("0x2134e76ac5d21aab186c2be1dd8f84ee880a1e46eaf712f9d371b6df22191f3e"));
}

TEST(Poseidon, PublishedCircomlibCases) {
  std::ifstream in(ravo::testing::testdataPath("poseidon/circomlib.json"));
  std::stringstream text;
  text << in.rdbuf();
  Json file = Json::parse(text.str());
  int run = 0;
  for (const auto& c : file["cases"]) {
    size_t t = c["inputs"].size() + 1;
    // The state holds one element more than the inputs, so width 9 means 8 inputs, the most hash()
    // takes.
    if (t > 9) continue;
    std::vector<Fr> state;
    // The initial element goes in front of the inputs, and the file may write either as a string
    // or as a number.
    state.push_back(c["initState"].kind == Json::String ? fr(c["initState"].str)
                                                        : Fr::fromU64(c["initState"].integer()));
    for (const auto& v : c["inputs"])
      state.push_back(v.kind == Json::String ? fr(v.str) : Fr::fromU64(v.integer()));
    // permute() overwrites state in place, so the loop below reads the output from the same
    // vector.
    ASSERT_TRUE(POSEIDON->permute(state).isOk());
    for (size_t i = 0; i < c["expected"].size(); ++i) EXPECT_EQ(state[i], fr(c["expected"][i].str)) << c["group"].str;
    ++run;
  }
  EXPECT_EQ(run, 7);  // the cases of widths 2 to 9
}

TEST(Poseidon, AgreesWithCircomlibjs) {
  RAVO_REQUIRE(ravo::testing::oracleAvailable({"circomlibjs"}), "node or circomlibjs missing");
  std::mt19937_64 rng(52);
  std::vector<std::string> requests;
  std::vector<Fr> ours;
  for (int i = 0; i < 40; ++i) {
    // Cycles through the input counts 1 to 8, so 40 rounds try each count five times.
    size_t n = 1 + i % 8;
    std::vector<Fr> inputs;
    std::string args;
    for (size_t k = 0; k < n; ++k) {
      inputs.push_back(Fr::fromReduced(UInt256{{rng(), rng(), rng(), rng()}}));
      // The text is taken from the stored element rather than from the raw random words, so both
      // sides hash the same number.
      args += std::string(k ? "," : "") + "\"" + toString(inputs.back().value()) + "\"";
    }
    requests.push_back(R"({"op":"poseidon","args":[)" + args + "]}");
    ours.push_back(POSEIDON->hash(inputs).value());
  }
  auto answers = ravo::testing::askOracle("hash_oracle.mjs", requests);
  ASSERT_EQ(answers.size(), requests.size());
  for (size_t i = 0; i < ours.size(); ++i) EXPECT_EQ(answers[i].str, toString(ours[i].value())) << requests[i];
}

TEST(Poseidon, CrossThreadFirstUsersShareOneInstance) {
  const Poseidon* seen[4] = {};
  std::vector<std::thread> threads;
  // Every thread writes its own slot, and the slots are read after all joins, so the test needs no
  // lock.
  for (auto& s : seen) threads.emplace_back([&s] { s = &POSEIDON.get(); });
  for (auto& t : threads) t.join();
  for (auto* s : seen) EXPECT_EQ(s, seen[0]);
}

TEST(PoseidonDeathTest, RegisterAssertions) {
  EXPECT_DEATH(PoseidonGrainLFSR(0, 0, 254, 3, 8, 57), "assertion failed: is_field == 1");
  EXPECT_DEATH(PoseidonGrainLFSR(1, 2, 254, 3, 8, 57),
               "assertion failed: is_sbox_an_inverse == 0 \\|\\| is_sbox_an_inverse == 1");
}

}  // namespace
}  // namespace ravo::utils
