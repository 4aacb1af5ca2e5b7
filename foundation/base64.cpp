#include "foundation/base64.h"

namespace ravo::base64 {

namespace {

constexpr Alphabet makeAlphabet(const char (&chars)[65], bool padding) {
  Alphabet a{};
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
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = uint32_t{data[i]} << 16 | uint32_t{data[i + 1]} << 8 | data[i + 2];
    for (int s = 18; s >= 0; s -= 6) out += a.encode[(v >> s) & 63];
  }
  size_t rest = data.size() - i;
  if (rest > 0) {
    uint32_t v = uint32_t{data[i]} << 16 | (rest == 2 ? uint32_t{data[i + 1]} << 8 : 0);
    out += a.encode[(v >> 18) & 63];
    out += a.encode[(v >> 12) & 63];
    if (rest == 2) out += a.encode[(v >> 6) & 63];
    if (a.padding) out.append(3 - rest, '=');
  }
  return out;
}

Result<Bytes, std::string> decode(std::string_view text, const Alphabet& a) {
  auto incorrect = [] { return err(std::string("Incorrect base64 string")); };
  if (a.padding)
    while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  if (text.size() % 4 == 1) return incorrect();
  Bytes out;
  out.reserve(text.size() / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    uint8_t d = a.decode[static_cast<uint8_t>(c)];
    if (d == 255) return incorrect();
    acc = (acc << 6 | d) & 0xFFFFFF;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
    }
  }
  return ok(std::move(out));
}

}  // namespace ravo::base64
