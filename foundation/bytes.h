// Small stateless functions over byte sequences: hexadecimal and base32 text,
// LEB128 integers, text/byte conversions, byte-array order, checked copies and
// bit operations. Results are allocated once at their final size.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/errors.h"

namespace ravo {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

// A view of a text's bytes.
inline ByteView byteView(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// ---- hexadecimal ----

// Two lowercase digits per byte, high nibble first, no prefix.
std::string toHex(ByteView data);
// "0x" followed by the `toHex` digits.
std::string to0xHex(ByteView data);
// The value 0..15 of a hexadecimal digit; `ValueError` otherwise.
uint8_t readHexChar(char c);
// Fills all of `out` from the text (an optional "0x"/"0X" prefix is skipped);
// `ValueError` "hex string too short" / "hex string too long".
void hexToByteArrayStrict(std::string_view text, std::span<uint8_t> out);
// Decodes output positions first..last (inclusive) from the text and returns the
// text position after the last digit read; the range must lie inside `out`.
size_t hexToByteArrayImpl(std::string_view text, std::span<uint8_t> out, int64_t first,
                          int64_t last);
// A new byte sequence; `ValueError` "hex string must have even length".
Bytes hexToSeqByte(std::string_view text);

// ---- base32, without padding ----

RAVO_ERROR_CLASS(Base32Error, CatchableError);

namespace base32 {

struct Alphabet {
  std::array<uint8_t, 128> decode;  // 255 for characters outside the alphabet
  std::array<char, 32> encode;
};
// "abcdefghijklmnopqrstuvwxyz234567" and "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
// each decodes only its own case.
extern const Alphabet Lower;
extern const Alphabet Upper;

enum class Status : uint8_t { Success = 1, Incorrect = 2, Overrun = 3 };
struct Outcome {
  Status status;
  size_t count;
};

constexpr size_t encodedLength(size_t n) {
  return 8 * (n / 5) + (8 * (n % 5) + 4) / 5;
}
constexpr size_t decodedLength(size_t n) {
  return 5 * (n / 8) + (5 * (n % 8)) / 8;
}

// Up to 5 bytes into 5-bit symbols (most significant bit first); returns the count.
int convert5to8(const uint8_t* in, uint8_t* out, int count);
// Up to 8 symbols into bytes; returns the count.
int convert8to5(const uint8_t* in, uint8_t* out, int count);

Outcome encode(const Alphabet& a, ByteView in, std::span<char> out);
Outcome decode(const Alphabet& a, std::string_view in, std::span<uint8_t> out);
std::string encode(const Alphabet& a, ByteView in);
// `Base32Error` "Incorrect base32 string" on any failure.
Bytes decode(const Alphabet& a, std::string_view in);

}  // namespace base32

// ---- LEB128 of 32-bit unsigned integers ----

namespace leb128 {

struct Encoded {
  std::array<uint8_t, 5> data;
  uint8_t len;
  ByteView view() const { return {data.data(), len}; }
};
struct Decoded {
  uint32_t value;
  // Bytes used; 0 for empty or incomplete input, -5 when the value would not fit
  // in 32 bits, -6 when a fifth byte still announces more.
  int8_t len;
};

int len(uint32_t v);
Encoded toBytes(uint32_t v);
Decoded fromBytes(ByteView data);

}  // namespace leb128

// ---- texts, order, copies, bits ----

Bytes toBytes(std::string_view text);
std::string fromBytes(ByteView data);
// Appends the raw bytes to the text.
void add(std::string& text, ByteView data);
// Lexicographic order; a proper prefix is less than the longer array.
bool lessThan(ByteView a, ByteView b);

// Copies `src` into the fixed-size `dst`; unequal lengths are a defect.
void assign(std::span<uint8_t> dst, ByteView src);
inline void assign(Bytes& dst, ByteView src) {
  dst.assign(src.begin(), src.end());
}

// The failure table of a byte pattern: for each matched length, the length of
// the longest proper prefix that is also a suffix. A scanner that falls back
// there on a mismatch never misses an occurrence that started inside a partial
// match ("CR CR LF" for the separator CR LF).
std::vector<size_t> partialMatchTable(ByteView pattern);

// Position of the highest set bit; -1 for zero.
int log2trunc(uint64_t v);
int log2trunc(uint32_t v);
std::array<uint8_t, 8> toBytesLE(uint64_t v);

}  // namespace ravo
