/*
 * Pins the byte layouts of field elements, witnesses, proofs and proof values, mostly by writing a
 * value, changing or cutting the bytes and reading them back. Numbers are little-endian, and lists
 * carry an 8-byte count in front. Readers differ in what they forgive: a witness must end exactly
 * at its last field, while the readers of single elements, identity pairs and tuples, and proof
 * values ignore extra bytes. Error texts are compared in full, since they name the field or the
 * byte counts.
 */
#include "rln/src/protocol/formats.h"

#include <gtest/gtest.h>

#include <random>

#include "bn254/curves.h"

namespace ravo::rln {
namespace {

using bn254::frModulus;

Fr randomFr(std::mt19937_64& rng) {
  // Braces evaluate their elements from left to right, so a seed gives the same element each time.
  // The 256 random bits are brought below r by fromReduced.
  return Fr::fromReduced(UInt256{{rng(), rng(), rng(), rng()}});
}

RLNWitnessInput witness(std::mt19937_64& rng, size_t depth) {
  // The limit is 100 and the message id is 1, so the witness passes the range test unless a test
  // changes it.
  RLNWitnessInput w{randomFr(rng), Fr::fromU64(100), Fr::fromU64(1), {}, {}, randomFr(rng), randomFr(rng)};
  for (size_t i = 0; i < depth; ++i) {
    w.path_elements.push_back(randomFr(rng));
    w.identity_path_index.push_back(static_cast<uint8_t>(rng() % 2));
  }
  return w;
}

std::string errorOf(const auto& r) {
  return r.isErr() ? toString(r.error()) : "ok";
}

TEST(Formats, FieldElements) {
  Bytes zero(32, 0), one(32, 0);
  one[0] = 1;
  EXPECT_EQ(serialize_field_element(Fr::zero()), zero);
  EXPECT_EQ(serialize_field_element(Fr::one()), one);
  auto below = (frModulus() - u256(1)).toBytesLE();
  EXPECT_EQ(deserialize_field_element(below).value().value(), frModulus() - u256(1));
  Bytes forty = one;
  forty.resize(40, 0xEE);
  EXPECT_EQ(deserialize_field_element(forty).value(), Fr::one());
  // The pair reader takes the first 64 bytes, so the 7 at offset 64 is not seen.
  Bytes hundred(100, 0);
  hundred[0] = 5;
  hundred[32] = 6;
  hundred[64] = 7;
  auto pair = deserialize_identity_pair(hundred).value();
  EXPECT_EQ(pair, std::pair(Fr::fromU64(5), Fr::fromU64(6)));
  auto tuple = deserialize_identity_tuple(Bytes(130, 0)).value();
  EXPECT_EQ(tuple[3], Fr::zero());
}

TEST(Formats, Witnesses) {
  std::mt19937_64 rng(81);
  auto empty = witness(rng, 0);
  auto bytes = serialize_witness(empty).value();
  // Without a path there are three elements, two counts and two more elements: 96 + 16 + 64 = 176.
  // Each level adds 32 bytes for its element and 1 for its index, so depth 20 gives 176 + 20 · 33
  // = 836.
  EXPECT_EQ(bytes.size(), 176u);
  EXPECT_EQ(deserialize_witness(bytes).value(), std::pair(empty, size_t(176)));

  auto deep = witness(rng, 20);
  deep.identity_path_index[3] = 2;  // kept as written
  auto deepBytes = serialize_witness(deep).value();
  ASSERT_EQ(deepBytes.size(), 836u);
  EXPECT_EQ(deserialize_witness(deepBytes).value().first, deep);
  deepBytes.push_back(0);
  // The single extra byte is refused; the message gives the buffer's length first and the bytes
  // used by the fields second.
  EXPECT_EQ(errorOf(deserialize_witness(deepBytes)), "Expected to read 837 bytes but read only 836 bytes");

  auto atLimit = empty;
  // The limit is inclusive: 100 of 100 is written, and 101 is refused.
  atLimit.message_id = atLimit.user_message_limit;
  EXPECT_TRUE(serialize_witness(atLimit).isOk());
  auto over = empty;
  over.message_id = over.user_message_limit + Fr::one();
  EXPECT_EQ(errorOf(serialize_witness(over)), "Message id (101) is not within user_message_limit (100)");
  // On read, the range test comes before the path: a path count far past the
  // end is never looked at.
  Bytes overBytes = serialize_witness(atLimit).value();
  // Byte 64 is the low byte of the message id, turning 100 into 101. Byte 103 is the high byte of
  // the path count, where 0x10 stands for 2^60.
  overBytes[64] = 101;
  overBytes[96 + 7] = 0x10;
  EXPECT_EQ(errorOf(deserialize_witness(overBytes)), "Message id (101) is not within user_message_limit (100)");
}

TEST(Formats, ShortBuffersAreRefused) {
  std::mt19937_64 rng(82);
  struct Case {
    const char* what;
    std::string error;
    std::string expected;
  } cases[] = {
      {"31 bytes as a field element", errorOf(deserialize_field_element(Bytes(31))),
       "Expected to read 32 bytes but read only 31 bytes"},
      {"63 bytes as an identity pair", errorOf(deserialize_identity_pair(Bytes(63))),
       "Expected to read 64 bytes but read only 63 bytes"},
      {"127 bytes as an identity tuple", errorOf(deserialize_identity_tuple(Bytes(127))),
       "Expected to read 128 bytes but read only 127 bytes"},
      {"159 bytes as proof values", errorOf(deserialize_proof_values(Bytes(159))),
       "Expected to read 160 bytes but read only 159 bytes"},
      {"127 bytes as a proof", errorOf(deserialize_proof(Bytes(127))),
       "Expected to read 128 bytes but read only 127 bytes"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error, c.expected) << c.what;

  // A depth-2 witness (240 bytes) cut inside each field in turn: the text names
  // the end of the field being read and the bytes there are.
  auto w = witness(rng, 2);
  auto bytes = serialize_witness(w).value();
  ASSERT_EQ(bytes.size(), 242u);
  struct Cut {
    // The path elements are asked for as one block: a cut at 110 lies within the first of them,
    // yet the end named is 104 + 2 · 32 = 168. The two index bytes are one block as well, from 176
    // to 178.
    size_t at, fieldEnd;
  } cuts[] = {{0, 32}, {20, 32}, {40, 64}, {70, 96}, {100, 104}, {110, 168}, {170, 176}, {177, 178},
              {200, 210}, {230, 242}};
  for (const auto& c : cuts) {
    Bytes cut(bytes.begin(), bytes.begin() + c.at);
    EXPECT_EQ(errorOf(deserialize_witness(cut)), "Expected to read " + std::to_string(c.fieldEnd) +
                                                     " bytes but read only " + std::to_string(c.at) + " bytes")
        << c.at;
  }
  // A path count of 2^60 with 200 bytes after it: refused, nothing reserved.
  Bytes huge = serialize_witness(witness(rng, 0)).value();
  huge.resize(104 + 200, 0);
  huge[96 + 7] = 0x10;
  // The expected size has to be computed in more than 64 bits: 32 · 2^60 is 2^65, which would wrap
  // to 0 and leave 104, a size that the 304 bytes satisfy.
  EXPECT_EQ(errorOf(deserialize_witness(huge)),
            "Expected to read " + toString(u256(104) + u256(32) * (u256(1) << 60)) + " bytes but read only 304 bytes");
}

TEST(Formats, ProofValuesAndProofs) {
  std::mt19937_64 rng(83);
  RLNProofValues v{randomFr(rng), randomFr(rng), randomFr(rng), randomFr(rng), randomFr(rng)};
  auto bytes = serialize_proof_values(v);
  ASSERT_EQ(bytes.size(), 160u);
  EXPECT_EQ(Bytes(bytes.begin() + 96, bytes.begin() + 128), serialize_field_element(v.y));
  EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 32), serialize_field_element(v.root));
  bytes.push_back(9);
  // The second member is the number of bytes used, 160, and not the length of the buffer.
  EXPECT_EQ(deserialize_proof_values(bytes).value(), std::pair(v, size_t(160)));

