/*
 * Checks the compressed and uncompressed byte forms of G1 and G2 points by writing points and
 * reading them back, then by altering valid bytes and comparing the exact error texts. Coordinates
 * are 32-byte little-endian values, and the two top bits of the last byte carry flags. The
 * compressed decoders also check group membership, which the uncompressed G2 reader leaves out.
 */
#include "bn254/encoding.h"

#include <gtest/gtest.h>

#include "bn254_support.h"

namespace ravo::bn254 {
namespace {

using namespace testing;

std::vector<uint8_t> compressed(const G1Affine& p) {
  std::vector<uint8_t> out;
  writeG1Compressed(p, out);
  return out;
}
std::vector<uint8_t> compressed(const G2Affine& p) {
  std::vector<uint8_t> out;
  writeG2Compressed(p, out);
  return out;
}
// The fixed-size span does not check the vector's length, so the caller must pass at least 32
// bytes.
Decoded<G1Affine> decode1(const std::vector<uint8_t>& b) {
  return decodeG1Compressed(std::span<const uint8_t, 32>(b.data(), 32));
}
// As for G1, but the vector must hold at least 64 bytes.
Decoded<G2Affine> decode2(const std::vector<uint8_t>& b) {
  return decodeG2Compressed(std::span<const uint8_t, 64>(b.data(), 64));
}
// The reader spans the whole vector, so input that is too short ends in an error result and can be
// tested.
Decoded<G1Affine> read1(const std::vector<uint8_t>& b) {
  ByteReader r(b);
  return readG1Uncompressed(r);
}
Decoded<G2Affine> read2(const std::vector<uint8_t>& b) {
  ByteReader r(b);
  return readG2Uncompressed(r);
}
// Success becomes "ok", so a wrongly accepted input shows up as a plain text mismatch.
template <class R>
std::string errorText(const R& r) {
  return r.isErr() ? toString(r.error()) : "ok";
}

// A point whose y is the larger of ±y, and one whose y is the smaller.
template <class P>
std::pair<P, P> bothSigns(P p) {
  // Bit 7 of the last byte is set when y is the larger root. The pair always comes back with the
  // larger first, whichever sign came in.
  std::vector<uint8_t> b = compressed(p);
  bool larger = (b.back() & 0x80) != 0;
  return larger ? std::pair{p, -p} : std::pair{-p, p};
}

TEST(Encoding, RoundTrips) {
  std::mt19937_64 rng(21);
  auto [g1Large, g1Small] = bothSigns(randomG1(rng).toAffine());
  auto [g2Large, g2Small] = bothSigns(randomG2(rng).toAffine());
  for (const G1Affine& p : {g1Large, g1Small, G1Affine{}}) {
    EXPECT_EQ(decode1(compressed(p)).value(), p);
    std::vector<uint8_t> u;
    writeG1Uncompressed(p, u);
    EXPECT_EQ(read1(u).value(), p);
  }
  for (const G2Affine& p : {g2Large, g2Small, G2Affine{}}) {
    EXPECT_EQ(decode2(compressed(p)).value(), p);
    std::vector<uint8_t> u;
    writeG2Uncompressed(p, u);
    EXPECT_EQ(read2(u).value(), p);
  }
  // The mask 0xC0 keeps the two flag bits: 0x80 marks the larger y, 0 the smaller, and 0x40 alone
  // marks infinity.
  EXPECT_EQ(compressed(g1Large).back() & 0xC0, 0x80);
  EXPECT_EQ(compressed(g1Small).back() & 0xC0, 0);
  std::vector<uint8_t> infinity(32, 0);
  infinity[31] = 0x40;
  EXPECT_EQ(compressed(G1Affine{}), infinity);
}

TEST(Encoding, RefusedInputs) {
  std::mt19937_64 rng(22);
  const auto q = fqModulus().toBytesLE();
  // q is the smallest value that is not a canonical coordinate. It is below 2^254, so its bytes
  // leave both flag bits clear and only the range check can refuse it.
  std::vector<uint8_t> qBytes(q.begin(), q.end());
  // An x with no point: x³ + 3 is no square.
  std::vector<uint8_t> noPoint(32, 0);
  // x = 1 gives 4 = 2², a square, so the search moves on. About half of all x values fail, so it
  // ends long before x outgrows the single byte it is stored in.
  for (uint64_t x = 1;; ++x) {
    Fq fx = Fq::fromU64(x);
    if (!(fx.square() * fx + G1Curve::b()).sqrt()) {
      noPoint[0] = static_cast<uint8_t>(x);
      break;
    }
  }
  auto bothFlags = compressed(randomG1(rng).toAffine());
  bothFlags.back() |= 0xC0;

  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    const char* error;
  } g1Cases[] = {
      {"both flags", bothFlags, "the call expects empty flags"},
      {"x equal to q", qBytes, "the input buffer contained invalid data"},
      {"x with no curve point", noPoint, "the input buffer contained invalid data"},
  };
  for (const auto& c : g1Cases) EXPECT_EQ(errorText(decode1(c.bytes)), c.error) << c.what;

