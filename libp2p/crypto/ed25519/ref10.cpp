/*
 * Builds the curve arithmetic from the bottom up: field elements, then points, then scalars modulo
 * L. Field sums and differences are left uncarried, and the next product or square brings the
 * limbs back to size. Point doublings and additions leave a completed result, which the caller
 * converts to projective form before a doubling or to extended form before an addition. Both point
 * multiplications recode their scalars into signed digits and add or subtract table entries. The
 * scalar part stands apart from the field and works on 21-bit limbs that fold back at 2^252.
 */
#include "libp2p/crypto/ed25519/ref10.h"

#include <cstring>

#include "libp2p/crypto/ed25519/constants.h"

namespace ravo::ed25519 {

namespace {

// Carries are taken to the nearest multiple of the limb size, so that limbs stay
// signed and small; the shifts are arithmetic and the multiplications by powers of
// two keep negative values well defined.
constexpr int64_t kBit24 = int64_t{1} << 24;
constexpr int64_t kBit25 = int64_t{1} << 25;
constexpr int64_t kBit26 = int64_t{1} << 26;

// Adding half a limb before the shift rounds to nearest: lo = 2^25 gives c = 1 and leaves -2^25,
// so lo ends within -2^25..2^25 - 1.
inline void carryEven(int64_t& lo, int64_t& hi) {  // a 26-bit limb
  int64_t c = (lo + kBit25) >> 26;
  hi += c;
  lo -= c * kBit26;
}
inline void carryOdd(int64_t& lo, int64_t& hi) {  // a 25-bit limb
  int64_t c = (lo + kBit24) >> 25;
  hi += c;
  lo -= c * kBit25;
}
inline void carryTop(int64_t& h9, int64_t& h0) {  // 2^255 = 19 (mod p)
  int64_t c = (h9 + kBit24) >> 25;
  h0 += c * 19;
  h9 -= c * kBit25;
}

// Two interleaved carry chains start at limbs 0 and 4. Limb 4 is carried again after limb 3 has
// added to it, and limb 0 again at the end, because carryTop has just added 19 times its carry
// there.
void reduceLimbs(Fe& out, int64_t h[10]) {
  carryEven(h[0], h[1]);
  carryEven(h[4], h[5]);
  carryOdd(h[1], h[2]);
  carryOdd(h[5], h[6]);
  carryEven(h[2], h[3]);
  carryEven(h[6], h[7]);
  carryOdd(h[3], h[4]);
  carryOdd(h[7], h[8]);
  carryEven(h[4], h[5]);
  carryEven(h[8], h[9]);
  carryTop(h[9], h[0]);
  carryEven(h[0], h[1]);
  for (int i = 0; i < 10; ++i) out.v[i] = static_cast<int32_t>(h[i]);
}

inline int64_t load3(const uint8_t* in) {
  return int64_t{in[0]} | (int64_t{in[1]} << 8) | (int64_t{in[2]} << 16);
}
inline int64_t load4(const uint8_t* in) {
  return load3(in) | (int64_t{in[3]} << 24);
}

#define RAVO_FE_LOAD(p, x)                                                           \
  int64_t p##0 = x.v[0], p##1 = x.v[1], p##2 = x.v[2], p##3 = x.v[3], p##4 = x.v[4], \
          p##5 = x.v[5], p##6 = x.v[6], p##7 = x.v[7], p##8 = x.v[8], p##9 = x.v[9]

// Equal cross terms are merged, which doubles them, and a product of two odd limbs doubles once
// more because odd weights are rounded up: f1*f1 weighs 2^52, twice the 2^51 of limb 2. Both apply
// to f1*f9, hence f1_4 * f9_19 in h0.
void sqInto(int64_t h[10], const Fe& f) {
  RAVO_FE_LOAD(f, f);
  int64_t f0_2 = 2 * f0, f1_2 = 2 * f1, f2_2 = 2 * f2, f3_2 = 2 * f3, f4_2 = 2 * f4, f5_2 = 2 * f5,
          f6_2 = 2 * f6, f7_2 = 2 * f7, f8_2 = 2 * f8, f9_2 = 2 * f9;
  int64_t f1_4 = 4 * f1, f3_4 = 4 * f3, f5_4 = 4 * f5, f7_4 = 4 * f7;
  int64_t f5_19 = 19 * f5, f6_19 = 19 * f6, f7_19 = 19 * f7, f8_19 = 19 * f8, f9_19 = 19 * f9;
  int64_t h0 = f0 * f0 + f1_4 * f9_19 + f2_2 * f8_19 + f3_4 * f7_19 + f4_2 * f6_19 + f5_2 * f5_19;
  int64_t h1 = f0_2 * f1 + f2_2 * f9_19 + f3_2 * f8_19 + f4_2 * f7_19 + f5_2 * f6_19;
  int64_t h2 = f0_2 * f2 + f1_2 * f1 + f3_4 * f9_19 + f4_2 * f8_19 + f5_4 * f7_19 + f6 * f6_19;
  int64_t h3 = f0_2 * f3 + f1_2 * f2 + f4_2 * f9_19 + f5_2 * f8_19 + f6_2 * f7_19;
  int64_t h4 = f0_2 * f4 + f1_4 * f3 + f2 * f2 + f5_4 * f9_19 + f6_2 * f8_19 + f7_2 * f7_19;
  int64_t h5 = f0_2 * f5 + f1_2 * f4 + f2_2 * f3 + f6_2 * f9_19 + f7_2 * f8_19;
  int64_t h6 = f0_2 * f6 + f1_4 * f5 + f2_2 * f4 + f3_2 * f3 + f7_4 * f9_19 + f8 * f8_19;
  int64_t h7 = f0_2 * f7 + f1_2 * f6 + f2_2 * f5 + f3_2 * f4 + f8_2 * f9_19;
  int64_t h8 = f0_2 * f8 + f1_4 * f7 + f2_2 * f6 + f3_4 * f5 + f4 * f4 + f9_2 * f9_19;
  int64_t h9 = f0_2 * f9 + f1_2 * f8 + f2_2 * f7 + f3_2 * f6 + f4_2 * f5;
  h[0] = h0, h[1] = h1, h[2] = h2, h[3] = h3, h[4] = h4;
  h[5] = h5, h[6] = h6, h[7] = h7, h[8] = h8, h[9] = h9;
}

}  // namespace

// ---- field ----

void fe0(Fe& h) {
  std::memset(h.v, 0, sizeof h.v);
}

void fe1(Fe& h) {
  fe0(h);
  h.v[0] = 1;
}

void feCopy(Fe& h, const Fe& f) {
  h = f;
}

void feFromBytes(Fe& h, const uint8_t s[32]) {
  // Each shift moves a load from its byte position to its limb's: s + 4 is bit 32 and limb 1
  // starts at bit 26, hence << 6. The mask on the last load drops bit 255.
  int64_t t[10] = {
      load4(s),           load3(s + 4) << 6,
      load3(s + 7) << 5,  load3(s + 10) << 3,
      load3(s + 13) << 2, load4(s + 16),
      load3(s + 20) << 7, load3(s + 23) << 5,
      load3(s + 26) << 4, (load3(s + 29) & 0x7FFFFF) << 2,
  };
  // The loads are wider than their limbs. Odd limbs are carried first, so the even pass also
  // absorbs what they passed up.
  carryTop(t[9], t[0]);
  carryOdd(t[1], t[2]);
  carryOdd(t[3], t[4]);
  carryOdd(t[5], t[6]);
  carryOdd(t[7], t[8]);
  carryEven(t[0], t[1]);
  carryEven(t[2], t[3]);
  carryEven(t[4], t[5]);
  carryEven(t[6], t[7]);
  carryEven(t[8], t[9]);
  for (int i = 0; i < 10; ++i) h.v[i] = static_cast<int32_t>(t[i]);
}

void feToBytes(uint8_t s[32], const Fe& f) {
  static constexpr int kBits[10] = {26, 25, 26, 25, 26, 25, 26, 25, 26, 25};
  int64_t h[10];
  for (int i = 0; i < 10; ++i) h[i] = f.v[i];
  // q is floor(h / p) for the small values a reduced element holds; h - q*p is
  // then in 0..p-1, computed by adding 19*q and dropping 2^255.
  int64_t q = (19 * h[9] + kBit24) >> 25;
  // Only the carry is followed here, no limb changes. For limbs holding exactly p, q starts at 19,
  // h[0] + 19 reaches 2^26, a carry of 1 runs through every limb and q ends as 1, so the output
  // becomes 0.
  for (int i = 0; i < 10; ++i) q = (h[i] + q) >> kBits[i];
  h[0] += 19 * q;
  for (int i = 0; i < 9; ++i) {
    int64_t c = h[i] >> kBits[i];
    h[i + 1] += c;
    h[i] -= c * (int64_t{1} << kBits[i]);
  }
  // The carry out of limb 9 is worth q*2^255. Masking it off, after 19*q was added, takes away q*p
  // in total.
  h[9] &= kBit25 - 1;
  // Pack the 255 bits, limb after limb, into the 32 bytes.
  std::memset(s, 0, 32);
  int bit = 0;
  for (int i = 0; i < 10; ++i) {
    uint64_t v = static_cast<uint64_t>(h[i]);
    for (int b = 0; b < kBits[i]; b += 8) {
      int at = bit + b;
      uint64_t chunk = (v >> b) << (at % 8);
      s[at / 8] |= static_cast<uint8_t>(chunk);
      // Limb 9 starts at bit 230, so its last chunk sits at bit 254 in byte 31 and has no
      // following byte. Bits written twice by neighbouring chunks are the same bits, so OR leaves
      // them right.
      if (at / 8 + 1 < 32) s[at / 8 + 1] |= static_cast<uint8_t>(chunk >> 8);
    }
    bit += kBits[i];
  }
}

// No carry is done, so limbs can grow by a bit with each call. Long chains of sums need a feMul or
// feSq in between to keep limbs within 32 bits.
void feAdd(Fe& h, const Fe& f, const Fe& g) {
  for (int i = 0; i < 10; ++i) h.v[i] = f.v[i] + g.v[i];
}

void feSub(Fe& h, const Fe& f, const Fe& g) {
  for (int i = 0; i < 10; ++i) h.v[i] = f.v[i] - g.v[i];
}

void feNeg(Fe& h, const Fe& f) {
  for (int i = 0; i < 10; ++i) h.v[i] = -f.v[i];
}

// Limb products whose indices add up to 10 or more wrap round with a factor of 19, and two odd
// limbs add a factor of 2: f1*g9 weighs 2^26 * 2^230 = 2^256, which is 38 modulo p. All limbs are
// read before out is written, so out may be f or g.
void feMul(Fe& out, const Fe& f, const Fe& g) {
  RAVO_FE_LOAD(f, f);
  RAVO_FE_LOAD(g, g);
  int64_t g1_19 = 19 * g1, g2_19 = 19 * g2, g3_19 = 19 * g3, g4_19 = 19 * g4, g5_19 = 19 * g5,
          g6_19 = 19 * g6, g7_19 = 19 * g7, g8_19 = 19 * g8, g9_19 = 19 * g9;
  int64_t f1_2 = 2 * f1, f3_2 = 2 * f3, f5_2 = 2 * f5, f7_2 = 2 * f7, f9_2 = 2 * f9;
  int64_t h0 = f0 * g0 + f1_2 * g9_19 + f2 * g8_19 + f3_2 * g7_19 + f4 * g6_19 + f5_2 * g5_19 +
               f6 * g4_19 + f7_2 * g3_19 + f8 * g2_19 + f9_2 * g1_19;
  int64_t h1 = f0 * g1 + f1 * g0 + f2 * g9_19 + f3 * g8_19 + f4 * g7_19 + f5 * g6_19 + f6 * g5_19 +
               f7 * g4_19 + f8 * g3_19 + f9 * g2_19;
  int64_t h2 = f0 * g2 + f1_2 * g1 + f2 * g0 + f3_2 * g9_19 + f4 * g8_19 + f5_2 * g7_19 +
               f6 * g6_19 + f7_2 * g5_19 + f8 * g4_19 + f9_2 * g3_19;
  int64_t h3 = f0 * g3 + f1 * g2 + f2 * g1 + f3 * g0 + f4 * g9_19 + f5 * g8_19 + f6 * g7_19 +
               f7 * g6_19 + f8 * g5_19 + f9 * g4_19;
  int64_t h4 = f0 * g4 + f1_2 * g3 + f2 * g2 + f3_2 * g1 + f4 * g0 + f5_2 * g9_19 + f6 * g8_19 +
               f7_2 * g7_19 + f8 * g6_19 + f9_2 * g5_19;
  int64_t h5 = f0 * g5 + f1 * g4 + f2 * g3 + f3 * g2 + f4 * g1 + f5 * g0 + f6 * g9_19 + f7 * g8_19 +
               f8 * g7_19 + f9 * g6_19;
  int64_t h6 = f0 * g6 + f1_2 * g5 + f2 * g4 + f3_2 * g3 + f4 * g2 + f5_2 * g1 + f6 * g0 +
               f7_2 * g9_19 + f8 * g8_19 + f9_2 * g7_19;
  int64_t h7 = f0 * g7 + f1 * g6 + f2 * g5 + f3 * g4 + f4 * g3 + f5 * g2 + f6 * g1 + f7 * g0 +
               f8 * g9_19 + f9 * g8_19;
  int64_t h8 = f0 * g8 + f1_2 * g7 + f2 * g6 + f3_2 * g5 + f4 * g4 + f5_2 * g3 + f6 * g2 +
               f7_2 * g1 + f8 * g0 + f9_2 * g9_19;
  int64_t h9 = f0 * g9 + f1 * g8 + f2 * g7 + f3 * g6 + f4 * g5 + f5 * g4 + f6 * g3 + f7 * g2 +
               f8 * g1 + f9 * g0;
  int64_t h[10] = {h0, h1, h2, h3, h4, h5, h6, h7, h8, h9};
  reduceLimbs(out, h);
}

void feSq(Fe& out, const Fe& f) {
  int64_t h[10];
  sqInto(h, f);
  reduceLimbs(out, h);
}

void feSq2(Fe& out, const Fe& f) {
  int64_t h[10];
  sqInto(h, f);
  // Doubling the wide limbs before the reduction lets one carry pass serve both steps.
  for (auto& x : h) x += x;
  reduceLimbs(out, h);
}

namespace {
// z^(2^250 - 1), with z^11 on the side; shared by inversion and square roots.
void pow2250m1(Fe& out, Fe& z11, const Fe& z) {
  Fe t0, t1, t2;
  auto sqTimes = [](Fe& h, const Fe& f, int n) {
    feSq(h, f);
    for (int i = 1; i < n; ++i) feSq(h, h);
  };
  feSq(t0, z);         // 2
  sqTimes(t1, t0, 2);  // 8
  feMul(t1, z, t1);    // 9
  feMul(z11, t0, t1);  // 11
  feSq(t0, z11);       // 22
  feMul(t0, t1, t0);   // 2^5 - 1
  // Squaring n times shifts the exponent left by n bits, and the product fills the gap with ones:
  // 31 becomes 992, and 992 + 31 = 1023 = 2^10 - 1. The later steps repeat this with longer runs.
  sqTimes(t1, t0, 5);
  feMul(t0, t1, t0);  // 2^10 - 1
  sqTimes(t1, t0, 10);
  feMul(t1, t1, t0);  // 2^20 - 1
  sqTimes(t2, t1, 20);
  feMul(t1, t2, t1);  // 2^40 - 1
  sqTimes(t1, t1, 10);
  feMul(t0, t1, t0);  // 2^50 - 1
  // t0 must stay at 2^50 - 1 from here on, because the final product uses it again.
  sqTimes(t1, t0, 50);
  feMul(t1, t1, t0);  // 2^100 - 1
  sqTimes(t2, t1, 100);
  feMul(t1, t2, t1);  // 2^200 - 1
  sqTimes(t1, t1, 50);
  feMul(out, t1, t0);  // 2^250 - 1
}
}  // namespace

// By Fermat's little theorem z^(p-2) is the inverse of z. Zero has no inverse and comes out as
// zero.
void feInvert(Fe& out, const Fe& z) {
  Fe t, z11;
  pow2250m1(t, z11, z);
  for (int i = 0; i < 5; ++i) feSq(t, t);  // 2^255 - 32
  feMul(out, t, z11);                      // 2^255 - 21 = p - 2
}

void fePow22523(Fe& out, const Fe& z) {
  // Working in t leaves z untouched until the last product, so out may be z itself, as
  // geFromBytesNegateVartime calls it.
  Fe t, z11;
  pow2250m1(t, z11, z);
  feSq(t, t);
  feSq(t, t);        // 2^252 - 4
  feMul(out, t, z);  // 2^252 - 3
}

int feIsNonZero(const Fe& f) {
  // Limbs are not unique, since both 0 and p stand for zero, so the test has to look at the
  // canonical bytes.
  uint8_t s[32];
  feToBytes(s, f);
  return verify32(s, ZeroFe);
}

int feIsNegative(const Fe& f) {
  uint8_t s[32];
  feToBytes(s, f);
  return s[0] & 1;
}

void feCmov(Fe& f, const Fe& g, unsigned b) {
  // b must be 0 or 1: 1 gives a mask of all ones and 0 a mask of zeros, while any other value
  // would mix bits of f and g.
  int32_t mask = -static_cast<int32_t>(b);
  for (int i = 0; i < 10; ++i) f.v[i] ^= (f.v[i] ^ g.v[i]) & mask;
}

// ---- group ----

void geP20(GeP2& h) {
  fe0(h.X);
  fe1(h.Y);
  fe1(h.Z);
}

void geP30(GeP3& h) {
  fe0(h.X);
  fe1(h.Y);
  fe1(h.Z);
  fe0(h.T);
}

// The neutral point x = 0, y = 1, for which y+x and y-x are 1 and the product is 0. A digit of 0
// in select therefore adds nothing.
void gePrecomp0(GePrecomp& h) {
  fe1(h.yplusx);
  fe1(h.yminusx);
  fe0(h.xy2d);
}

void geP3toP2(GeP2& r, const GeP3& p) {
  r.X = p.X;
  r.Y = p.Y;
  r.Z = p.Z;
}

void geP3ToCached(GeCached& r, const GeP3& p) {
  feAdd(r.YplusX, p.Y, p.X);
  feSub(r.YminusX, p.Y, p.X);
  r.Z = p.Z;
  feMul(r.T2d, p.T, D2Const);
}

// The two coordinates have different denominators, Z and T. Multiplying X by T and Y by Z puts
// both over Z*T.
void geP1P1toP2(GeP2& r, const GeP1P1& p) {
  feMul(r.X, p.X, p.T);
  feMul(r.Y, p.Y, p.Z);
  feMul(r.Z, p.Z, p.T);
}

// Takes one product more than geP1P1toP2, for the T that additions read and doublings do not.
void geP1P1toP3(GeP3& r, const GeP1P1& p) {
  feMul(r.X, p.X, p.T);
  feMul(r.Y, p.Y, p.Z);
  feMul(r.Z, p.Z, p.T);
  feMul(r.T, p.X, p.Y);
}

void geP2dbl(GeP1P1& r, const GeP2& p) {
  Fe t0;
  feSq(r.X, p.X);
  feSq(r.Z, p.Y);
  feSq2(r.T, p.Z);
  feAdd(r.Y, p.X, p.Y);
  feSq(t0, r.Y);
  feAdd(r.Y, r.Z, r.X);
  feSub(r.Z, r.Z, r.X);
  feSub(r.X, t0, r.Y);
  feSub(r.T, r.T, r.Z);
}

void geP3dbl(GeP1P1& r, const GeP3& p) {
  GeP2 q;
  geP3toP2(q, p);
  geP2dbl(r, q);
}

namespace {
// Additions with a = -1 in extended coordinates: with A = (Y1-X1)(Y2-X2),
// B = (Y1+X1)(Y2+X2), C = 2d*T1*T2 and D = 2*Z1*Z2 (given), the completed result
// is (B-A, B+A, D+C, D-C); subtraction swaps the second point's sums and
// negates C.
template <bool Sub>
void addCompleted(GeP1P1& r, const GeP3& p, const Fe& qPlus, const Fe& qMinus, const Fe& qT2d,
                  const Fe& D) {
  feAdd(r.X, p.Y, p.X);
  feSub(r.Y, p.Y, p.X);
  feMul(r.Z, r.X, Sub ? qMinus : qPlus);
  feMul(r.Y, r.Y, Sub ? qPlus : qMinus);
  feMul(r.T, qT2d, p.T);
  // Here r.Z holds B and r.Y holds A, so the difference must be taken before the sum replaces A.
  feSub(r.X, r.Z, r.Y);
  feAdd(r.Y, r.Z, r.Y);
  if constexpr (Sub) {
    feSub(r.Z, D, r.T);
    feAdd(r.T, D, r.T);
  } else {
    feAdd(r.Z, D, r.T);
    feSub(r.T, D, r.T);
  }
}

template <bool Sub>
void addCached(GeP1P1& r, const GeP3& p, const GeCached& q) {
  Fe zz, D;
  feMul(zz, p.Z, q.Z);
  feAdd(D, zz, zz);
  addCompleted<Sub>(r, p, q.YplusX, q.YminusX, q.T2d, D);
}

// The second point is affine: Z2 = 1.
template <bool Sub>
void addPrecomp(GeP1P1& r, const GeP3& p, const GePrecomp& q) {
  Fe D;
  feAdd(D, p.Z, p.Z);
  addCompleted<Sub>(r, p, q.yplusx, q.yminusx, q.xy2d, D);
}
}  // namespace

void geAdd(GeP1P1& r, const GeP3& p, const GeCached& q) {
  addCached<false>(r, p, q);
}
void geSub(GeP1P1& r, const GeP3& p, const GeCached& q) {
  addCached<true>(r, p, q);
}
void geMadd(GeP1P1& r, const GeP3& p, const GePrecomp& q) {
  addPrecomp<false>(r, p, q);
}
void geMsub(GeP1P1& r, const GeP3& p, const GePrecomp& q) {
  addPrecomp<true>(r, p, q);
}

namespace {
// Dividing by Z makes every representation of a point encode to the same bytes. feToBytes leaves
// bit 255 clear, so the XOR simply stores the parity of x there.
void encodeXYZ(uint8_t s[32], const Fe& X, const Fe& Y, const Fe& Z) {
  Fe recip, x, y;
  feInvert(recip, Z);
  feMul(x, X, recip);
  feMul(y, Y, recip);
  feToBytes(s, y);
  s[31] ^= static_cast<uint8_t>(feIsNegative(x) << 7);
}
}  // namespace

void geToBytes(uint8_t s[32], const GeP2& h) {
  encodeXYZ(s, h.X, h.Y, h.Z);
}

void geP3ToBytes(uint8_t s[32], const GeP3& h) {
  encodeXYZ(s, h.X, h.Y, h.Z);
}

int geFromBytesNegateVartime(GeP3& h, const uint8_t s[32]) {
  Fe u, v, v3, vxx, check;
  feFromBytes(h.Y, s);
  fe1(h.Z);
  feSq(u, h.Y);
  feMul(v, u, DConst);
  feSub(u, u, h.Z);  // y^2 - 1
  feAdd(v, v, h.Z);  // d*y^2 + 1

  feSq(v3, v);
  feMul(v3, v3, v);  // v^3
  feSq(h.X, v3);
  feMul(h.X, h.X, v);
  feMul(h.X, h.X, u);  // u*v^7
  fePow22523(h.X, h.X);
  feMul(h.X, h.X, v3);
  feMul(h.X, h.X, u);  // u*v^3*(u*v^7)^((p-5)/8)

  feSq(vxx, h.X);
  feMul(vxx, vxx, v);
  feSub(check, vxx, u);
  // At this point v*x^2 is u, -u or neither. For -u, a factor of sqrt(-1) corrects the root; for
  // neither, u/v has no square root. On that failure h is already partly written and must not be
  // used.
  if (feIsNonZero(check)) {
    feAdd(check, vxx, u);
    if (feIsNonZero(check)) return -1;
    feMul(h.X, h.X, SqrTm1);
  }
  // Equal signs lead to a negation, which is what makes the result -A instead of A. T is computed
  // afterwards because it depends on the final sign of x.
  if (feIsNegative(h.X) == (s[31] >> 7)) feNeg(h.X, h.X);
  feMul(h.T, h.X, h.Y);
  return 0;
}

namespace {

// 1 when b == c, else 0, for bytes; no branch.
inline unsigned equal(uint8_t b, uint8_t c) {
  uint32_t x = static_cast<uint32_t>(b ^ c);
  // Only x = 0 wraps to 0xFFFFFFFF and sets the top bit; for bytes, x - 1 is otherwise at most
  // 254.
  return (x - 1) >> 31;
}
// 1 when b < 0, else 0.
inline unsigned negative(int8_t b) {
  return static_cast<unsigned>(static_cast<uint64_t>(static_cast<int64_t>(b)) >> 63);
}

void cmov(GePrecomp& t, const GePrecomp& u, unsigned b) {
  feCmov(t.yplusx, u.yplusx, b);
  feCmov(t.yminusx, u.yminusx, b);
  feCmov(t.xy2d, u.xy2d, b);
}

// The entry |b| of row pos, negated when b < 0, reading every entry of the row.
void select(GePrecomp& t, int pos, int8_t b) {
  unsigned bnegative = negative(b);
  // For b = -3 the masked term is -3, so this is -3 + 6 = 3; for b >= 0 the mask is zero and b
  // stays as it is.
  uint8_t babs = static_cast<uint8_t>(b - ((-static_cast<int>(bnegative) & b) * 2));
  gePrecomp0(t);
  for (int k = 1; k <= 8; ++k)
    cmov(t, BasePrecomp[pos][k - 1], equal(babs, static_cast<uint8_t>(k)));
  GePrecomp minust;
  // Negating a point flips x, which swaps y+x with y-x and changes the sign of the product. It is
  // computed for every digit, and only the final cmov depends on the sign.
  minust.yplusx = t.yminusx;
  minust.yminusx = t.yplusx;
  feNeg(minust.xy2d, t.xy2d);
  cmov(t, minust, bnegative);
}

}  // namespace

void geScalarMultBase(GeP3& h, const uint8_t a[32]) {
  int8_t e[64];
  for (int i = 0; i < 32; ++i) {
    e[2 * i] = static_cast<int8_t>(a[i] & 15);
    e[2 * i + 1] = static_cast<int8_t>((a[i] >> 4) & 15);
  }
  // Recentre the digits into -8..8.
  int8_t carry = 0;
  // A digit of 8 or more borrows 16 from the next one: 15 becomes -1 with carry 1, and 8 becomes
  // -8 with carry 1.
  for (int i = 0; i < 63; ++i) {
    e[i] = static_cast<int8_t>(e[i] + carry);
    carry = static_cast<int8_t>((e[i] + 8) >> 4);
    e[i] = static_cast<int8_t>(e[i] - carry * 16);
  }
  // There is no digit above to carry into. A top byte of at most 127 makes this at most 7 + 1 = 8,
  // the last multiple a table row offers.
  e[63] = static_cast<int8_t>(e[63] + carry);

  GeP1P1 r;
  GeP2 s;
  GePrecomp t;
  geP30(h);
  // The odd digits are summed first, then multiplied by 16 through four doublings, then the even
  // digits are added, so one row per byte serves both. For a = 18 the digits are 2 and 1: B, then
  // 16B, then 18B.
  for (int i = 1; i < 64; i += 2) {
    select(t, i / 2, e[i]);
    geMadd(r, h, t);
    geP1P1toP3(h, r);
  }
  geP3dbl(r, h);
  geP1P1toP2(s, r);
  geP2dbl(r, s);
  geP1P1toP2(s, r);
  geP2dbl(r, s);
  geP1P1toP2(s, r);
  geP2dbl(r, s);
  // Extended form is needed again here, since the additions below read T.
  geP1P1toP3(h, r);
  for (int i = 0; i < 64; i += 2) {
    select(t, i / 2, e[i]);
    geMadd(r, h, t);
    geP1P1toP3(h, r);
  }
}

// Merges nearby bits into odd digits so that fewer additions are needed. For 31 the low four bits
// merge to 15; bit 4 would make 31, so the digit becomes 15 - 16 = -1 and a carry sets bit 5,
// giving 32 - 1.
void slide(int8_t r[256], const uint8_t a[32]) {
  for (int i = 0; i < 256; ++i) r[i] = static_cast<int8_t>(1 & (a[i >> 3] >> (i & 7)));
  for (int i = 0; i < 256; ++i) {
    if (r[i] == 0) continue;
    for (int b = 1; b <= 6 && i + b < 256; ++b) {
      if (r[i + b] == 0) continue;
      int shifted = r[i + b] * (1 << b);
      if (r[i] + shifted <= 15) {
        r[i] = static_cast<int8_t>(r[i] + shifted);
        r[i + b] = 0;
      } else if (r[i] - shifted >= -15) {
        r[i] = static_cast<int8_t>(r[i] - shifted);
        // Subtracting instead of adding leaves the total short by twice the shifted bit, so one is
        // added at i + b and rippled up. A carry past digit 255 would be lost; scalars below L
        // leave room above them.
        for (int k = i + b; k < 256; ++k) {
          if (r[k] == 0) {
            r[k] = 1;
            break;
          }
          r[k] = 0;
        }
      } else {
        break;
      }
    }
  }
}

void geDoubleScalarMultVartime(GeP2& r, const uint8_t a[32], const GeP3& A, const uint8_t b[32]) {
  int8_t aslide[256], bslide[256];
  slide(aslide, a);
  slide(bslide, b);

  GeCached Ai[8];  // A, 3A, 5A, ... 15A
  GeP1P1 t;
  GeP3 u, A2;
  geP3ToCached(Ai[0], A);
  geP3dbl(t, A);
  geP1P1toP3(A2, t);
  for (int k = 1; k < 8; ++k) {
    // Each entry is the previous one plus 2A, so an odd digit d finds its multiple at d / 2: 5 / 2
    // = 2 is 5A.
    geAdd(t, A2, Ai[k - 1]);
    geP1P1toP3(u, t);
    geP3ToCached(Ai[k], u);
  }

  geP20(r);
  int i = 255;
  while (i >= 0 && aslide[i] == 0 && bslide[i] == 0) --i;
  // Both scalars share one chain of doublings from the highest nonzero digit down. The extended
  // form is computed just when an addition follows, and if both scalars are zero r stays the
  // neutral point.
  for (; i >= 0; --i) {
    geP2dbl(t, r);
    if (aslide[i] > 0) {
      geP1P1toP3(u, t);
      geAdd(t, u, Ai[aslide[i] / 2]);
    } else if (aslide[i] < 0) {
      geP1P1toP3(u, t);
      geSub(t, u, Ai[(-aslide[i]) / 2]);
    }
    if (bslide[i] > 0) {
      geP1P1toP3(u, t);
      geMadd(t, u, BiPrecomp[bslide[i] / 2]);
    } else if (bslide[i] < 0) {
      geP1P1toP3(u, t);
      geMsub(t, u, BiPrecomp[(-bslide[i]) / 2]);
    }
    geP1P1toP2(r, t);
  }
}

// ---- scalars ----

namespace {

// The signed 21-bit limbs of -(L - 2^252), lowest first: 2^252 = -(L - 2^252)
// modulo L, so a limb at 2^(21k) with k >= 12 folds into limbs k-12 .. k-7.
constexpr int64_t kFold[6] = {666643, 470296, 654183, -997805, 136657, -683901};
constexpr int64_t kLimb = int64_t{1} << 21;
constexpr int64_t kMask21 = kLimb - 1;

// k must be at least 12. The limb is cleared because later carries can refill it, as they do with
// s[12].
inline void fold(int64_t s[24], int k) {
  for (int i = 0; i < 6; ++i) s[k - 12 + i] += s[k] * kFold[i];
  s[k] = 0;
}
inline void carryRound(int64_t s[24], int i) {
  int64_t c = (s[i] + (kLimb >> 1)) >> 21;
  s[i + 1] += c;
  s[i] -= c * kLimb;
}
// Rounds down, leaving the limb in 0..2^21 - 1: -1 becomes 2^21 - 1 with a borrow from the next
// limb. Packing needs this, while carryRound keeps limbs smallest in magnitude for multiplying.
inline void carryFloor(int64_t s[24], int i) {
  int64_t c = s[i] >> 21;
  s[i + 1] += c;
  s[i] -= c * kLimb;
}

// The 21-bit limb k of a little-endian byte string.
inline int64_t limb21(const uint8_t* in, int k) {
  int bit = 21 * k;
  const uint8_t* p = in + bit / 8;
  int shift = bit % 8;
  // Limb 1 starts at bit 21, which is byte 2 with shift 5; 5 + 21 = 26 bits do not fit in three
  // bytes, so four are read.
  int64_t v = shift + 21 > 24 ? load4(p) : load3(p);
  return (v >> shift) & kMask21;
}

// s[0..23] (limbs of up to about 2^46 each below s[23]) reduced modulo L into 32
// bytes. The order of folds and carries keeps every product within 64 bits.
void reduceInto(uint8_t out[32], int64_t s[24]) {
  for (int k = 23; k >= 18; --k) fold(s, k);
  // Limbs 6..16 have just collected products. They are brought back to about 21 bits before limbs
  // 12..17 are multiplied in turn.
  for (int i = 6; i <= 16; i += 2) carryRound(s, i);
  for (int i = 7; i <= 15; i += 2) carryRound(s, i);
  for (int k = 17; k >= 12; --k) fold(s, k);
  for (int i = 0; i <= 10; i += 2) carryRound(s, i);
  for (int i = 1; i <= 11; i += 2) carryRound(s, i);
  // The carry out of limb 11 lands in limb 12, worth 2^252, and has to be folded again. The floor
  // carries below can refill it, hence the second fold.
  fold(s, 12);
  for (int i = 0; i <= 11; ++i) carryFloor(s, i);
  fold(s, 12);
  for (int i = 0; i <= 10; ++i) carryFloor(s, i);

  std::memset(out, 0, 32);
  for (int k = 0; k < 12; ++k) {
    // Combining with OR relies on nonnegative limbs that do not overlap; a negative limb would
    // spread ones over its neighbours' bits.
    uint64_t v = static_cast<uint64_t>(s[k]);
    int bit = 21 * k;
    for (int b = 0; b < 21; b += 8) {
      int at = bit + b;
      if (at >= 256) break;
      uint64_t chunk = ((v >> b) & 0xFF) << (at % 8);
      out[at / 8] |= static_cast<uint8_t>(chunk);
      if (at / 8 + 1 < 32) out[at / 8 + 1] |= static_cast<uint8_t>(chunk >> 8);
    }
  }
}

}  // namespace

void scReduce(uint8_t s[64]) {
  int64_t t[24];
  for (int k = 0; k < 23; ++k) t[k] = limb21(s, k);
  // Limb 23 starts at bit 483, byte 60 with shift 3, and keeps all 29 remaining bits instead of
  // being masked.
  t[23] = load4(s + 60) >> 3;
  reduceInto(s, t);
}

void scMulAdd(uint8_t s[32], const uint8_t a[32], const uint8_t b[32], const uint8_t c[32]) {
  int64_t al[12], bl[12], t[24] = {};
  for (int k = 0; k < 11; ++k) {
    al[k] = limb21(a, k);
    bl[k] = limb21(b, k);
    t[k] = limb21(c, k);
  }
  // Limb 11 starts at bit 231, byte 28 with shift 7, and is not masked, so it holds all 25 top
  // bits. Inputs therefore need not be below L, which the clamped scalar in sign relies on.
  al[11] = load4(a + 28) >> 7;
  bl[11] = load4(b + 28) >> 7;
  t[11] = load4(c + 28) >> 7;
  for (int i = 0; i < 12; ++i)
    for (int j = 0; j < 12; ++j) t[i + j] += al[i] * bl[j];
  // A column can add up twelve products of 21-bit limbs, about 2^46. Multiplied by fold factors
  // near 2^20 that would overflow 64 bits, so the carries come first.
  for (int i = 0; i <= 22; i += 2) carryRound(t, i);
  for (int i = 1; i <= 21; i += 2) carryRound(t, i);
  reduceInto(s, t);
}

namespace {
// Branch-free comparisons of unsigned 32-bit values.
inline uint32_t GT(uint32_t x, uint32_t y) {
  // The top bit of the result is the borrow of y - x: for x = 5, y = 3 the difference wraps and
  // gives 1.
  uint32_t z = y - x;
  return (z ^ ((x ^ y) & (x ^ z))) >> 31;
}
inline uint32_t CMP(uint32_t x, uint32_t y) {
  return GT(x, y) | -GT(y, x);
}
inline uint32_t EQ0(uint32_t x) {
  return ~(x | -x) >> 31;
}
inline uint32_t NEQ(uint32_t x, uint32_t y) {
  return ((x ^ y) | -(x ^ y)) >> 31;
}
inline uint32_t LT0(uint32_t x) {
  return x >> 31;
}
}  // namespace

int checkScalar(const uint8_t s[32]) {
  uint32_t z = 0, m = 0;
  for (int i = 0; i < 32; ++i) z |= s[i];
  // Runs from the most significant byte down. The first differing byte sets m to 1 or to all ones,
  // after which EQ0(m) is 0 and later bytes have no effect. Equality leaves m at 0, so s = L is
  // refused.
  for (int i = 31; i >= 0; --i) m |= EQ0(m) * CMP(s[i], CurveOrder[i]);
  return static_cast<int>(NEQ(z, 0) & LT0(m));
}

int verify32(const uint8_t x[32], const uint8_t y[32]) {
  uint32_t d = 0;
  for (int i = 0; i < 32; ++i) d |= x[i] ^ y[i];
  // d = 0 wraps to all ones and gives 1 - 1 = 0; a d of 1..255 leaves nothing above bit 7 and
  // gives -1.
  return static_cast<int>((1 & ((d - 1) >> 8)) - 1);
}

}  // namespace ravo::ed25519
