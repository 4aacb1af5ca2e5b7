#include "foundation/uint256.h"

#include <algorithm>

#include "foundation/bytes.h"
#include "foundation/errors.h"

namespace ravo {

namespace {

using u128 = unsigned __int128;

[[noreturn]] void divByZero() {
  raiseDefect("DivByZeroDefect", "You attempted to divide by zero");
}

// (hi, lo) div d and the remainder; hi must be below d.
inline uint64_t div2n1n(uint64_t& rem, uint64_t hi, uint64_t lo, uint64_t d) {
#if defined(__x86_64__)
  uint64_t q;
  asm("divq %4" : "=a"(q), "=d"(rem) : "a"(lo), "d"(hi), "rm"(d));
  return q;
#else
  u128 n = (u128(hi) << 64) | lo;
  rem = static_cast<uint64_t>(n % d);
  return static_cast<uint64_t>(n / d);
#endif
}

// The top 64 bits of the two words (hi, lo) of a value normalised so that a divisor
// of `r` bits in its top word has its top bit set.
inline uint64_t normTop(uint64_t hi, uint64_t lo, unsigned r) {
  return r == 0 ? hi : (hi << (64 - r)) | (lo >> r);
}

// r = (r * 2^64 + next) mod b and returns the quotient word, for a one-word divisor.
uint64_t shlAddMod(uint64_t& r, uint64_t next, uint64_t b, int bBits) {
  unsigned R = static_cast<unsigned>(bBits) % 64;
  if (R == 0) return div2n1n(r, r, next, b);
  unsigned s = 64 - R;
  uint64_t rem;
  uint64_t q = div2n1n(rem, (r << s) | (next >> R), next << s, b << s);
  r = rem >> s;
  return q;
}

// The same for a divisor of m > 1 words: r and b have m words, r < b on entry and exit.
uint64_t shlAddModMulti(std::span<uint64_t> r, uint64_t next, std::span<const uint64_t> b,
                        int bBits) {
  size_t m = b.size();
  unsigned R = static_cast<unsigned>(bBits) % 64;
  uint64_t h = r[m - 1];
  uint64_t a0 = normTop(h, r[m - 2], R);
  copyWords(r, 1, r, 0, m - 1);
  r[0] = next;
  uint64_t a1 = normTop(r[m - 1], r[m - 2], R);
  uint64_t m0 = normTop(b[m - 1], b[m - 2], R);

  // The estimate from the top words is at most two above the true quotient word;
  // one is taken off at once, so a single correction step below settles it.
  uint64_t q;
  if (a0 == m0) {
    q = ~uint64_t(0);
  } else if (a0 == 0 && a1 < m0) {
    return 0;
  } else {
    uint64_t unused;
    q = div2n1n(unused, a0, a1, m0) - 1;
  }

  uint64_t carry = 0;
  bool ge = true;  // r >= b, decided by the highest word where they differ
  for (size_t j = 0; j < m; ++j) {
    u128 t = u128(q) * b[j] + carry;
    uint64_t lo = static_cast<uint64_t>(t);
    uint64_t borrow = r[j] < lo;
    r[j] -= lo;
    carry = static_cast<uint64_t>(t >> 64) + borrow;
    if (r[j] != b[j]) ge = b[j] < r[j];
  }

  if (h < carry) {
    uint64_t c = 0;
    for (size_t j = 0; j < m; ++j) {
      u128 s = u128(r[j]) + b[j] + c;
      r[j] = static_cast<uint64_t>(s);
      c = static_cast<uint64_t>(s >> 64);
    }
    --q;
  } else if (carry < h || ge) {
    uint64_t borrow = 0;
    for (size_t j = 0; j < m; ++j) {
      u128 d = u128(r[j]) - b[j] - borrow;
      r[j] = static_cast<uint64_t>(d);
      borrow = static_cast<uint64_t>(d >> 64) & 1;
    }
    ++q;
  }
  return q;
}

// x = x * m + add; false when the result does not fit.
bool mulAddSmall(UInt256& x, uint64_t m, uint64_t add) {
  uint64_t carry = add;
  for (auto& w : x.words) {
    u128 p = u128(w) * m + carry;
    w = static_cast<uint64_t>(p);
    carry = static_cast<uint64_t>(p >> 64);
  }
  return carry == 0;
}

int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void checkRadix(int radix) {
  RAVO_ASSERT(radix == 10 || radix == 16, "radix must be 10 or 16");
}

}  // namespace

UsedBitsAndWords usedBitsAndWords(std::span<const uint64_t> a) {
  for (size_t i = a.size(); i-- > 0;)
    if (a[i] != 0) return {static_cast<int>(64 * i) + log2trunc(a[i]) + 1, static_cast<int>(i) + 1};
  return {0, 0};
}

void copyWords(std::span<uint64_t> dst, size_t dstStart, std::span<const uint64_t> src,
               size_t srcStart, size_t count) {
  for (size_t i = count; i-- > 0;) dst[dstStart + i] = src[srcStart + i];
}

void divRem(std::span<uint64_t> quotient, std::span<uint64_t> remainder,
            std::span<const uint64_t> a, std::span<const uint64_t> b) {
  auto [aBits, aWords] = usedBitsAndWords(a);
  auto [bBits, bWords] = usedBitsAndWords(b);
  if (bBits == 0) divByZero();
  RAVO_ASSERT(remainder.size() >= static_cast<size_t>(bWords), "remainder too short");
  if (aBits < bBits) {
    std::fill(quotient.begin(), quotient.end(), 0);
    copyWords(remainder, 0, a, 0, static_cast<size_t>(aWords));
    std::fill(remainder.begin() + aWords, remainder.end(), 0);
    return;
  }
  size_t n = static_cast<size_t>(aWords - bWords);
  RAVO_ASSERT(quotient.size() > n, "quotient too short");
  size_t m = static_cast<size_t>(bWords);
  std::span<uint64_t> r = remainder.first(m);
  std::span<const uint64_t> d = b.first(m);
  copyWords(r, 0, a, n + 1, m - 1);
  r[m - 1] = 0;
  for (size_t i = n + 1; i-- > 0;)
    quotient[i] = m == 1 ? shlAddMod(r[0], a[i], d[0], bBits) : shlAddModMulti(r, a[i], d, bBits);
  std::fill(quotient.begin() + static_cast<std::ptrdiff_t>(n + 1), quotient.end(), 0);
  std::fill(remainder.begin() + static_cast<std::ptrdiff_t>(m), remainder.end(), 0);
}

UInt256 operator+(const UInt256& a, const UInt256& b) {
  UInt256 r;
  uint64_t carry = 0;
  for (size_t i = 0; i < 4; ++i) {
    uint64_t s = a.words[i] + b.words[i];
    uint64_t c1 = s < a.words[i];
    r.words[i] = s + carry;
    carry = c1 | (r.words[i] < s);
  }
  return r;
}

namespace {
// a - b and whether it borrowed out of the top word.
UInt256 subtract(const UInt256& a, const UInt256& b, bool& borrowOut) {
  UInt256 r;
  uint64_t borrow = 0;
  for (size_t i = 0; i < 4; ++i) {
    uint64_t d = a.words[i] - b.words[i];
    uint64_t b1 = a.words[i] < b.words[i];
    r.words[i] = d - borrow;
    borrow = b1 | (d < borrow);
  }
  borrowOut = borrow != 0;
  return r;
}
}  // namespace

UInt256 operator-(const UInt256& a, const UInt256& b) {
  bool borrow;
  return subtract(a, b, borrow);
}

bool operator<=(const UInt256& a, const UInt256& b) {
  bool borrow;
  (void)subtract(b, a, borrow);
  return !borrow;
}

bool isZero(const UInt256& a) {
  return (a.words[0] | a.words[1] | a.words[2] | a.words[3]) == 0;
}

UInt256 operator*(const UInt256& a, const UInt256& b) {
  // Product scanning: column k collects a[i] * b[k - i] in (t, u, v); the products
  // that would only reach words 4 to 7 are never formed.
  UInt256 r;
  uint64_t t = 0, u = 0, v = 0;
  for (size_t k = 0; k < 4; ++k) {
    for (size_t i = 0; i <= k; ++i) {
      u128 p = u128(a.words[i]) * b.words[k - i];
      uint64_t lo = static_cast<uint64_t>(p);
      uint64_t hi = static_cast<uint64_t>(p >> 64);
      v += lo;
      hi += v < lo;  // hi is at most 2^64 - 2, so this cannot wrap
      u += hi;
      t += u < hi;
    }
    r.words[k] = v;
    v = u;
    u = t;
    t = 0;
  }
  return r;
}

UInt256DivMod divmod(const UInt256& a, const UInt256& b) {
  UInt256DivMod out;
  divRem(out.quot.words, out.rem.words, a.words, b.words);
  return out;
}

UInt256 operator^(const UInt256& a, const UInt256& b) {
  UInt256 r;
  for (size_t i = 0; i < 4; ++i) r.words[i] = a.words[i] ^ b.words[i];
  return r;
}

UInt256 operator&(const UInt256& a, const UInt256& b) {
  UInt256 r;
  for (size_t i = 0; i < 4; ++i) r.words[i] = a.words[i] & b.words[i];
  return r;
}

UInt256 operator|(const UInt256& a, const UInt256& b) {
  UInt256 r;
  for (size_t i = 0; i < 4; ++i) r.words[i] = a.words[i] | b.words[i];
  return r;
}

UInt256 shiftRight(const UInt256& a, unsigned count) {
  RAVO_ASSERT(count < 256, "shift count must be below 256");
  UInt256 r;
  size_t wordShift = count / 64;
  unsigned bitShift = count % 64;
  for (size_t i = 0; i + wordShift < 4; ++i) {
    size_t src = i + wordShift;
    uint64_t w = a.words[src] >> bitShift;
    if (bitShift != 0 && src + 1 < 4) w |= a.words[src + 1] << (64 - bitShift);
    r.words[i] = w;
  }
  return r;
}

UInt256 UInt256::fromBytesLE(std::span<const uint8_t> bytes) {
  RAVO_ASSERT(bytes.size() <= 32, "a 256-bit integer has at most 32 bytes");
  UInt256 r;
  for (size_t i = 0; i < bytes.size(); ++i) r.words[i / 8] |= uint64_t(bytes[i]) << (8 * (i % 8));
  return r;
}

UInt256 UInt256::fromBytesBE(std::span<const uint8_t> bytes) {
  RAVO_ASSERT(bytes.size() <= 32, "a 256-bit integer has at most 32 bytes");
  UInt256 r;
  size_t n = bytes.size();
  for (size_t i = 0; i < n; ++i) r.words[i / 8] |= uint64_t(bytes[n - 1 - i]) << (8 * (i % 8));
  return r;
}

std::array<uint8_t, 32> UInt256::toBytesLE() const {
  std::array<uint8_t, 32> out;
  for (size_t i = 0; i < 32; ++i) out[i] = static_cast<uint8_t>(words[i / 8] >> (8 * (i % 8)));
  return out;
}

std::array<uint8_t, 32> UInt256::toBytesBE() const {
  std::array<uint8_t, 32> out = toBytesLE();
  std::reverse(out.begin(), out.end());
  return out;
}

UInt256 shiftLeft(const UInt256& a, unsigned count) {
  RAVO_ASSERT(count < 256, "shift count must be below 256");
  if (count == 0) return a;
  UInt256 r;
  size_t wordShift = count / 64;
  unsigned bitShift = count % 64;
  for (size_t i = 3; i + 1 > wordShift; --i) {
    size_t src = i - wordShift;
    uint64_t w = a.words[src] << bitShift;
    if (bitShift != 0 && src > 0) w |= a.words[src - 1] >> (64 - bitShift);
    r.words[i] = w;
    if (i == 0) break;
  }
  return r;
}

std::string toString(const UInt256& v, int radix) {
  checkRadix(radix);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  UInt256 rest = v;
  const UInt256 base = u256(static_cast<uint64_t>(radix));
  do {
    UInt256DivMod d = divmod(rest, base);
    text += kDigits[d.rem.words[0]];
    rest = d.quot;
  } while (!isZero(rest));
  std::reverse(text.begin(), text.end());
  return text;
}

UInt256 UInt256::parse(std::string_view text, int radix) {
  checkRadix(radix);
  std::string_view digits = text;
  if (radix == 16 && digits.size() > 1 && digits[0] == '0' &&
      (digits[1] == 'x' || digits[1] == 'X'))
    digits.remove_prefix(2);
  UInt256 result;
  for (size_t i = 0; i < digits.size(); ++i) {
    int d = digitValue(digits[i]);
    if (d < 0 || d >= radix)
      throw ValueError("[" + std::string(1, digits[i]) + "] is not a " +
                       (radix == 16 ? "hexadecimal" : "decimal") + " character");
    // Refusing instead of wrapping: a quantity that lost its top digits would be a
    // plausible but wrong number.
    if (!mulAddSmall(result, static_cast<uint64_t>(radix), static_cast<uint64_t>(d)))
      throw ValueError("value does not fit in 256 bits: " + std::string(text));
    while (i + 1 < digits.size() && (digits[i + 1] == ' ' || digits[i + 1] == '_')) ++i;
  }
  return result;
}

}  // namespace ravo