  auto g2 = compressed(randomG2(rng).toAffine());
  auto g2BothFlags = g2;
  g2BothFlags[63] |= 0xC0;
  auto g2Q = g2;
  // Only x.c0 is replaced; x.c1 and the flags in the upper 32 bytes stay valid, so the error comes
  // from c0.
  std::copy(qBytes.begin(), qBytes.end(), g2Q.begin());
  std::vector<uint8_t> g2NoPoint(64, 0);
  for (uint64_t x = 1;; ++x) {
    // c1 is held at one while c0 is searched, which matches bytes 0 and 32 of the encoding written
    // below.
    Fq2 fx{Fq::fromU64(x), Fq::one()};
    if (!(fx.square() * fx + G2Curve::b()).sqrt()) {
      g2NoPoint[0] = static_cast<uint8_t>(x);
      g2NoPoint[32] = 1;
      break;
    }
  }
  Case g2Cases[] = {
      {"both flags", g2BothFlags, "the call expects empty flags"},
      {"x.c0 equal to q", g2Q, "the input buffer contained invalid data"},
      {"x with no twist point", g2NoPoint, "the input buffer contained invalid data"},
  };
  for (const auto& c : g2Cases) EXPECT_EQ(errorText(decode2(c.bytes)), c.error) << c.what;

  // The uncompressed reader refuses the same flags and coordinates.
  std::vector<uint8_t> u;
  writeG1Uncompressed(randomG1(rng).toAffine(), u);
  u[63] |= 0xC0;
  EXPECT_EQ(errorText(read1(u)), "the call expects empty flags");
  // The flags in byte 63 are still both set, yet the error expected is the one for x: the x
  // coordinate is refused before the flags are judged.
  std::copy(qBytes.begin(), qBytes.end(), u.begin());
  EXPECT_EQ(errorText(read1(u)), "the input buffer contained invalid data");
  // One byte short of the 64 needed, so x reads as zero and y runs out of input.
  EXPECT_EQ(errorText(read1(std::vector<uint8_t>(63, 0))),
            "I/O error: UnexpectedEof: failed to fill whole buffer");
}

// A point of the twist outside G2: the decoder refuses it, the uncompressed
// reader (which trusts its data) takes it as it is.
TEST(Encoding, TwistPointOutsideTheGroup) {
  std::mt19937_64 rng(23);
  G2Affine p;
  // p starts at infinity, so the loop goes on until some x has a root, and then until the point
  // lies outside G2.
  do {
    Fq2 x = randomFq2(rng);
    auto y = (x.square() * x + G2Curve::b()).sqrt();
    if (y) p = {x, *y, false};
  } while (p.infinity || isInG2(p));
  EXPECT_EQ(errorText(decode2(compressed(p))), "the input buffer contained invalid data");
  std::vector<uint8_t> u;
  writeG2Uncompressed(p, u);
  EXPECT_EQ(read2(u).value(), p);
}

TEST(Encoding, InfinityFlagWinsInTheUncompressedReader) {
  std::vector<uint8_t> u;
  writeG1Uncompressed(G1(g1Generator()).toAffine(), u);
  // Clears both flags before setting the infinity one; the coordinates remain in the buffer and
  // must be ignored.
  u[63] = (u[63] & 0x3F) | 0x40;
  EXPECT_TRUE(read1(u).value().infinity);
  // Bit 7 is ignored: the point is read with the y written.
  std::vector<uint8_t> v;
  writeG1Uncompressed(g1Generator(), v);
  v[63] |= 0x80;
  EXPECT_EQ(read1(v).value(), g1Generator());
}

}  // namespace
}  // namespace ravo::bn254
