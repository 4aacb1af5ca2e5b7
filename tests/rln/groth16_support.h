// The toy circuits of tests/testdata/groth16 (made by tests/oracle/make_toys.mjs
// and set up by snarkjs): their keys in the prover's layout, their witnesses
// (.wtns, version 2) and a seeded randomness source for the prover.
#pragma once

#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "bn254/random_source.h"
#include "rln/src/circuit/zkey.h"
#include "test_support.h"

namespace ravo::rln::testing {

inline std::vector<uint8_t> readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << path;
  return {std::istreambuf_iterator<char>(in), {}};
}

inline std::string toyPath(const std::string& file) {
  return ravo::testing::testdataPath("groth16/" + file);
}

inline ProvingKeyWithMatrices toyKey(const std::string& name) {
  return read_proving_key_uncompressed(readBytes(toyPath(name + ".key"))).value();
}

// The values of a .wtns file: a header section with the field size and the
// count, then the values, 32 bytes little-endian each.
inline std::vector<bn254::Fr> toyWitness(const std::string& name) {
  auto b = readBytes(toyPath(name + ".wtns"));
  auto u32 = [&](size_t at) { return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24; };
  // "wtns", version, sections; section 1 (type, size), n8, prime, count; section 2 (type, size).
  size_t count = u32(12 + 12 + 4 + 32);
  size_t at = 12 + 12 + 40 + 12;
  std::vector<bn254::Fr> out;
  for (size_t i = 0; i < count; ++i, at += 32)
    out.push_back(bn254::Fr::fromBytesLE(std::span<const uint8_t, 32>(b.data() + at, 32)));
  return out;
}

class SeededSource : public bn254::RandomSource {
 public:
  explicit SeededSource(uint64_t seed) : rng_(seed) {}
  uint64_t nextU64() override { return rng_(); }

 private:
  std::mt19937_64 rng_;
};

}  // namespace ravo::rln::testing
