/*
 * Compares 256-bit arithmetic, byte forms, text forms and word-array division with GMP, and adds
 * fixed cases for edges that random values seldom reach. The random helpers build operands rich in
 * extreme words, Mpz carries the same words into GMP, and its result is cut back to the width
 * under test before comparing. Seeds are fixed, so a failure repeats on the next run. Misuse that
 * ends the process is checked last.
 */
#include "foundation/uint256.h"

#include <gmp.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <random>
#include <vector>

#include "foundation/errors.h"

namespace ravo {
namespace {

// GMP serves as the oracle: every result here is compared with its arithmetic.
class Mpz {
 public:
  Mpz() { mpz_init(v_); }
  // Delegating to the default constructor initialises v_ before the import. The words are read
  // least significant first, in native byte order, with every bit used.
  explicit Mpz(std::span<const uint64_t> words) : Mpz() {
    mpz_import(v_, words.size(), -1, sizeof(uint64_t), 0, 0, words.data());
  }
  explicit Mpz(const UInt256& x) : Mpz(std::span<const uint64_t>(x.words)) {}
  ~Mpz() { mpz_clear(v_); }
  // A copied mpz_t would share its limb storage, and both destructors would then clear it.
  Mpz(const Mpz&) = delete;
  mpz_ptr get() { return v_; }

  // The low `n` words of the value.
  std::vector<uint64_t> words(size_t n) {
    Mpz low;
    // Floor remainder turns a negative value into its two's complement form, which is what
    // wrapping subtraction gives: -1 becomes all ones. It has to come before the export, which
    // ignores the sign.
    mpz_fdiv_r_2exp(low.get(), v_, 64 * n);
    // The export writes only the words the value needs, and none for zero, so the high words must
    // already be zero.
    std::vector<uint64_t> out(n, 0);
    mpz_export(out.data(), nullptr, -1, sizeof(uint64_t), 0, 0, low.get());
    return out;
  }
  UInt256 low256() {
    UInt256 r;
    auto w = words(4);
    std::copy(w.begin(), w.end(), r.words.begin());
    return r;
  }
  std::string text(int base) {
    char* s = mpz_get_str(nullptr, base, v_);
    std::string out(s);
    // GMP allocated the string with its own allocator, so it has to be released with the matching
    // function, which also wants the size including the final zero byte.
    void (*freeFunc)(void*, size_t);
    mp_get_memory_functions(nullptr, nullptr, &freeFunc);
    freeFunc(s, std::strlen(s) + 1);
    return out;
  }

