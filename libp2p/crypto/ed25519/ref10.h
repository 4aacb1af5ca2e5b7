// Arithmetic of edwards25519 under Ed25519: the prime field GF(2^255 - 19) in ten
// signed 32-bit limbs (radix 2^25.5), curve points in five coordinate forms,
// scalars modulo the group order L, and the two multiplications signing and
// verification need.
//
// Everything that may touch a secret (field arithmetic, `geScalarMultBase` and its
// table selection, the scalar operations, `checkScalar`, `verify32`) has no branch
// and no table index that depends on the data. `geFromBytesNegateVartime` and
// `geDoubleScalarMultVartime` take time that depends on their inputs and are for
// public values only.
//
// Pure functions on caller-owned fixed-size values and read-only tables: any
// thread may call them; nothing allocates.
#pragma once

#include <cstdint>

namespace ravo::ed25519 {

// Value f[0] + f[1]*2^26 + f[2]*2^51 + ... + f[9]*2^230 modulo p. Limbs may be
// negative and the value need not be below p.
struct Fe {
  int32_t v[10];
};

struct GeP2 {  // projective: x = X/Z, y = Y/Z
  Fe X, Y, Z;
};
struct GeP3 {  // extended: x*y = T/Z as well
  Fe X, Y, Z, T;
};
struct GeP1P1 {  // completed: x = X/Z, y = Y/T
  Fe X, Y, Z, T;
};
struct GeCached {  // a GeP3 prepared to be added many times
  Fe YplusX, YminusX, Z, T2d;
};
struct GePrecomp {  // an affine point prepared for mixed addition
  Fe yplusx, yminusx, xy2d;
};

// ---- field ----
void fe0(Fe& h);
void fe1(Fe& h);
void feCopy(Fe& h, const Fe& f);
// Bit 255 is ignored; values from p to 2^255 - 1 act as their residue.
void feFromBytes(Fe& h, const uint8_t s[32]);
// The canonical encoding: fully reduced, little-endian, bit 255 zero.
void feToBytes(uint8_t s[32], const Fe& h);
void feAdd(Fe& h, const Fe& f, const Fe& g);
void feSub(Fe& h, const Fe& f, const Fe& g);
void feNeg(Fe& h, const Fe& f);
void feMul(Fe& h, const Fe& f, const Fe& g);
void feSq(Fe& h, const Fe& f);
void feSq2(Fe& h, const Fe& f);  // 2*f^2
void feInvert(Fe& out, const Fe& z);
void fePow22523(Fe& out, const Fe& z);  // z^(2^252 - 3)
// 0 when zero, -1 otherwise.
int feIsNonZero(const Fe& f);
// The least significant bit of the canonical encoding.
int feIsNegative(const Fe& f);
// f <- g when b is 1, unchanged when b is 0.
void feCmov(Fe& f, const Fe& g, unsigned b);

// ---- group ----
void geP20(GeP2& h);
void geP30(GeP3& h);
void gePrecomp0(GePrecomp& h);
void geP3toP2(GeP2& r, const GeP3& p);
void geP3ToCached(GeCached& r, const GeP3& p);
void geP1P1toP2(GeP2& r, const GeP1P1& p);
void geP1P1toP3(GeP3& r, const GeP1P1& p);
void geP2dbl(GeP1P1& r, const GeP2& p);
void geP3dbl(GeP1P1& r, const GeP3& p);
void geAdd(GeP1P1& r, const GeP3& p, const GeCached& q);
void geSub(GeP1P1& r, const GeP3& p, const GeCached& q);
void geMadd(GeP1P1& r, const GeP3& p, const GePrecomp& q);
void geMsub(GeP1P1& r, const GeP3& p, const GePrecomp& q);
void geToBytes(uint8_t s[32], const GeP2& h);
void geP3ToBytes(uint8_t s[32], const GeP3& h);
// Decodes the point of `s` and returns its negation in `h`: 0, or -1 when no
// point has that y. Nothing else is checked (y from p up and x = 0 with the sign
// bit set are accepted; small-order points too).
int geFromBytesNegateVartime(GeP3& h, const uint8_t s[32]);
// a*B for a scalar whose top byte is at most 127; constant time.
void geScalarMultBase(GeP3& h, const uint8_t a[32]);
// a*A + b*B; variable time.
void geDoubleScalarMultVartime(GeP2& r, const uint8_t a[32], const GeP3& A, const uint8_t b[32]);

// ---- scalars ----
// s mod L of the 64-byte s, into s[0..31].
void scReduce(uint8_t s[64]);
// (a*b + c) mod L.
void scMulAdd(uint8_t s[32], const uint8_t a[32], const uint8_t b[32], const uint8_t c[32]);
// 1 when 0 < s < L, else 0; constant time.
int checkScalar(const uint8_t s[32]);
// The signed sliding-window digits of a scalar: odd or zero, within -15..15.
void slide(int8_t r[256], const uint8_t a[32]);
// 0 when equal, -1 otherwise; looks at every byte.
int verify32(const uint8_t x[32], const uint8_t y[32]);

}  // namespace ravo::ed25519
