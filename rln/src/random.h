// The randomness sources of the prover, on OpenSSL: `threadRng()`, the calling
// thread's cryptographic generator (RAND_bytes), and `ChaCha20Rng`, the
// deterministic keystream generator of seeded key generation.
//
// A source belongs to the thread that uses it; `threadRng()` gives each thread
// its own.
#pragma once

#include <array>
#include <cstdint>

#include "bn254/random_source.h"

namespace ravo::rln {

class OsRng : public bn254::RandomSource {
 public:
  uint64_t nextU64() override;
};

// The calling thread's generator.
bn254::RandomSource& threadRng();

// The ChaCha20 keystream (20 rounds, the key's eight words read little-endian,
// a zero nonce, the block counter from 0), consumed in order: each word is the
// next 8 bytes read little-endian.
class ChaCha20Rng : public bn254::RandomSource {
 public:
  explicit ChaCha20Rng(const std::array<uint8_t, 32>& key);
  ~ChaCha20Rng() override;
  ChaCha20Rng(const ChaCha20Rng&) = delete;
  ChaCha20Rng& operator=(const ChaCha20Rng&) = delete;

  uint64_t nextU64() override;

 private:
  void refill();
  void* ctx_;  // the OpenSSL cipher context
  std::array<uint8_t, 64> block_{};
  size_t used_ = 64;
};

}  // namespace ravo::rln
