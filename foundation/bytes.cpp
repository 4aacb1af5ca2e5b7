/*
 * Converts between raw bytes and their hex, base32 and LEB128 forms, and adds helpers for copying,
 * ordering, searching and bit positions. The hex decoders share one path: the prefix is skipped,
 * `decodeHexDigits` works through the digits, and a bad one ends in `readHexChar`, which throws.
 * The base32 coders go block by block through `convert5to8` and `convert8to5`, with allocating
 * forms on top. No mutable state is shared between calls.
 */
#include "foundation/bytes.h"

#include <algorithm>
#include <array>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace ravo {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

size_t hexPrefix(std::string_view s) {
  return (s.size() > 1 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) ? 2 : 0;
}

}  // namespace

std::string toHex(ByteView data) {
  std::string out;
  out.resize(data.size() * 2);
  for (size_t i = 0; i < data.size(); ++i) {
    out[2 * i] = kHexDigits[data[i] >> 4];
    out[2 * i + 1] = kHexDigits[data[i] & 15];
  }
  return out;
}

std::string to0xHex(ByteView data) {
  return "0x" + toHex(data);
}

uint8_t readHexChar(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  throw ValueError(std::string(1, c) + " is not a hexadecimal character");
}

namespace {
// Digit values by byte, 255 for a byte that is not a digit: the decoders look
// each digit up once, and only a bad one goes to `readHexChar` for its error.
constexpr std::array<uint8_t, 256> kHexValues = [] {
  std::array<uint8_t, 256> t{};
  t.fill(255);
  for (int c = '0'; c <= '9'; ++c) t[c] = static_cast<uint8_t>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) t[c] = static_cast<uint8_t>(c - 'a' + 10);
  for (int c = 'A'; c <= 'F'; ++c) t[c] = static_cast<uint8_t>(c - 'A' + 10);
  return t;
}();

inline uint8_t hexByte(char hi, char lo) {
  uint8_t h = kHexValues[static_cast<uint8_t>(hi)];
  uint8_t l = kHexValues[static_cast<uint8_t>(lo)];
  if (h == 255 || l == 255) [[unlikely]] {
    // The first bad digit names the error, as the digits are read in order.
    h = readHexChar(hi);
    l = readHexChar(lo);
  }
  return static_cast<uint8_t>(h * 16 + l);
}

// Decodes `count` bytes from twice as many digits. Blocks of sixteen digits
// are decoded together where SSE2 is there; a block holding a bad digit, and
// the tail, go a byte at a time, so the first bad digit still names the error.
void decodeHexDigits(const char* digits, uint8_t* out, size_t count) {
  size_t i = 0;
#if defined(__SSE2__)
  // SSE2 has no unsigned ordering test for bytes, so x >= lo is written as max(x, lo) == x, and x
  // <= hi as min(x, hi) == x.
  auto within = [](__m128i x, char lo, char hi) {
    return _mm_and_si128(_mm_cmpeq_epi8(_mm_max_epu8(x, _mm_set1_epi8(lo)), x),
                         _mm_cmpeq_epi8(_mm_min_epu8(x, _mm_set1_epi8(hi)), x));
  };
  for (; i + 8 <= count; i += 8) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(digits + 2 * i));
    // Setting bit 0x20 maps 'A'..'F' onto 'a'..'f'. Decimal digits are tested on the unchanged
    // `x`, because the bit would also turn 0x10 into '0'.
    const __m128i lower = _mm_or_si128(x, _mm_set1_epi8(0x20));
    const __m128i decimal = within(x, '0', '9');
    const __m128i letter = within(lower, 'a', 'f');
    if (_mm_movemask_epi8(_mm_or_si128(decimal, letter)) != 0xFFFF) break;
    const __m128i values =
        _mm_or_si128(_mm_and_si128(decimal, _mm_sub_epi8(x, _mm_set1_epi8('0'))),
                     _mm_and_si128(letter, _mm_sub_epi8(lower, _mm_set1_epi8('a' - 10))));
    // Each 16-bit lane holds the high digit in its low byte.
    const __m128i high = _mm_slli_epi16(_mm_and_si128(values, _mm_set1_epi16(0x00FF)), 4);
    // For the digits "4f" the lane of `values` is 0x0F04: the 4 moves up to 0x40, the 15 comes
    // down to 0x0F, and together they give 0x4F.
    const __m128i bytes = _mm_or_si128(high, _mm_srli_epi16(values, 8));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi16(bytes, bytes));
  }
#endif
  for (; i < count; ++i) out[i] = hexByte(digits[2 * i], digits[2 * i + 1]);
}
}  // namespace

