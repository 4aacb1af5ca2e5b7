/*
 * Checks key generation and secret recovery against formulas recomputed here, a replayed keystream
 * and answers from an outside script. The seeded tests compare whole tuples and then the Poseidon
 * links between their parts. The rejection test rebuilds the generator from the seed by hand, so
 * it depends on the hash, the word order and the mask matching the code it tests. Recovery needs
 * no generator: it takes two points on a line and expects the line's value at zero.
 */
#include "rln/src/protocol/identity.h"

#include <gtest/gtest.h>

#include "libp2p/crypto/keccak.h"
#include "oracle_support.h"
#include "rln/src/hashers/hashers.h"
#include "rln/src/random.h"
#include "test_support.h"

namespace ravo::rln {
namespace {

std::vector<uint8_t> bytes(std::string_view s) {
  return {s.begin(), s.end()};
}

TEST(IdentityKeys, SeededKeysAreDeterministic) {
  for (auto seed : {bytes(""), bytes("seed"), std::vector<uint8_t>(100, 0x42)}) {
    auto a = seeded_keygen(seed), b = seeded_keygen(seed);
    EXPECT_EQ(a, b);
    EXPECT_EQ(a.second, poseidon_hash({a.first}));
    auto e = extended_seeded_keygen(seed);
    EXPECT_EQ(e, extended_seeded_keygen(seed));
    // Both start from the first accepted draw of the same keystream.
    EXPECT_EQ(e[0], a.first);
    EXPECT_EQ(e[2], poseidon_hash({e[0], e[1]}));
    EXPECT_EQ(e[3], poseidon_hash({e[2]}));
  }
  EXPECT_NE(seeded_keygen(bytes("a")), seeded_keygen(bytes("b")));
}

// A source that replays the words of another after skipping some.
class Skipping : public bn254::RandomSource {
 public:
  Skipping(bn254::RandomSource& inner, int skip) : inner_(inner) {
    for (int i = 0; i < skip; ++i) inner_.nextU64();
  }
  uint64_t nextU64() override { return inner_.nextU64(); }

 private:
  // Held by reference: drawing here advances the inner source, which must outlive this object.
  bn254::RandomSource& inner_;
};

TEST(IdentityKeys, DrawsOfROrMoreAreSkipped) {
  // Find a seed whose first four words, top bits cleared, reach r or more.
  for (uint32_t i = 0;; ++i) {
    std::vector<uint8_t> seed = {uint8_t(i), uint8_t(i >> 8)};
    std::array<uint8_t, 32> key;
    KeccakSponge::hash(136, seed, key);
    ChaCha20Rng probe(key);
    UInt256 v;
    for (auto& w : v.words) w = probe.nextU64();
    // Clearing the top two bits leaves a 254-bit candidate, which can still be r or more.
    v.words[3] &= 0x3FFFFFFFFFFFFFFFull;
    if (v < bn254::frModulus()) continue;
    ChaCha20Rng replay(key);
    // One candidate takes four 64-bit words, so skipping four lands on the second candidate.
    Skipping later(replay, 4);
    EXPECT_EQ(seeded_keygen(seed).first, bn254::drawFr(later)) << i;
    break;
  }
}

TEST(IdentityKeys, AgreeWithAnIndependentScript) {
  if (!ravo::testing::oracleAvailable({"@noble/ciphers", "@noble/hashes", "circomlibjs"}))
    RAVO_MISSING("node or the oracle packages missing");
  std::vector<std::vector<uint8_t>> seeds = {bytes(""), bytes("ravo"), std::vector<uint8_t>(77, 0x9C)};
  std::vector<std::string> requests;
  for (const auto& s : seeds) {
    requests.push_back(R"({"op":"seededKeygen","args":[")" + toHex(s) + "\"]}");
    requests.push_back(R"({"op":"extendedSeededKeygen","args":[")" + toHex(s) + "\"]}");
  }
  auto answers = ravo::testing::askOracle("hash_oracle.mjs", requests);
  ASSERT_EQ(answers.size(), requests.size());
  // Each seed made two requests, so seed i has its pair at answer 2i and its four-part tuple at 2i
  // + 1.
  for (size_t i = 0; i < seeds.size(); ++i) {
    auto pair = seeded_keygen(seeds[i]);
    EXPECT_EQ(answers[2 * i][0].str, toString(pair.first.value()));
    EXPECT_EQ(answers[2 * i][1].str, toString(pair.second.value()));
    auto tuple = extended_seeded_keygen(seeds[i]);
    for (int k = 0; k < 4; ++k) EXPECT_EQ(answers[2 * i + 1][k].str, toString(tuple[k].value()));
  }
}

TEST(IdentityKeys, RandomKeysDiffer) {
  EXPECT_NE(keygen(), keygen());
  auto a = extended_keygen(), b = extended_keygen();
  EXPECT_NE(a, b);
  EXPECT_EQ(a[2], poseidon_hash({a[0], a[1]}));
}

TEST(IdentityKeys, SecretFromTwoShares) {
  Fr a0 = Fr::fromU64(123456789), a1 = poseidon_hash({a0, Fr::fromU64(7), Fr::fromU64(1)});
  // A share is the point (x, a0 + x * a1). From x = 3 and x = 11 the slope is 8 * a1 / 8, and the
  // line at zero gives a0, in either order.
  auto share = [&](uint64_t x) { return std::pair{Fr::fromU64(x), a0 + Fr::fromU64(x) * a1}; };
  EXPECT_EQ(compute_id_secret(share(3), share(11)).value(), a0);
  EXPECT_EQ(compute_id_secret(share(11), share(3)).value(), a0);
  // Two points with the same x and different y leave a zero difference to divide by, which must
  // come back as an error.
  auto same = compute_id_secret(share(5), {Fr::fromU64(5), Fr::fromU64(9)});
  ASSERT_TRUE(same.isErr());
  EXPECT_EQ(same.error().message, "Cannot recover secret: division by zero");
}

}  // namespace
}  // namespace ravo::rln
