/*
 * Turns RLN values into flat byte buffers and back. Writers append through putU64 and putFr; the
 * readers, apart from deserialize_proof, walk a Cursor whose checked reads return a value or an
 * error that RLN_TRY hands straight to the caller. The layouts carry no tags or field names, so a
 * writer and its reader have to list the fields in the same order.
 */
#include "rln/src/protocol/formats.h"

#include <optional>

#include "bn254/encoding.h"

namespace ravo::rln {

using namespace bn254;

ProtocolError invalidReadLen(const std::string& expected, const std::string& read) {
  return {ProtocolError::InvalidReadLen,
          "Expected to read " + expected + " bytes but read only " + read + " bytes"};
}

ProtocolError notBelowR(const std::string& what) {
  return {ProtocolError::SerializationError,
          "invalid value of " + what + ": r or more, expected a field element below r"};
}

namespace {

void putU64(uint64_t v, Bytes& out) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void putFr(const Fr& v, Bytes& out) {
  auto b = v.toBytesLE();
  out.insert(out.end(), b.begin(), b.end());
}

// A cursor that refuses, with the short-buffer text, any read the bytes do not
// hold: the text names what the layout needs up to the end of that read, and
// what is there.
class Cursor {
 public:
  explicit Cursor(std::span<const uint8_t> b) : b_(b) {}
  size_t at() const { return at_; }
  size_t remaining() const { return b_.size() - at_; }

  // A value read modulo r: for the private inputs of a proof only.
  ProtocolResult<Fr> fr() {
    if (remaining() < 32) return err(shortBy(u256(32)));
    Fr v = Fr::fromBytesLE(std::span<const uint8_t, 32>(b_.data() + at_, 32));
    at_ += 32;
    return ok(v);
  }
  // A value that must be below r; `what` (and the element's index, for a
  // vector) names it in the refusal.
  ProtocolResult<Fr> canonical(const char* what, std::optional<uint64_t> index = std::nullopt) {
    if (remaining() < 32) return err(shortBy(u256(32)));
    auto v = Fr::fromCanonical(UInt256::fromBytesLE(b_.subspan(at_, 32)));
    if (!v) return err(notBelowR(index ? what + std::to_string(*index) : std::string(what)));
    at_ += 32;
    return ok(*v);
  }
  ProtocolResult<uint64_t> u64() {
    if (remaining() < 8) return err(shortBy(u256(8)));
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | b_[at_ + i];
    at_ += 8;
    return ok(v);
  }
  // A count of items of `size` bytes, checked against the bytes that remain.
  ProtocolResult<uint64_t> count(uint64_t size) {
    auto n = u64();
    if (n.isErr()) return n;
    // Dividing keeps the test free of the overflow that n * size could cause for a huge count;
    // size must not be zero. With 100 bytes left and size 32, 100 / 32 = 3, so a count of 4 is
    // refused before a caller reserves memory for it.
    if (n.value() > remaining() / size) return err(shortBy(u256(n.value()) * u256(size)));
    return n;
  }
  // Does not check n itself: it must come from a count(1) made just before. The span points into
  // the input, so callers copy it out.
  std::span<const uint8_t> take(size_t n) {
    auto s = b_.subspan(at_, n);
    at_ += n;
    return s;
  }