size_t hexToByteArrayImpl(std::string_view text, std::span<uint8_t> out, int64_t first,
                          int64_t last) {
  // `first` equal to `last + 1` is the empty range, which lets an empty `out` pass with 0 and -1.
  RAVO_ASSERT(first >= 0 && last <= static_cast<int64_t>(out.size()) - 1 && first <= last + 1,
              "hex range outside the output array");
  const size_t pos = hexPrefix(text);
  // The digits that are there are read first, so that a bad one is still
  // named before a text that is too short.
  const size_t wanted = static_cast<size_t>(last - first + 1);
  const size_t present = std::min(wanted, (text.size() - pos) / 2);
  decodeHexDigits(text.data() + pos, out.data() + first, present);
  if (present < wanted) throw ValueError("hex string too short");
  return pos + 2 * wanted;
}

// A short text is refused before `out` is touched. Excess text shows only when the end position is
// compared, so `out` has been filled by then.
void hexToByteArrayStrict(std::string_view text, std::span<uint8_t> out) {
  size_t start = hexPrefix(text);
  if (text.size() - start < 2 * out.size()) throw ValueError("hex string too short");
  size_t end = hexToByteArrayImpl(text, out, 0, static_cast<int64_t>(out.size()) - 1);
  if (end != text.size()) throw ValueError("hex string too long");
}

Bytes hexToSeqByte(std::string_view text) {
  if (text.size() % 2 != 0) throw ValueError("hex string must have even length");
  size_t start = hexPrefix(text);
  Bytes out((text.size() - start) / 2);
  decodeHexDigits(text.data() + start, out.data(), out.size());
  return out;
}

namespace base32 {

namespace {
constexpr Alphabet makeAlphabet(const char (&chars)[33]) {
  Alphabet a{};
  for (auto& d : a.decode) d = 255;
  for (int i = 0; i < 32; ++i) {
    a.encode[i] = chars[i];
    a.decode[static_cast<uint8_t>(chars[i])] = static_cast<uint8_t>(i);
  }
  return a;
}
}  // namespace

constinit const Alphabet Lower = makeAlphabet("abcdefghijklmnopqrstuvwxyz234567");
constinit const Alphabet Upper = makeAlphabet("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567");

// Missing input bytes count as zero, so the last symbol is filled up with zero bits: the single
// byte 0xFF gives the symbols 31 and 28, and the result is 2.
int convert5to8(const uint8_t* in, uint8_t* out, int count) {
  if (count <= 0) return 0;
  uint8_t b[5] = {};
  std::memcpy(b, in, std::min(count, 5));
  out[0] = b[0] >> 3;
  out[1] = ((b[0] & 0x07) << 2) | (b[1] >> 6);
  if (count == 1) return 2;
  out[2] = (b[1] >> 1) & 0x1f;
  out[3] = ((b[1] & 0x01) << 4) | (b[2] >> 4);
  if (count == 2) return 4;
  out[4] = ((b[2] & 0x0f) << 1) | (b[3] >> 7);
  if (count == 3) return 5;
  out[5] = (b[3] >> 2) & 0x1f;
  out[6] = ((b[3] & 0x03) << 3) | (b[4] >> 5);
  if (count == 4) return 7;
  out[7] = b[4] & 0x1f;
  return 8;
}

// A byte is written only once all eight of its bits are there; bits left over in the last symbol
// are dropped. The casts cut off bits that went into the byte before. Symbols 31 and 28 give 248 |
// 7 = 255.
int convert8to5(const uint8_t* in, uint8_t* out, int count) {
  if (count < 2) return 0;
  uint8_t s[8] = {};
  std::memcpy(s, in, std::min(count, 8));
  out[0] = static_cast<uint8_t>((s[0] << 3) | (s[1] >> 2));
  if (count < 4) return 1;
  out[1] = static_cast<uint8_t>((s[1] << 6) | (s[2] << 1) | (s[3] >> 4));
  if (count < 5) return 2;
  out[2] = static_cast<uint8_t>((s[3] << 4) | (s[4] >> 1));
  if (count < 7) return 3;
  out[3] = static_cast<uint8_t>((s[4] << 7) | (s[5] << 2) | (s[6] >> 3));
  if (count < 8) return 4;
  out[4] = static_cast<uint8_t>((s[6] << 5) | s[7]);
  return 5;
}

Outcome encode(const Alphabet& a, ByteView in, std::span<char> out) {
  if (in.empty()) return {Status::Success, 0};
  if (out.size() < encodedLength(in.size())) return {Status::Overrun, 0};
  size_t o = 0;
  uint8_t sym[8];
  for (size_t i = 0; i < in.size(); i += 5) {
    int n = convert5to8(in.data() + i, sym, static_cast<int>(std::min<size_t>(5, in.size() - i)));
    for (int k = 0; k < n; ++k) out[o++] = a.encode[sym[k]];
  }
  return {Status::Success, o};
}

Outcome decode(const Alphabet& a, std::string_view in, std::span<uint8_t> out) {
  if (in.empty()) return {Status::Success, 0};
  size_t rest = in.size() % 8;
  // One to four trailing bytes encode to 2, 4, 5 or 7 symbols, so a remainder of 1, 3 or 6 cannot
  // come from whole bytes.
  if (rest == 1 || rest == 3 || rest == 6) return {Status::Incorrect, 0};
  if (out.size() < decodedLength(in.size())) return {Status::Overrun, 0};
  size_t o = 0;
  uint8_t sym[8];
  for (size_t i = 0; i < in.size(); i += 8) {
    int n = static_cast<int>(std::min<size_t>(8, in.size() - i));
    for (int k = 0; k < n; ++k) {
      auto c = static_cast<uint8_t>(in[i + k]);
      // The table has 128 entries, so the range test must come before the lookup. Blocks decoded
      // before a bad character stay in `out`, although the count returned is 0.
      if (c >= 128 || a.decode[c] == 255) return {Status::Incorrect, 0};
      sym[k] = a.decode[c];
    }
    o += convert8to5(sym, out.data() + o, n);
  }
  return {Status::Success, o};
}

std::string encode(const Alphabet& a, ByteView in) {
  std::string out(encodedLength(in.size()), '\0');
  (void)encode(a, in, std::span<char>(out));
  return out;
}

Bytes decode(const Alphabet& a, std::string_view in) {
  Bytes out(decodedLength(in.size()));
  Outcome r = decode(a, in, std::span<uint8_t>(out));
  if (r.status != Status::Success) throw Base32Error("Incorrect base32 string");
  out.resize(r.count);
  return out;
}

}  // namespace base32

