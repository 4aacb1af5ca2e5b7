/*
 * Turns bytes into base64 text and back through lookup tables. Each alphabet is built once with a
 * table for either direction, and `encode` and `decode` take the one to use as an argument. The
 * alphabet also decides on padding: `Standard` writes it and strips it when reading, `Url` does
 * neither.
 */
#include "foundation/base64.h"

namespace ravo::base64 {

namespace {

// The array reference admits only literals of 64 characters plus the NUL.
constexpr Alphabet makeAlphabet(const char (&chars)[65], bool padding) {
  Alphabet a{};
  // 255 lies outside the digit values 0 to 63, so it marks characters foreign to the alphabet.
  for (auto& d : a.decode) d = 255;
  for (int i = 0; i < 64; ++i) {
    a.encode[i] = chars[i];
    a.decode[static_cast<uint8_t>(chars[i])] = static_cast<uint8_t>(i);
  }
  a.padding = padding;
  return a;
}

}  // namespace

const Alphabet Standard =
    makeAlphabet("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/", true);
const Alphabet Url =
    makeAlphabet("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", false);

std::string encode(ByteView data, const Alphabet& a) {
  // Sized once and written through a pointer: appending a character at a
  // time made the length check the cost of every payload the events carry.
  const size_t whole = data.size() / 3, rest = data.size() % 3;
  // One byte left over needs 2 characters, two need 3; padding fills up to 4. Five bytes without
  // padding give 4 + 3 = 7.
  const size_t tail = rest == 0 ? 0 : a.padding ? 4 : rest + 1;
  std::string out(whole * 4 + tail, '\0');
  char* p = out.data();
  const uint8_t* in = data.data();
  for (size_t i = 0; i < whole; ++i, in += 3, p += 4) {
    uint32_t v = uint32_t{in[0]} << 16 | uint32_t{in[1]} << 8 | in[2];
    p[0] = a.encode[v >> 18];
    p[1] = a.encode[(v >> 12) & 63];
    p[2] = a.encode[(v >> 6) & 63];
    p[3] = a.encode[v & 63];
  }
  if (rest > 0) {
    // Missing bytes count as zero bits: the single byte 0x66 gives digits 25 and 32, "Zg".
    uint32_t v = uint32_t{in[0]} << 16 | (rest == 2 ? uint32_t{in[1]} << 8 : 0);
    p[0] = a.encode[v >> 18];
    p[1] = a.encode[(v >> 12) & 63];
    if (rest == 2) p[2] = a.encode[(v >> 6) & 63];
    if (a.padding) {
      if (rest == 1) p[2] = '=';
      p[3] = '=';
    }
  }
  return out;
}

Result<Bytes, std::string> decode(std::string_view text, const Alphabet& a) {
  auto incorrect = [] { return err(std::string("Incorrect base64 string")); };
  if (a.padding)
    while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  // A lone last character carries 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return incorrect();
  Bytes out(text.size() / 4 * 3 + (text.size() % 4 == 0 ? 0 : text.size() % 4 - 1));
  uint8_t* p = out.data();
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    uint8_t d = a.decode[static_cast<uint8_t>(c)];
    if (d == 255) return incorrect();
    // At most 12 bits are pending here, so the mask drops only bits already written out.
    acc = (acc << 6 | d) & 0xFFFFFF;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      *p++ = static_cast<uint8_t>(acc >> bits);
    }
  }
  return ok(std::move(out));
}

}  // namespace ravo::base64
