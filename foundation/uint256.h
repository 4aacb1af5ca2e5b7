// `UInt256`: the fixed-width 256-bit unsigned integer of the system (node ids and
// their distances, Ethereum quantities, RLN field values). Arithmetic is modulo 2^256
// and never allocates; only `toString` makes a text. The word-level division works
// on word arrays of any length.
//
// Plain value of 32 bytes: copy it freely, use it from any thread.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace ravo {

struct UInt256 {
  // Least significant word first: words[0] holds bits 0 to 63.
  std::array<uint64_t, 4> words{};

  // The value of a text in radix 10 or 16. Radix 16 skips a "0x"/"0X" prefix; after
  // each digit, spaces and underscores are skipped ("1_000"). `ValueError` for a
  // character that is not a digit of the radix ("[g] is not a hexadecimal
  // character") and for a value that needs more than 256 bits. An empty text is 0.
  static UInt256 parse(std::string_view text, int radix);

  // From up to 32 bytes, least significant first (`fromBytesLE`) or most significant
  // first (`fromBytesBE`); missing high bytes are zero. More than 32 bytes is a defect.
  static UInt256 fromBytesLE(std::span<const uint8_t> bytes);
  static UInt256 fromBytesBE(std::span<const uint8_t> bytes);
  // The 32 bytes of the value in either order.
  std::array<uint8_t, 32> toBytesLE() const;
  std::array<uint8_t, 32> toBytesBE() const;

  friend bool operator==(const UInt256&, const UInt256&) = default;
};

constexpr UInt256 u256(uint64_t v) {
  return UInt256{{v, 0, 0, 0}};
}
constexpr UInt256 stuint(uint64_t v) {
  return u256(v);
}

// The low bits of `v` as an unsigned integer type.
template <std::unsigned_integral T>
constexpr T truncate(const UInt256& v) {
  return static_cast<T>(v.words[0]);
}

UInt256 operator+(const UInt256& a, const UInt256& b);
UInt256 operator-(const UInt256& a, const UInt256& b);
// The low 256 bits of the product.
UInt256 operator*(const UInt256& a, const UInt256& b);
inline UInt256 prod(const UInt256& a, const UInt256& b) {
  return a * b;
}

struct UInt256DivMod {
  UInt256 quot;
  UInt256 rem;
};
// Division by zero is a defect ("You attempted to divide by zero").
UInt256DivMod divmod(const UInt256& a, const UInt256& b);
inline UInt256 operator/(const UInt256& a, const UInt256& b) {
  return divmod(a, b).quot;
}
inline UInt256 operator%(const UInt256& a, const UInt256& b) {
  return divmod(a, b).rem;
}

UInt256 operator^(const UInt256& a, const UInt256& b);
UInt256 operator&(const UInt256& a, const UInt256& b);
UInt256 operator|(const UInt256& a, const UInt256& b);
// Towards the top; bits shifted out are lost. A count of 256 or more is a defect.
UInt256 shiftLeft(const UInt256& a, unsigned count);
inline UInt256 operator<<(const UInt256& a, unsigned count) {
  return shiftLeft(a, count);
}
// Towards the bottom; bits shifted out are lost. A count of 256 or more is a defect.
UInt256 shiftRight(const UInt256& a, unsigned count);
inline UInt256 operator>>(const UInt256& a, unsigned count) {
  return shiftRight(a, count);
}

bool operator<=(const UInt256& a, const UInt256& b);
inline bool operator<(const UInt256& a, const UInt256& b) {
  return !(b <= a);
}
bool isZero(const UInt256& a);

// Lowercase digits, most significant first, no prefix; radix 10 (the text form) or 16.
std::string toString(const UInt256& v, int radix = 10);

// ---- word arrays, least significant word first ----

struct UsedBitsAndWords {
  int bits;   // significant bits
  int words;  // words up to the highest nonzero one
};
// {0, 0} for zero.
UsedBitsAndWords usedBitsAndWords(std::span<const uint64_t> a);
// Copies `count` words, highest index first (so an upward move within one array works).
void copyWords(std::span<uint64_t> dst, size_t dstStart, std::span<const uint64_t> src,
               size_t srcStart, size_t count);
// Fills `quotient` and `remainder` with a div b and a mod b; `quotient` needs room for
// the used words of `a`, `remainder` for the used words of `b`. Neither may overlap
// the operands. Division by zero is a defect.
void divRem(std::span<uint64_t> quotient, std::span<uint64_t> remainder,
            std::span<const uint64_t> a, std::span<const uint64_t> b);

}  // namespace ravo