  // A flagged as infinity with zero coordinate bytes, B and C real points.
  bn254::Proof p{{}, bn254::g2Generator(), bn254::g1Generator()};
  auto proofBytes = serialize_proof(p);
  Bytes a(32, 0);
  // The top bits of a point's last byte are flags, and 0x40 marks infinity.
  a[31] = 0x40;
  EXPECT_EQ(Bytes(proofBytes.begin(), proofBytes.begin() + 32), a);
  EXPECT_EQ(deserialize_proof(proofBytes).value(), p);
  auto q = bn254::fqModulus().toBytesLE();
  // A takes 32 bytes and B 64, so C starts at 96. A coordinate equal to q is not a reduced field
  // element and is refused.
  std::copy(q.begin(), q.end(), proofBytes.begin() + 96);
  EXPECT_EQ(errorOf(deserialize_proof(proofBytes)), "the input buffer contained invalid data");
}

// value + k·r is the same number in other bytes: every reader of a value from
// outside refuses it, naming the value. The private inputs of a proof are the
// exception and read modulo r.
TEST(Formats, ValuesOfROrMoreAreRefused) {
  std::mt19937_64 rng(84);
  // The buffer is taken by value, so each case changes its own copy and the shared originals stay
  // valid.
  auto at = [](Bytes b, size_t offset, const UInt256& v) {
    auto le = v.toBytesLE();
    std::copy(le.begin(), le.end(), b.begin() + static_cast<ptrdiff_t>(offset));
    return b;
  };
  const UInt256 r = frModulus(), five = u256(5), top = u256(0) - u256(1);
  RLNProofValues v{randomFr(rng), randomFr(rng), randomFr(rng), randomFr(rng), randomFr(rng)};
  const Bytes values = serialize_proof_values(v);
  Bytes vector;
  serialize_field_element_vec(std::vector<Fr>{Fr::one(), Fr::one(), Fr::one()}, vector);
  const std::string tail = ": r or more, expected a field element below r";
  // Adding r to a valid value cannot wrap: both are below r, and r is below 2^254, so the sum fits
  // in 256 bits and differs from the valid bytes only by a multiple of r.
  struct Case {
    const char* what;
    std::string error;
    std::string expected;
  } cases[] = {
      {"r", errorOf(deserialize_field_element(r.toBytesLE())), "invalid value of the value" + tail},
      {"2^256 - 1", errorOf(deserialize_field_element(top.toBytesLE())), "invalid value of the value" + tail},
      {"vector element 2", errorOf(deserialize_field_element_vec(at(vector, 8 + 64, r + five))),
       "invalid value of element 2" + tail},
      {"pair commitment", errorOf(deserialize_identity_pair(at(Bytes(64), 32, r))),
       "invalid value of idCommitment" + tail},
      {"tuple trapdoor", errorOf(deserialize_identity_tuple(at(Bytes(128), 0, r))),
       "invalid value of idTrapdoor" + tail},
      {"root", errorOf(deserialize_proof_values(at(values, 0, v.root.value() + r))), "invalid value of root" + tail},
      {"external nullifier", errorOf(deserialize_proof_values(at(values, 32, v.external_nullifier.value() + r))),
       "invalid value of external_nullifier" + tail},
      {"x", errorOf(deserialize_proof_values(at(values, 64, v.x.value() + r))), "invalid value of x" + tail},
      {"y", errorOf(deserialize_proof_values(at(values, 96, v.y.value() + r))), "invalid value of y" + tail},
      {"nullifier", errorOf(deserialize_proof_values(at(values, 128, v.nullifier.value() + r))),
       "invalid value of nullifier" + tail},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error, c.expected) << c.what;

  // x as the signal's raw digest may be r or more: the witness reads it reduced.
  RLNWitnessInput w = witness(rng, 2);
  w.x = Fr::fromU64(5);
  Bytes bytes = serialize_witness(w).value();
  // The last 64 bytes hold x and then the external nullifier, so x starts 64 bytes before the end.
  // r + 5 reads as 5, the value set above.
  EXPECT_EQ(deserialize_witness(at(bytes, bytes.size() - 64, r + five)).value().first, w);
}

TEST(Formats, ProveAndVerifyInputs) {
  Bytes signal = {0xAA, 0xBB, 0xCC};
  auto in = prepare_prove_input(Fr::fromU64(1), 0x0102030405060708ull, Fr::fromU64(2), Fr::fromU64(3),
                                Fr::fromU64(4), signal);
  // The layout is a 32-byte element, the 8-byte index at 32, elements at 40, 72 and 104, the
  // signal length at 136 and the signal at 144, which makes 144 + 3 = 147.
  Bytes expected(147, 0);
  expected[0] = 1;
  for (int i = 0; i < 8; ++i) expected[32 + i] = uint8_t(8 - i);
  expected[40] = 2;
  expected[72] = 3;
  expected[104] = 4;
  expected[136] = 3;
  expected[144] = 0xAA;
  expected[145] = 0xBB;
  expected[146] = 0xCC;
  EXPECT_EQ(in, expected);
  // A proof of 128 bytes and its 160 bytes of values make 288; the 8-byte signal length and 3
  // signal bytes bring the total to 299.
  Bytes proof(288, 0x11);
  auto v = prepare_verify_input(proof, signal);
  ASSERT_EQ(v.size(), 299u);
  EXPECT_EQ(Bytes(v.begin(), v.begin() + 288), proof);
  EXPECT_EQ(Bytes(v.begin() + 288, v.end()), (Bytes{3, 0, 0, 0, 0, 0, 0, 0, 0xAA, 0xBB, 0xCC}));
}

}  // namespace
}  // namespace ravo::rln
