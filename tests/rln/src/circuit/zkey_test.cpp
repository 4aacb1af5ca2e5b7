/*
 * Decodes the uncompressed proving key of a small circuit, damages chosen bytes of it and checks
 * which error the reader gives. Layout turns a decoded key into byte offsets, so the damage hits a
 * known field. Decoding and validation are separate steps: the reader accepts a well-formed point
 * that is off the curve, and the validate functions refuse it. The last test checks that threads
 * asking for the embedded key at once share one decoded object.
 */
#include "rln/src/circuit/zkey.h"

#include <gtest/gtest.h>

#include <thread>

#include "rln/groth16_support.h"

namespace ravo::rln {
namespace {

using namespace bn254;
using namespace testing;
using Bytes = std::vector<uint8_t>;

std::string readError(std::span<const uint8_t> bytes) {
  auto r = zkey_from_raw(bytes);
  return r.isErr() ? toString(r.error()) : "ok";
}

const char* kEnd = "I/O error: UnexpectedEof: failed to fill whole buffer";
const char* kInvalid = "the input buffer contained invalid data";

// Offsets in the cubic toy's key bytes.
struct Layout {
  // G1 points take 64 bytes and G2 points 128, so alpha fills bytes 0 to 63 and the last byte of
  // beta is 64 + 127 = 191. The offset of the first coefficient depends on the length of every
  // vector before it, so it needs a decoded key.
  size_t alphaY = 32, betaY1Last = 64 + 127, firstCoefficient = 0;
  explicit Layout(const ProvingKeyWithMatrices& k) {
    const auto& p = k.key();
    firstCoefficient = 64 + 3 * 128 + 8 + 64 * p.vk.gammaAbc.size() + 2 * 64 + 8 + 64 * p.a.size() + 8 +
                       64 * p.b1.size() + 8 + 128 * p.b2.size() + 8 + 64 * p.h.size() + 8 + 64 * p.l.size() +
                       6 * 8 + 8 + 8;
  }
};

TEST(ProvingKeyReader, Table) {
  const Bytes good = readBytes(toyPath("cubic.key"));
  const auto key = read_proving_key_uncompressed(good).value();
  const Layout at(key);
  // Layout's coefficient offset is right only when the first row of matrix a has an entry.
  ASSERT_FALSE(key.matrices().a[0].empty());
  const auto q = fqModulus().toBytesLE(), r = frModulus().toBytesLE();

  struct Case {
    const char* what;
    Bytes bytes;
    std::string error;
  };
  auto edit = [&](auto&& f) {
    Bytes b = good;
    f(b);
    return b;
  };
  Case cases[] = {
      {"no bytes", {}, "No proving key found!"},
      {"one byte", {0x01}, kEnd},
      {"the last byte removed", Bytes(good.begin(), good.end() - 1), kEnd},
      {"both flags on alpha", edit([&](Bytes& b) { b[63] |= 0xC0; }), "the call expects empty flags"},
      {"both flags on beta", edit([&](Bytes& b) { b[at.betaY1Last] |= 0xC0; }), "the call expects empty flags"},
      {"alpha.x equal to q", edit([&](Bytes& b) { std::copy(q.begin(), q.end(), b.begin()); }), kInvalid},
      {"alpha.y equal to q", edit([&](Bytes& b) { std::copy(q.begin(), q.end(), b.begin() + 32); }), kInvalid},
      {"a coefficient equal to r",
       edit([&](Bytes& b) { std::copy(r.begin(), r.end(), b.begin() + at.firstCoefficient); }), kInvalid},
      {"gamma-ABC count of 2^40", edit([&](Bytes& b) {
         // The count follows alpha and three G2 points, at 64 + 3 · 128 = 448. It is
         // little-endian, so a 1 in byte 5 adds 2^40, while only 8 bytes are left after the count.
         b.resize(448 + 16);
         b[448 + 5] = 1;
       }),
       kEnd},
  };
  for (const auto& c : cases) EXPECT_EQ(readError(c.bytes), c.error) << c.what;

  Bytes longer = good;
  longer.push_back(0x5A);
  // Bytes after the key are ignored, and writing the decoded key gives back the original without
  // them.
  auto again = read_proving_key_uncompressed(longer).value();
  EXPECT_EQ(again.key(), key.key());
  EXPECT_EQ(again.matrices(), key.matrices());
  EXPECT_EQ(write_proving_key_uncompressed(key.key(), key.matrices()), good);
}

TEST(ProvingKeyReader, TrustsItsData) {
  Bytes b = readBytes(toyPath("cubic.key"));
  // alpha flagged as infinity over coordinates that are a point: infinity wins.
  b[63] = (b[63] & 0x3F) | 0x40;
  EXPECT_TRUE(read_proving_key_uncompressed(b).value().key().vk.alpha.infinity);
  // A point off the curve is taken as it is (x + 1, same y).
  Bytes c = readBytes(toyPath("cubic.key"));
  c[0] ^= 1;
  auto k = read_proving_key_uncompressed(c).value();
  EXPECT_FALSE(isOnCurve(k.key().vk.alpha));
  EXPECT_TRUE(validate_verifying_key(k.key().vk).isErr());
}

TEST(ProvingKeyReader, VerifyingKeyChecksReportTheFirstBadPoint) {
  auto key = toyKey("cubic").key();
  ZVerifyingKey good{key.vk.alpha, key.betaG1, key.vk.beta, key.vk.gamma, key.deltaG1, key.vk.delta};
  EXPECT_TRUE(good.validate().isOk());
  EXPECT_TRUE(validate_verifying_key(key.vk).isOk());
  G1Affine offCurve = key.vk.alpha;
  offCurve.y += Fq::one();
  // A twist point outside G2.
  G2Affine outside;
  // The search starts because a default point is infinity. An x whose right-hand side has no
  // square root leaves the point as it was, and the loop goes on until a point on the twist lies
  // outside the G2 subgroup.
  for (uint64_t x = 1; outside.infinity || isInG2(outside); ++x) {
    Fq2 fx{Fq::fromU64(x), Fq::zero()};
    if (auto y = (fx.square() * fx + G2Curve::b()).sqrt()) outside = {fx, *y, false};
  }
  const char* names[] = {"alpha_g1", "beta_g1", "beta_g2", "gamma_g2", "delta_g1", "delta_g2"};
  for (int bad = 0; bad < 6; ++bad) {
    ZVerifyingKey k = good;
    switch (bad) {
      case 0: k.alpha_g1 = offCurve; break;
      case 1: k.beta_g1 = offCurve; break;
      case 2: k.beta_g2 = outside; break;
      case 3: k.gamma_g2 = outside; break;
      case 4: k.delta_g1 = offCurve; break;
      case 5: k.delta_g2 = outside; break;
    }
    // A later point is bad too: the first one is reported.
    if (bad < 5) k.delta_g2 = outside;
    auto r = k.validate();
    ASSERT_TRUE(r.isErr());
    // Beta in G1 is checked before beta in G2, and the names array follows that order of checks.
    EXPECT_EQ(r.error(), std::string("invalid verifying key: ") + names[bad] + " is not a point of its group");
  }
  auto vk = key.vk;
  vk.gammaAbc[1] = offCurve;
  EXPECT_EQ(validate_verifying_key(vk).error(), "invalid verifying key: gamma_abc[1] is not a point of its group");
}

TEST(ProvingKeyReader, CrossThreadEmbeddedKeyIsDecodedOnce) {
  const Result<ProvingKeyWithMatrices, SerializationError>* seen[4] = {};
  std::vector<std::thread> threads;
  // Each thread writes its own slot, and the slots are read only after the joins. Equal addresses
  // show that the threads got the same object, not equal copies.
  for (auto& s : seen) threads.emplace_back([&s] { s = &ZKEY.get(); });
  for (auto& t : threads) t.join();
  for (auto* s : seen) EXPECT_EQ(s, seen[0]);
  ASSERT_TRUE(zkey_from_folder().isOk());
  EXPECT_EQ(&zkey_from_folder(), seen[0]);
  // Groth16 keeps one gamma-ABC point more than there are public inputs, so 6 points mean 5
  // inputs.
  EXPECT_EQ(zkey_from_folder().value().key().vk.gammaAbc.size(), 6u);
}

}  // namespace
}  // namespace ravo::rln
