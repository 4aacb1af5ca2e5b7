// The prover's proving key with the circuit's constraint matrices, in the
// library's own uncompressed layout, and `ZKEY`, the process-wide key decoded
// once from the embedded bytes.
//
// The layout (all integers little-endian): the verifying part (alpha in G1,
// beta, gamma and delta in G2, the gamma-ABC list), beta and delta in G1, the A
// and B1 queries (G1 lists), the B2 query (a G2 list), the H and L queries (G1
// lists); then six 64-bit counts (instance variables, witness variables,
// constraints, non-zero entries of A, B and C) and matrices A, B and C (a row
// count, per row an entry count, per entry a scalar and a 64-bit column). A
// list is a 64-bit count and its items. Points are read without curve or
// subgroup checks: the bytes are the library's own. No count reserves more
// than the bytes that remain can hold.
//
// `ZKEY` is built under a once-only initialisation and only read afterwards;
// any thread may use it. Keys from `zkey_from_raw` belong to the caller.
#pragma once

#include <memory>
#include <span>
#include <string>

#include "bn254/encoding.h"
#include "bn254/groth16/keys.h"
#include "foundation/results.h"

namespace ravo::rln {

using bn254::ConstraintMatrices;
using bn254::ProvingKey;
using bn254::SerializationError;

// A proving key with its matrices. The prepared verifying key is computed on
// first use and shared by the copies of one key.
class ProvingKeyWithMatrices {
 public:
  ProvingKeyWithMatrices(ProvingKey key, ConstraintMatrices matrices);

  const ProvingKey& key() const { return key_; }
  const ConstraintMatrices& matrices() const { return matrices_; }
  const bn254::PreparedVerifyingKey& prepared() const;

 private:
  struct Prepared;
  ProvingKey key_;
  ConstraintMatrices matrices_;
  std::shared_ptr<Prepared> prepared_;
};

// The key and matrices of `bytes`; bytes after matrix C are ignored.
Result<ProvingKeyWithMatrices, SerializationError> read_proving_key_uncompressed(
    std::span<const uint8_t> bytes);

// The bytes `read_proving_key_uncompressed` reads back as the same pair.
std::vector<uint8_t> write_proving_key_uncompressed(const ProvingKey& key, const ConstraintMatrices& matrices);

struct ZKeyReadError {
  enum Kind { EmptyBytes, SerializationError } kind;
  bn254::SerializationError cause = bn254::SerializationError::EndOfData;  // for SerializationError
};
// "No proving key found!" or the reader's text.
std::string toString(const ZKeyReadError& e);

Result<ProvingKeyWithMatrices, ZKeyReadError> zkey_from_raw(std::span<const uint8_t> bytes);

// The process-wide key of the embedded bytes. Unreadable bytes do not stop the
// process: the initialisation keeps the reader's error, and every use sees it.
class ZKey {
 public:
  // Decodes the embedded bytes on the first call (concurrent first callers
  // wait for the one decoding) and returns the same value afterwards.
  const Result<ProvingKeyWithMatrices, SerializationError>& get() const;
  void initialize() const { (void)get(); }
};
inline constexpr ZKey ZKEY{};

// The pair held by `ZKEY`, initialising it first if needed.
inline const Result<ProvingKeyWithMatrices, SerializationError>& zkey_from_folder() {
  return ZKEY.get();
}

// A verifying key in the circuit-key form: the six points of the key's
// verifying side that a caller can pass in.
struct ZVerifyingKey {
  bn254::G1Affine alpha_g1, beta_g1;
  bn254::G2Affine beta_g2, gamma_g2;
  bn254::G1Affine delta_g1;
  bn254::G2Affine delta_g2;

  // Each point on its curve and in its group, in this order; the error names
  // the first that is not.
  Result<void, std::string> validate() const;
};

// The same test over the whole verifying part of a key: alpha, beta, gamma,
// delta, then each gamma-ABC point.
Result<void, std::string> validate_verifying_key(const bn254::VerifyingKey& vk);

}  // namespace ravo::rln
