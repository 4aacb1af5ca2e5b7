/*
 * Turns raw bytes into a proving key with its constraint matrices and back, and tests verifying
 * keys point by point. Decoding walks one ByteReader from front to back, and the first failed read
 * ends it with that read's error. The writer emits the same fields in the same order, so reader
 * and writer must change together. Callers with their own bytes come in through zkey_from_raw,
 * while ZKey::get decodes the embedded bytes into one shared result. The validation functions are
 * not called by the decoder.
 */
#include "rln/src/circuit/zkey.h"

#include <mutex>

#include "rln/src/circuit/embedded.h"

namespace ravo::rln {

using namespace bn254;

// A once_flag can be neither copied nor moved, so it sits behind a shared_ptr; that keeps the key
// class copyable and lets its copies share one flag and one value.
struct ProvingKeyWithMatrices::Prepared {
  std::once_flag once;
  std::unique_ptr<PreparedVerifyingKey> value;
};

ProvingKeyWithMatrices::ProvingKeyWithMatrices(ProvingKey key, ConstraintMatrices matrices)
    : key_(std::move(key)), matrices_(std::move(matrices)), prepared_(std::make_shared<Prepared>()) {}

const PreparedVerifyingKey& ProvingKeyWithMatrices::prepared() const {
  // Whichever copy calls first prepares from its own key_.vk, and the others wait and then read
  // that value. If the construction throws, the flag stays unset and the next call tries again.
  // The returned reference lives as long as one copy of the key does. A moved-from key has given
  // up prepared_ and must not be asked.
  std::call_once(prepared_->once,
                 [this] { prepared_->value = std::make_unique<PreparedVerifyingKey>(key_.vk); });
  return *prepared_->value;
}

namespace {

// Declares two variables and may return from the enclosing function or lambda, so it needs a
// braced scope and a name not yet used there. A comma outside parentheses in the expression, as in
// a two-argument template list, would split the macro's arguments.
#define RAVO_TRY_READ(var, expr)                 \
  auto var##Read = (expr);                       \
  if (var##Read.isErr()) return err(var##Read.error()); \
  auto var = std::move(var##Read.value())

// A list count whose items cannot all fit in what remains fails at once, as the
// read would at the end of the data, without reserving for it.
Decoded<uint64_t> listCount(ByteReader& in, size_t itemSize) {
  auto n = in.u64();
  if (n.isErr()) return n;
  // Dividing avoids the overflow that n * itemSize could have. With 130 bytes left and 64-byte
  // items the quotient is 2, so a count of 3 fails. The item size must be the smallest encoding of
  // one item, or valid data would be refused.
  if (n.value() > in.remaining() / itemSize) return err(SerializationError::EndOfData);
  return n;
}

template <class T, class Read>
Decoded<std::vector<T>> readList(ByteReader& in, size_t itemSize, Read read) {
  RAVO_TRY_READ(n, listCount(in, itemSize));
  std::vector<T> out;
  out.reserve(n);
  for (uint64_t i = 0; i < n; ++i) {
    RAVO_TRY_READ(item, read(in));
    out.push_back(std::move(item));
  }
  return ok(std::move(out));
}

Decoded<Matrix> readMatrix(ByteReader& in) {
  // A row takes at least 8 bytes, its own entry count, even when it is empty. An entry takes
  // exactly 40: a 32-byte scalar and an 8-byte column.
  return readList<std::vector<MatrixEntry>>(in, 8, [](ByteReader& r) -> Decoded<std::vector<MatrixEntry>> {
    return readList<MatrixEntry>(r, 40, [](ByteReader& e) -> Decoded<MatrixEntry> {
      RAVO_TRY_READ(coefficient, readFrCanonical(e));
      RAVO_TRY_READ(column, e.u64());
      return ok(MatrixEntry{coefficient, column});
    });
  });
}

}  // namespace

Result<ProvingKeyWithMatrices, SerializationError> read_proving_key_uncompressed(
    std::span<const uint8_t> bytes) {
  ByteReader in(bytes);
  ProvingKey key;
  RAVO_TRY_READ(alpha, readG1Uncompressed(in));
  RAVO_TRY_READ(beta, readG2Uncompressed(in));
  RAVO_TRY_READ(gamma, readG2Uncompressed(in));
  RAVO_TRY_READ(delta, readG2Uncompressed(in));
  RAVO_TRY_READ(gammaAbc, readList<G1Affine>(in, 64, readG1Uncompressed));
  key.vk = {alpha, beta, gamma, delta, std::move(gammaAbc)};
  RAVO_TRY_READ(betaG1, readG1Uncompressed(in));
  RAVO_TRY_READ(deltaG1, readG1Uncompressed(in));
  key.betaG1 = betaG1;
  key.deltaG1 = deltaG1;
  RAVO_TRY_READ(a, readList<G1Affine>(in, 64, readG1Uncompressed));
  RAVO_TRY_READ(b1, readList<G1Affine>(in, 64, readG1Uncompressed));
  RAVO_TRY_READ(b2, readList<G2Affine>(in, 128, readG2Uncompressed));
  RAVO_TRY_READ(h, readList<G1Affine>(in, 64, readG1Uncompressed));
  RAVO_TRY_READ(l, readList<G1Affine>(in, 64, readG1Uncompressed));
  key.a = std::move(a);
  key.b1 = std::move(b1);
  key.b2 = std::move(b2);
  key.h = std::move(h);
  key.l = std::move(l);

  ConstraintMatrices m;
  // The order of these pointers is the order of the counts in the bytes, and the writer's loop
  // lists the same six in the same order.
  for (uint64_t* count : {&m.numInstanceVariables, &m.numWitnessVariables, &m.numConstraints,
                          &m.aNonZero, &m.bNonZero, &m.cNonZero}) {
    RAVO_TRY_READ(v, in.u64());
    *count = v;
  }
  RAVO_TRY_READ(ma, readMatrix(in));
  RAVO_TRY_READ(mb, readMatrix(in));
  RAVO_TRY_READ(mc, readMatrix(in));
  m.a = std::move(ma);
  m.b = std::move(mb);
  m.c = std::move(mc);
  return ok(ProvingKeyWithMatrices(std::move(key), std::move(m)));
}

namespace {

void putU64(uint64_t v, std::vector<uint8_t>& out) {
  // Lowest byte first whatever the machine's byte order: 258 becomes 2, 1 and six zeros.
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

template <class P, class Write>
void putList(const std::vector<P>& items, Write write, std::vector<uint8_t>& out) {
  putU64(items.size(), out);
  for (const auto& p : items) write(p, out);
}

void putMatrix(const Matrix& m, std::vector<uint8_t>& out) {
  putU64(m.size(), out);
  for (const auto& row : m) {
    putU64(row.size(), out);
    for (const auto& e : row) {
      writeFr(e.coefficient, out);
      putU64(e.column, out);
    }
  }
}

}  // namespace

std::vector<uint8_t> write_proving_key_uncompressed(const ProvingKey& key, const ConstraintMatrices& m) {
  std::vector<uint8_t> out;
  writeG1Uncompressed(key.vk.alpha, out);
  writeG2Uncompressed(key.vk.beta, out);
  writeG2Uncompressed(key.vk.gamma, out);
  writeG2Uncompressed(key.vk.delta, out);
  putList(key.vk.gammaAbc, writeG1Uncompressed, out);
  writeG1Uncompressed(key.betaG1, out);
  writeG1Uncompressed(key.deltaG1, out);
  putList(key.a, writeG1Uncompressed, out);
  putList(key.b1, writeG1Uncompressed, out);
  putList(key.b2, writeG2Uncompressed, out);
  putList(key.h, writeG1Uncompressed, out);
  putList(key.l, writeG1Uncompressed, out);
  for (uint64_t v : {m.numInstanceVariables, m.numWitnessVariables, m.numConstraints, m.aNonZero, m.bNonZero,
                     m.cNonZero})
    putU64(v, out);
  putMatrix(m.a, out);
  putMatrix(m.b, out);
  putMatrix(m.c, out);
  return out;
}

std::string toString(const ZKeyReadError& e) {
  // For EmptyBytes the cause only holds its default, so the kind has to be looked at before the
  // cause is printed.
  if (e.kind == ZKeyReadError::EmptyBytes) return "No proving key found!";
  return bn254::toString(e.cause);
}

Result<ProvingKeyWithMatrices, ZKeyReadError> zkey_from_raw(std::span<const uint8_t> bytes) {
  // Tested before reading, because the reader would report empty input as the end of the data,
  // like a truncated key.
  if (bytes.empty()) return err(ZKeyReadError{ZKeyReadError::EmptyBytes});
  auto read = read_proving_key_uncompressed(bytes);
  if (read.isErr()) return err(ZKeyReadError{ZKeyReadError::SerializationError, read.error()});
  return ok(std::move(read.value()));
}

namespace {

}  // namespace

const Result<ProvingKeyWithMatrices, SerializationError>& ZKey::get() const {
  // The static belongs to the function, not to an object, so any ZKey instance returns this one
  // result. A decoding error is stored like a key and is not retried.
  static const Result<ProvingKeyWithMatrices, SerializationError> value =
      read_proving_key_uncompressed(embeddedProvingKey());
  return value;
}

namespace {

template <class P>
Result<void, std::string> checkPoint(const P& p, const char* name) {
  bool good;
  // The G1 curve of BN254 has prime order, so a point on the curve is already in the group. The
  // curve of G2 has points outside the group, which is why G2 needs the stronger test.
  if constexpr (std::is_same_v<P, G1Affine>) good = isOnCurve(p);
  else good = isInG2(p);
  if (!good) return err(std::string("invalid verifying key: ") + name + " is not a point of its group");
  return ok();
}

}  // namespace

Result<void, std::string> ZVerifyingKey::validate() const {
  // The braced list runs all six checks before the loop starts; its order decides which failure is
  // reported when several points are bad.
  for (auto r : {checkPoint(alpha_g1, "alpha_g1"), checkPoint(beta_g1, "beta_g1"),
                 checkPoint(beta_g2, "beta_g2"), checkPoint(gamma_g2, "gamma_g2"),
                 checkPoint(delta_g1, "delta_g1"), checkPoint(delta_g2, "delta_g2")})
    if (r.isErr()) return r;
  return ok();
}

Result<void, std::string> validate_verifying_key(const VerifyingKey& vk) {
  for (auto r : {checkPoint(vk.alpha, "alpha"), checkPoint(vk.beta, "beta"),
                 checkPoint(vk.gamma, "gamma"), checkPoint(vk.delta, "delta")})
    if (r.isErr()) return r;
  // Tested here without checkPoint because the message carries the position, counted from 0, as in
  // gamma_abc[3].
  for (size_t i = 0; i < vk.gammaAbc.size(); ++i)
    if (!isOnCurve(vk.gammaAbc[i]))
      return err("invalid verifying key: gamma_abc[" + std::to_string(i) + "] is not a point of its group");
  return ok();
}

}  // namespace ravo::rln