namespace leb128 {

// One byte per started group of seven bits: 127 has its top bit at position 6 and takes 1 byte,
// 128 has it at 7 and takes 2.
int len(uint32_t v) {
  return v == 0 ? 1 : log2trunc(v) / 7 + 1;
}

// The lowest seven bits come first, and the top bit of a byte is set while more follow: 300
// becomes 0xAC, 0x02. A 32-bit value needs at most five bytes, the size of `data`.
Encoded toBytes(uint32_t v) {
  Encoded e{};
  uint8_t n = 0;
  while (v >= 0x80) {
    e.data[n++] = static_cast<uint8_t>(v | 0x80);
    v >>= 7;
  }
  e.data[n++] = static_cast<uint8_t>(v);
  e.len = n;
  return e;
}

Decoded fromBytes(ByteView data) {
  if (data.empty()) return {0, 0};
  uint32_t value = 0;
  for (size_t i = 0; i < 4; ++i) {
    uint8_t b = data[i];
    value |= static_cast<uint32_t>(b & 0x7f) << (7 * i);
    if ((b & 0x80) == 0) return {value, static_cast<int8_t>(i + 1)};
    // Guards the next read, that of `data[4]` after the loop included.
    if (i + 1 >= data.size()) return {0, 0};
  }
  uint8_t b = data[4];
  // Four bytes have supplied 28 bits, so the fifth may add only four; bits 4 to 6 of it would lie
  // beyond 32.
  if (b & 0x70) return {0, -5};
  // With exactly five bytes at hand the input counts as incomplete; once a sixth is there, it is
  // too long.
  if (b & 0x80) return {0, static_cast<int8_t>(data.size() == 5 ? 0 : -6)};
  return {value | (static_cast<uint32_t>(b & 0x0f) << 28), 5};
}

}  // namespace leb128

Bytes toBytes(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

std::string fromBytes(ByteView data) {
  return std::string(data.begin(), data.end());
}

void add(std::string& text, ByteView data) {
  text.append(data.begin(), data.end());
}

bool lessThan(ByteView a, ByteView b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
}

void assign(std::span<uint8_t> dst, ByteView src) {
  if (dst.size() != src.size())
    raiseAssert("Target and source lengths don't match: " + std::to_string(dst.size()) + " vs " +
                std::to_string(src.size()));
  // `memmove` allows the two ranges to overlap, and the test keeps the possibly null pointers of
  // empty spans away from it.
  if (!src.empty()) std::memmove(dst.data(), src.data(), src.size());
}

// `k` is the length of the prefix matched so far; a mismatch sends it back through ever shorter
// candidates. CR CR LF gives 0, 1, 0: the second CR extends the match to 1, and LF drops it to 0.
std::vector<size_t> partialMatchTable(ByteView pattern) {
  std::vector<size_t> f(pattern.size(), 0);
  for (size_t i = 1, k = 0; i < pattern.size(); ++i) {
    while (k > 0 && pattern[i] != pattern[k]) k = f[k - 1];
    if (pattern[i] == pattern[k]) ++k;
    f[i] = k;
  }
  return f;
}

int log2trunc(uint64_t v) {
  return v == 0 ? -1 : 63 - __builtin_clzll(v);
}
int log2trunc(uint32_t v) {
  return v == 0 ? -1 : 31 - __builtin_clz(v);
}

std::array<uint8_t, 8> toBytesLE(uint64_t v) {
  std::array<uint8_t, 8> out;
  // Shifting instead of copying memory gives the same order on any host: 258 becomes 2, 1 and six
  // zeros.
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
  return out;
}

}  // namespace ravo