 private:
  // The sum is made in 256 bits because a count read from the input can be near 2^64, and 32 times
  // that would not fit in 64.
  ProtocolError shortBy(const UInt256& need) const {
    return invalidReadLen(toString(u256(at_) + need), std::to_string(b_.size()));
  }
  std::span<const uint8_t> b_;
  // Stays at most b_.size(), since each checked read moves it only past bytes that are there;
  // otherwise remaining() would wrap.
  size_t at_ = 0;
};

// Declares `var` in the scope where it stands, so it cannot have a block of its own and must not
// be the body of an unbraced if or loop. On an error it returns from the surrounding function.
#define RLN_TRY(var, expr)                           \
  auto var##Read = (expr);                           \
  if (var##Read.isErr()) return err(var##Read.error()); \
  auto var = std::move(var##Read.value())

}  // namespace

Bytes serialize_field_element(const Fr& v) {
  Bytes out;
  putFr(v, out);
  return out;
}

void serialize_field_element_vec(std::span<const Fr> v, Bytes& out) {
  putU64(v.size(), out);
  for (const Fr& f : v) putFr(f, out);
}

void serialize_byte_vec(std::span<const uint8_t> v, Bytes& out) {
  putU64(v.size(), out);
  out.insert(out.end(), v.begin(), v.end());
}

ProtocolResult<std::pair<std::vector<Fr>, size_t>> deserialize_field_element_vec(std::span<const uint8_t> bytes) {
  Cursor c(bytes);
  // Once the count has passed, 32 * n bytes are known to follow, so the loop below can fail only
  // on a value of r or more.
  RLN_TRY(n, c.count(32));
  std::vector<Fr> v;
  v.reserve(n);
  for (uint64_t i = 0; i < n; ++i) {
    RLN_TRY(e, c.canonical("element ", i));
    v.push_back(e);
  }
  return ok(std::pair{std::move(v), c.at()});
}

ProtocolResult<std::pair<Bytes, size_t>> deserialize_byte_vec(std::span<const uint8_t> bytes) {
  Cursor c(bytes);
  RLN_TRY(n, c.count(1));
  auto b = c.take(n);
  return ok(std::pair{Bytes(b.begin(), b.end()), c.at()});
}

ProtocolResult<Fr> deserialize_field_element(std::span<const uint8_t> bytes) {
  Cursor c(bytes);
  return c.canonical("the value");
}

ProtocolResult<std::pair<Fr, Fr>> deserialize_identity_pair(std::span<const uint8_t> bytes) {
  // Checked up front so that the text names the whole record: for 20 bytes it says 64, where the
  // cursor alone would say 32.
  if (bytes.size() < 64) return err(invalidReadLen("64", std::to_string(bytes.size())));
  Cursor c(bytes);
  RLN_TRY(secret, c.canonical("idSecretHash"));
  RLN_TRY(commitment, c.canonical("idCommitment"));
  return ok(std::pair{secret, commitment});
}

ProtocolResult<std::array<Fr, 4>> deserialize_identity_tuple(std::span<const uint8_t> bytes) {
  if (bytes.size() < 128) return err(invalidReadLen("128", std::to_string(bytes.size())));
  Cursor c(bytes);
  std::array<Fr, 4> out;
  const char* names[] = {"idTrapdoor", "idNullifier", "idSecretHash", "idCommitment"};
  for (size_t i = 0; i < 4; ++i) {
    RLN_TRY(v, c.canonical(names[i]));
    out[i] = v;
  }
  return ok(out);
}

Result<void, ProtocolError> message_id_range_check(const Fr& message_id, const Fr& user_message_limit) {
  UInt256 id = message_id.value(), limit = user_message_limit.value();
  if (id <= limit) return ok();
  return err(ProtocolError{ProtocolError::InvalidMessageId, "Message id (" + toString(id) +
                                                                ") is not within user_message_limit (" +
                                                                toString(limit) + ")"});
}

ProtocolResult<Bytes> serialize_witness(const RLNWitnessInput& w) {
  auto check = message_id_range_check(w.message_id, w.user_message_limit);
  if (check.isErr()) return err(check.error());
  Bytes out;
  // 176 is the fixed part: five field elements (160 bytes) and two counts (16). With 20 path
  // elements and 20 index bytes the witness takes 176 + 640 + 20 = 836 bytes.
  out.reserve(176 + 32 * w.path_elements.size() + w.identity_path_index.size());
  putFr(w.identity_secret, out);
  putFr(w.user_message_limit, out);
  putFr(w.message_id, out);
  putU64(w.path_elements.size(), out);
  for (const auto& e : w.path_elements) putFr(e, out);
  putU64(w.identity_path_index.size(), out);
  out.insert(out.end(), w.identity_path_index.begin(), w.identity_path_index.end());
  putFr(w.x, out);
  putFr(w.external_nullifier, out);
  return ok(std::move(out));
}

ProtocolResult<std::pair<RLNWitnessInput, size_t>> deserialize_witness(std::span<const uint8_t> bytes) {
  Cursor c(bytes);
  RLNWitnessInput w;
  // These reads reduce modulo r, so the range check below sees the reduced numbers: a message id
  // written as r + 5 is tested as 5.
  RLN_TRY(secret, c.fr());
  RLN_TRY(limit, c.fr());
  RLN_TRY(id, c.fr());
  w.identity_secret = secret;
  w.user_message_limit = limit;
  w.message_id = id;
  // The invariant is tested before anything of the path is looked at.
  auto check = message_id_range_check(w.message_id, w.user_message_limit);
  if (check.isErr()) return err(check.error());
  RLN_TRY(n, c.count(32));
  w.path_elements.reserve(n);
  // value() needs no test here: count(32) has shown that all n elements are present, and fr()
  // fails only on missing bytes.
  for (uint64_t i = 0; i < n; ++i) w.path_elements.push_back(c.fr().value());
  RLN_TRY(m, c.count(1));
  auto index = c.take(m);
  w.identity_path_index.assign(index.begin(), index.end());
  RLN_TRY(x, c.fr());
  RLN_TRY(nullifier, c.fr());
  w.x = x;
  w.external_nullifier = nullifier;
  // The witness must fill the buffer exactly. One extra byte after an 836-byte witness gives an
  // error that expected 837 bytes and read 836.
  if (c.at() != bytes.size())
    return err(invalidReadLen(std::to_string(bytes.size()), std::to_string(c.at())));
  return ok(std::pair{std::move(w), c.at()});
}

Bytes serialize_proof_values(const RLNProofValues& v) {
  Bytes out;
  // This order is the layout and differs from the order of the struct's members; the table in
  // deserialize_proof_values has to match it.
  for (const Fr* f : {&v.root, &v.external_nullifier, &v.x, &v.y, &v.nullifier}) putFr(*f, out);
  return out;
}

ProtocolResult<std::pair<RLNProofValues, size_t>> deserialize_proof_values(std::span<const uint8_t> bytes) {
  if (bytes.size() < 160) return err(invalidReadLen("160", std::to_string(bytes.size())));
  Cursor c(bytes);
  RLNProofValues v;
  const std::pair<Fr*, const char*> fields[] = {
      {&v.root, "root"}, {&v.external_nullifier, "external_nullifier"}, {&v.x, "x"}, {&v.y, "y"},
      {&v.nullifier, "nullifier"}};
  for (const auto& [f, name] : fields) {
    RLN_TRY(value, c.canonical(name));
    *f = value;
  }
  return ok(std::pair{v, size_t(160)});
}

Bytes serialize_proof(const Proof& p) {
  Bytes out;
  writeG1Compressed(p.a, out);
  writeG2Compressed(p.b, out);
  writeG1Compressed(p.c, out);
  return out;
}

ProtocolResult<Proof> deserialize_proof(std::span<const uint8_t> bytes) {
  // The number in the text is written out by hand and has to follow kProofSize. Longer input
  // passes, and what follows the proof is ignored.
  if (bytes.size() < kProofSize) return err(invalidReadLen("128", std::to_string(bytes.size())));
  auto fail = [](SerializationError e) {
    return ProtocolError{ProtocolError::SerializationError, bn254::toString(e)};
  };
  auto a = decodeG1Compressed(std::span<const uint8_t, 32>(bytes.data(), 32));
  if (a.isErr()) return err(fail(a.error()));
  auto b = decodeG2Compressed(std::span<const uint8_t, 64>(bytes.data() + 32, 64));
  if (b.isErr()) return err(fail(b.error()));
  auto c = decodeG1Compressed(std::span<const uint8_t, 32>(bytes.data() + 96, 32));
  if (c.isErr()) return err(fail(c.error()));
  return ok(Proof{a.value(), b.value(), c.value()});
}

// The signal starts at byte 144: the secret is at 0, the index at 32, the limit at 40, the message
// id at 72, the nullifier at 104 and the signal's length at 136.
Bytes prepare_prove_input(const Fr& identity_secret, uint64_t id_index, const Fr& user_message_limit,
                          const Fr& message_id, const Fr& external_nullifier,
                          std::span<const uint8_t> signal) {
  Bytes out;
  putFr(identity_secret, out);
  putU64(id_index, out);
  putFr(user_message_limit, out);
  putFr(message_id, out);
  putFr(external_nullifier, out);
  putU64(signal.size(), out);
  out.insert(out.end(), signal.begin(), signal.end());
  return out;
}

ProtocolResult<ProveInput> deserialize_prove_input(std::span<const uint8_t> bytes) {
  Cursor c(bytes);
  ProveInput in;
  RLN_TRY(secret, c.fr());
  RLN_TRY(index, c.u64());
  RLN_TRY(limit, c.fr());
  RLN_TRY(id, c.fr());
  RLN_TRY(nullifier, c.fr());
  RLN_TRY(n, c.count(1));
  auto signal = c.take(n);
  in.identity_secret = secret;
  in.id_index = index;
  in.user_message_limit = limit;
  in.message_id = id;
  in.external_nullifier = nullifier;
  in.signal.assign(signal.begin(), signal.end());
  return ok(std::move(in));
}

Bytes prepare_verify_input(std::span<const uint8_t> proof_data, std::span<const uint8_t> signal) {
  // The proof data goes in without a count, so a reader has to know its length to find the
  // signal's count behind it.
  Bytes out(proof_data.begin(), proof_data.end());
  putU64(signal.size(), out);
  out.insert(out.end(), signal.begin(), signal.end());
  return out;
}

}  // namespace ravo::rln