 private:
  mpz_t v_;
};

// k must stay below 256, the limit of the shift.
UInt256 pow2(unsigned k) {
  return shiftLeft(u256(1), k);
}
// Subtraction wraps, so 0 - 1 is 2^256 - 1, the largest value.
const UInt256 kMax = u256(0) - u256(1);

// Words that reach the edge paths of the arithmetic more often than uniform ones.
uint64_t edgyWord(std::mt19937_64& rng) {
  // Five of the eight outcomes are fixed extremes that provoke carries, borrows and sign-bit
  // mistakes. The remaining three are random.
  switch (rng() % 8) {
    case 0:
      return 0;
    case 1:
      return ~uint64_t(0);
    case 2:
      return 1;
    case 3:
      return uint64_t(1) << 63;
    case 4:
      return ~uint64_t(0) - 1;
    case 5:
      // Gives a random bit length. The remainder keeps the count at 63 or less, since shifting a
      // 64-bit word by 64 is undefined.
      return rng() >> (rng() % 64);
    default:
      return rng();
  }
}

// `n` words of which a random number at the top are zero.
std::vector<uint64_t> randomWords(std::mt19937_64& rng, size_t n) {
  std::vector<uint64_t> w(n, 0);
  // Ranges from 0 to n, so the whole value can be zero; callers that divide must allow for that.
  size_t used = rng() % (n + 1);
  for (size_t i = 0; i < used; ++i) w[i] = edgyWord(rng);
  return w;
}

UInt256 random256(std::mt19937_64& rng) {
  UInt256 r;
  auto w = randomWords(rng, 4);
  std::copy(w.begin(), w.end(), r.words.begin());
  return r;
}

// Returns the message of a ValueError, or an empty string if nothing was thrown. Other exceptions
// pass through and fail the test.
std::string errorOf(auto&& f) {
  try {
    f();
  } catch (const ValueError& e) {
    return e.what();
  }
  return "";
}

TEST(UInt256, EdgeCases) {
  EXPECT_EQ(kMax + u256(1), u256(0));
  EXPECT_EQ(u256(0) - u256(1), kMax);
  EXPECT_EQ(pow2(128) * pow2(128), u256(0));
  EXPECT_EQ(pow2(255) << 1, u256(0));
  EXPECT_EQ(truncate<uint8_t>(u256(0x1ff)), 0xff);
  EXPECT_EQ(truncate<uint64_t>(kMax), ~uint64_t(0));
  EXPECT_TRUE(isZero(u256(0)));
  EXPECT_TRUE(u256(3) <= u256(3));
  // The low word of 2^200 is 0, below the other side's, so a comparison that did not let the high
  // words decide would get this wrong.
  EXPECT_FALSE(pow2(200) <= u256(~uint64_t(0)));

  struct Case {
    const char* what;
    // Each row satisfies a = quot * b + rem with rem below b. In the last row both operands have
    // an all-ones top word, so dividing the top two words of a by the top word of b gives an
    // estimate too large for one word, though the true quotient is 2^64 - 1.
    UInt256 a, b, quot, rem;
  } cases[] = {
      {"smaller dividend", u256(5), u256(7), u256(0), u256(5)},
      {"by 2^64", kMax, pow2(64), pow2(192) - u256(1), pow2(64) - u256(1)},
      {"by one", kMax, u256(1), kMax, u256(0)},
      {"by itself", pow2(130) + u256(9), pow2(130) + u256(9), u256(1), u256(0)},
      {"equal top words", (pow2(128) - u256(2)) * pow2(64) + u256(5), pow2(128) - u256(1),
       pow2(64) - u256(1), pow2(128) - pow2(64) + u256(4)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto d = divmod(c.a, c.b);
    EXPECT_EQ(d.quot, c.quot);
    EXPECT_EQ(d.rem, c.rem);
  }
}

TEST(UInt256, ShortByteFormsFillTheHighEnd) {
  const uint8_t bytes[] = {0x01, 0x02, 0x03};
  // The three bytes are read as the low end of the number and the missing 29 count as zero. Only
  // the byte order differs between the two calls.
  EXPECT_EQ(UInt256::fromBytesLE(bytes), u256(0x030201));
  EXPECT_EQ(UInt256::fromBytesBE(bytes), u256(0x010203));
  EXPECT_EQ(UInt256::fromBytesLE({}), u256(0));
  EXPECT_EQ(kMax >> 255, u256(1));
  // Shifting by 0 is an edge of its own: bits taken from the neighbouring word would have to move
  // by 64, which is undefined for a 64-bit word.
  EXPECT_EQ(pow2(64) >> 0, pow2(64));
}

TEST(UInt256, MidpointStaysInRange) {
  std::mt19937_64 rng(7);
  for (int i = 0; i < 2000; ++i) {
    UInt256 s = random256(rng), e = random256(rng);
    // Ordering the pair first keeps e - s from wrapping. Halving the difference also avoids the
    // sum s + e, which can wrap: for s = e = 2^255 it would be 0.
    if (e < s) std::swap(s, e);
    UInt256 mid = s + (e - s) / u256(2);
    EXPECT_TRUE(s <= mid && mid <= e);
  }
}

TEST(UInt256, RandomOperationsAgreeWithGmp) {
  std::mt19937_64 rng(20240601);
  for (int i = 0; i < 20000; ++i) {
    UInt256 a = random256(rng), b = random256(rng);
    // Covers 0 to 255, the whole permitted range; 256 ends the process.
    unsigned shift = static_cast<unsigned>(rng() % 256);
    Mpz ma(a), mb(b), r;
    SCOPED_TRACE(toString(a, 16) + " " + toString(b, 16));

    mpz_add(r.get(), ma.get(), mb.get());
    ASSERT_EQ(a + b, r.low256());
    mpz_sub(r.get(), ma.get(), mb.get());
    ASSERT_EQ(a - b, r.low256());
    mpz_mul(r.get(), ma.get(), mb.get());
    ASSERT_EQ(a * b, r.low256());
    mpz_xor(r.get(), ma.get(), mb.get());
    ASSERT_EQ(a ^ b, r.low256());
    mpz_and(r.get(), ma.get(), mb.get());
    ASSERT_EQ(a & b, r.low256());
    mpz_ior(r.get(), ma.get(), mb.get());
    ASSERT_EQ(a | b, r.low256());
    mpz_mul_2exp(r.get(), ma.get(), shift);
    ASSERT_EQ(a << shift, r.low256());
    mpz_fdiv_q_2exp(r.get(), ma.get(), shift);
    ASSERT_EQ(a >> shift, r.low256());
    {
      // GMP's export, least significant byte first, is the byte form's oracle.
      std::array<uint8_t, 32> le{};
      mpz_export(le.data(), nullptr, -1, 1, 0, 0, ma.get());
      ASSERT_EQ(a.toBytesLE(), le);
      ASSERT_EQ(UInt256::fromBytesLE(le), a);
      std::array<uint8_t, 32> be = le;
      std::reverse(be.begin(), be.end());
      ASSERT_EQ(a.toBytesBE(), be);
      ASSERT_EQ(UInt256::fromBytesBE(be), a);
    }
    ASSERT_EQ(a <= b, mpz_cmp(ma.get(), mb.get()) <= 0);
    ASSERT_EQ(a == b, mpz_cmp(ma.get(), mb.get()) == 0);
    // mpz_sizeinbase reports 1 for zero, whereas the bit count here is 0, so zero needs its own
    // expected value.
    ASSERT_EQ(usedBitsAndWords(a.words).bits,
              isZero(a) ? 0 : static_cast<int>(mpz_sizeinbase(ma.get(), 2)));
    // Both libraries treat a zero divisor as fatal.
    if (!isZero(b)) {
      Mpz q, rem;
      mpz_tdiv_qr(q.get(), rem.get(), ma.get(), mb.get());
      auto d = divmod(a, b);
      ASSERT_EQ(d.quot, q.low256());
      ASSERT_EQ(d.rem, rem.low256());
    }
  }
}

TEST(UInt256, DivRemOfWordArraysAgreesWithGmp) {
  // The word routine serves any width, and wider operands reach the multi-word
  // quotient step with many more words in play.
  std::mt19937_64 rng(99);
  for (int i = 0; i < 20000; ++i) {
    // High words may be zero and b may be longer than a, so the routine has to find the used
    // lengths itself.
    auto a = randomWords(rng, 1 + rng() % 8);
    auto b = randomWords(rng, 1 + rng() % 6);
    // A divisor that came out as zero is replaced by 1, 2 or 3.
    if (usedBitsAndWords(b).bits == 0) b[0] = 1 + rng() % 3;
    // The filler values expose any output word that divRem fails to write. The quotient gets as
    // many words as a, the remainder as many as the longer operand.
    std::vector<uint64_t> q(a.size(), 0xdead), r(std::max(a.size(), b.size()), 0xbeef);
    divRem(q, r, a, b);
    Mpz ma(a), mb(b), mq, mr;
    mpz_tdiv_qr(mq.get(), mr.get(), ma.get(), mb.get());
    ASSERT_EQ(q, mq.words(q.size())) << ma.text(16) << " / " << mb.text(16);
    ASSERT_EQ(r, mr.words(r.size()));
  }
}

TEST(UInt256, TextFormsAgreeWithGmp) {
  EXPECT_EQ(toString(u256(0), 10), "0");
  EXPECT_EQ(toString(u256(0), 16), "0");
  EXPECT_EQ(toString(u256(255), 16), "ff");
  // With no radix given, the output is decimal.
  EXPECT_EQ(toString(pow2(64)), "18446744073709551616");
  EXPECT_EQ(toString(kMax, 16), std::string(64, 'f'));
  std::mt19937_64 rng(5);
  for (int i = 0; i < 5000; ++i) {
    UInt256 a = random256(rng);
    Mpz ma(a);
    std::string dec = ma.text(10), hex = ma.text(16);
    ASSERT_EQ(toString(a, 10), dec);
    ASSERT_EQ(toString(a, 16), hex);
    ASSERT_EQ(UInt256::parse(dec, 10), a);
    ASSERT_EQ(UInt256::parse(hex, 16), a);
    std::string upper = hex;
    for (auto& c : upper) c = static_cast<char>(toupper(c));
    // Parsing must accept upper-case digits and prefix, although toString writes lower case.
    ASSERT_EQ(UInt256::parse("0X" + upper, 16), a);
  }
}

TEST(UInt256, Parse) {
  // Sixty-four f digits make 2^256 - 1. A further leading 0 changes nothing, while a leading 1
  // overflows, so the limit applies to the value and not to the digit count.
  std::string max64(64, 'f');
  struct Case {
    std::string text;
    int radix;
    UInt256 value;
    // Empty when parsing should succeed; otherwise the exact message, and value is not looked at.
    // The rows show that underscores and spaces are skipped once a digit has been read, but
    // rejected at the start. The two long decimals are 2^256 - 1, which fits, and 2^256, which
    // does not.
    std::string error;
  } cases[] = {
      {"", 16, u256(0), ""},
      {"0x", 16, u256(0), ""},
      {"0", 16, u256(0), ""},
      {"0x0000ff", 16, u256(255), ""},
      {"0X1", 16, u256(1), ""},
      {"1_000", 16, u256(0x1000), ""},
      {"1 000", 16, u256(0x1000), ""},
      {"1__ 0", 16, u256(0x10), ""},
      {"ff ", 16, u256(255), ""},
      {"0x" + max64, 16, kMax, ""},
      {"0x0" + max64, 16, kMax, ""},  // 65 digits, but the value fits
      {"1234567890", 10, u256(1234567890), ""},
      {"0x12", 10, u256(0), "[x] is not a decimal character"},
      {"12a", 10, u256(0), "[a] is not a decimal character"},
      {"0xg", 16, u256(0), "[g] is not a hexadecimal character"},
      {" 1", 16, u256(0), "[ ] is not a hexadecimal character"},
      {"_1", 16, u256(0), "[_] is not a hexadecimal character"},
      {"0o17", 16, u256(0), "[o] is not a hexadecimal character"},
      {"0O17", 16, u256(0), "[O] is not a hexadecimal character"},
      {"0x1" + max64, 16, u256(0), "value does not fit in 256 bits: 0x1" + max64},
      {"115792089237316195423570985008687907853269984665640564039457584007913129639935", 10, kMax,
       ""},
      {"115792089237316195423570985008687907853269984665640564039457584007913129639936", 10,
       u256(0),
       "value does not fit in 256 bits: "
       "115792089237316195423570985008687907853269984665640564039457584007913129639936"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    if (c.error.empty()) {
      EXPECT_EQ(UInt256::parse(c.text, c.radix), c.value);
    } else {
      EXPECT_EQ(errorOf([&] { (void)UInt256::parse(c.text, c.radix); }), c.error);
    }
  }
}

TEST(UInt256, CopyWordsMovesUpInPlace) {
  std::vector<uint64_t> w = {1, 2, 3, 4};
  copyWords(w, 1, w, 0, 3);
  // Source and destination overlap. Copying from the low end would overwrite words before they
  // were read and give 1, 1, 1, 1.
  EXPECT_EQ(w, (std::vector<uint64_t>{1, 1, 2, 3}));
  EXPECT_EQ(usedBitsAndWords(std::vector<uint64_t>{0, 0}).words, 0);
  // The highest set bit is bit 0 of word 2, so the count is 2 * 64 + 1 = 129. The zero word above
  // it is not counted as used.
  EXPECT_EQ(usedBitsAndWords(std::vector<uint64_t>{5, 0, 1, 0}).bits, 129);
  EXPECT_EQ(usedBitsAndWords(std::vector<uint64_t>{5, 0, 1, 0}).words, 3);
}

TEST(UInt256DeathTest, Defects) {
  EXPECT_DEATH((void)divmod(u256(1), u256(0)), "You attempted to divide by zero");
  EXPECT_DEATH((void)(u256(1) << 256), "shift count must be below 256");
  EXPECT_DEATH((void)(u256(1) >> 256), "shift count must be below 256");
  // One byte more than the value can hold is refused, even though all 33 are zero.
  EXPECT_DEATH((void)UInt256::fromBytesLE(std::vector<uint8_t>(33)), "at most 32 bytes");
}

}  // namespace
}  // namespace ravo
