// Base64 (RFC 4648) for the byte fields of messages in JSON: the C interface's
// message events and the REST API's relay, filter and store messages. One coder
// serves every alphabet; `Standard` ("+", "/", "=" padding) is the one the node
// uses here.
//
// Decoding is lenient about padding (none, or any number of trailing "=") and
// strict about everything else: white space, characters outside the alphabet,
// an "=" before the end and a lone final character are refused with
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

std::string encode(ByteView data, const Alphabet& alphabet = Standard);
Result<Bytes, std::string> decode(std::string_view text, const Alphabet& alphabet = Standard);

}  // namespace ravo::base64
