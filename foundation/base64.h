// Base64 (RFC 4648) in its two alphabets, one coder for both: `Standard` ("+",
// "/", "=" padding) for the byte fields of messages in JSON, and `Url` ("-",
// "_", no padding) for node records in their "enr:" text form and the
// signatures of DNS node-list roots.
//
// Decoding is strict about everything but the padding of an alphabet that has
// one (none, or any number of trailing "=", is accepted there): white space,
// characters outside the alphabet ("=" included when the alphabet has no
// padding), an "=" before the end and a lone final character are refused with
// "Incorrect base64 string". The unused low bits of the last character are not
// examined.
//
// Constant tables and pure functions; usable from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/bytes.h"
#include "foundation/results.h"

namespace ravo::base64 {

struct Alphabet {
  std::array<char, 64> encode;
  std::array<uint8_t, 256> decode;  // 255 outside the alphabet
  bool padding;                     // "=" written by encode, trailing "=" skipped by decode
};

extern const Alphabet Standard;
extern const Alphabet Url;

std::string encode(ByteView data, const Alphabet& alphabet = Standard);
Result<Bytes, std::string> decode(std::string_view text, const Alphabet& alphabet = Standard);

}  // namespace ravo::base64
