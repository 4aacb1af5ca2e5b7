/*
 * Codes bytes as base32 and base58 text and back, into areas the caller supplies. The base32 forms
 * check the room, then leave the work to foundation's coder and translate its status. Base58 does
 * its own long arithmetic, because 58 is no power of two and bytes do not map to fixed groups of
 * characters. The two container-returning forms allocate an upper bound, run the area form and cut
 * the result to the length it reports.
 */
#include "libp2p/multibase.h"

#include <algorithm>
#include <vector>

namespace ravo {

namespace {

CoderStatus fromBase32(base32::Status s) {
  switch (s) {
    case base32::Status::Success:
      return CoderStatus::Success;
    case base32::Status::Overrun:
      return CoderStatus::Overrun;
    default:
      return CoderStatus::Incorrect;
  }
}

constexpr char kBtcAlphabet[] = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

// Maps an ASCII character to its digit, or -1 when it is not in the alphabet. There are 128
// entries, so a caller must rule out bytes from 0x80 up before indexing.
constexpr std::array<int8_t, 128> makeBtcDecode() {
  std::array<int8_t, 128> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 58; ++i) t[static_cast<uint8_t>(kBtcAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr auto kBtcDecode = makeBtcDecode();

}  // namespace

template <const base32::Alphabet& A>
CoderStatus Base32Coder<A>::encode(ByteView in, std::span<char> out, size_t& outlen) {
  outlen = 0;
  if (in.empty()) return CoderStatus::Success;
  if (out.size() < encodedLength(in.size())) {
    outlen = encodedLength(in.size());
    return CoderStatus::Overrun;
  }
  base32::Outcome r = base32::encode(A, in, out);
  outlen = r.count;
  return fromBase32(r.status);
}

template <const base32::Alphabet& A>
CoderStatus Base32Coder<A>::decode(std::string_view in, std::span<uint8_t> out, size_t& outlen) {
  outlen = 0;
  if (in.empty()) return CoderStatus::Success;
  if (out.size() < decodedLength(in.size())) {
    outlen = decodedLength(in.size());
    return CoderStatus::Overrun;
  }
  base32::Outcome r = base32::decode(A, in, out);
  outlen = r.count;
  return fromBase32(r.status);
}

template struct Base32Coder<base32::Lower>;
template struct Base32Coder<base32::Upper>;

CoderStatus Base58::encode(ByteView in, std::span<char> out, size_t& outlen) {
  size_t zeros = 0;
  while (zeros < in.size() && in[zeros] == 0) ++zeros;
  // Base-58 digits, most significant first, of the bytes after the zeros.
  std::vector<uint8_t> digits((in.size() - zeros) * 138 / 100 + 1, 0);
  size_t used = 0;  // digits in use, counted from the end
  // Each byte multiplies the number so far by 256 and is added in. Bytes 01 00: the first leaves
  // digit 1, the second gives 256 = 4 * 58 + 24, so digits 4 and 24, printed "5R".
  for (size_t i = zeros; i < in.size(); ++i) {
    uint32_t carry = in[i];
    size_t k = 0;
    // A zero carry alone must not end the pass: digits already in use still need their
    // multiplication, hence `k < used`.
    for (auto it = digits.rbegin(); (carry != 0 || k < used) && it != digits.rend(); ++it, ++k) {
      carry += 256u * *it;
      *it = static_cast<uint8_t>(carry % 58);
      carry /= 58;
    }
    used = k;
  }
  size_t first = digits.size() - used;
  outlen = zeros + used;
  // `outlen` is already exact here, so a caller told `Overrun` can retry with just that much room.
  if (out.size() < outlen) return CoderStatus::Overrun;
  std::fill_n(out.begin(), zeros, '1');
  for (size_t i = first; i < digits.size(); ++i) out[zeros + i - first] = kBtcAlphabet[digits[i]];
  return CoderStatus::Success;
}

CoderStatus Base58::decode(std::string_view in, std::span<uint8_t> out, size_t& outlen) {
  outlen = 0;
  if (in.empty()) return CoderStatus::Success;
  if (out.size() < in.size() + 4) {
    outlen = in.size() + 4;
    return CoderStatus::Overrun;
  }
  size_t zeros = 0;
  while (zeros < in.size() && in[zeros] == '1') ++zeros;
  // The number in 32-bit limbs, most significant first.
  std::vector<uint32_t> limbs((in.size() + 3) / 4, 0);
  for (size_t i = zeros; i < in.size(); ++i) {
    auto c = static_cast<uint8_t>(in[i]);
    if (c >= 0x80 || kBtcDecode[c] < 0) return CoderStatus::Incorrect;
    uint64_t carry = static_cast<uint64_t>(kBtcDecode[c]);
    // "5R" gives 4, then 4 * 58 + 24 = 256. No carry leaves the top limb, since the limbs have at
    // least 8 bits per character and a character needs fewer than 6.
    for (auto it = limbs.rbegin(); it != limbs.rend(); ++it) {
      uint64_t t = static_cast<uint64_t>(*it) * 58 + carry;
      *it = static_cast<uint32_t>(t);
      carry = t >> 32;
    }
  }
  std::fill_n(out.begin(), zeros, uint8_t{0});
  size_t n = zeros;
  bool significant = false;
  // Zero bytes ahead of the number are limb padding and are dropped; real leading zeros came from
  // the '1' characters. "15R" becomes 00 01 00.
  for (uint32_t limb : limbs) {
    for (int shift = 24; shift >= 0; shift -= 8) {
      auto b = static_cast<uint8_t>(limb >> shift);
      if (b != 0) significant = true;
      if (significant) out[n++] = b;
    }
  }
  outlen = n;
  return CoderStatus::Success;
}

std::string Base58::encode(ByteView in) {
  std::string out(in.size() * 138 / 100 + 1, '\0');
  size_t n = 0;
  (void)encode(in, std::span<char>(out), n);
  out.resize(n);
  return out;
}

Bytes Base58::decode(std::string_view in) {
  Bytes out(in.size() + 4);
  size_t n = 0;
  if (decode(in, out, n) != CoderStatus::Success) throw Base58Error("Incorrect base58 string");
  out.resize(n);
  return out;
}

}  // namespace ravo
