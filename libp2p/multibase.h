// Text coders of binary values used by the multiformats: base32 (RFC 4648
// alphabet, no padding; lower case for onion addresses, upper case for the
// hashes of DNS node lists) and base58 with the Bitcoin alphabet (peer ids and
// "p2p" multiaddress components). No multibase prefix character is read or
// written: callers always know which encoding they hold.
//
// The low-level forms work on caller areas and report a `CoderStatus` (with the
// needed length on `Overrun`); the text-to-bytes forms raise `Base32Error` /
// `Base58Error`. Stateless; usable from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "foundation/bytes.h"
#include "foundation/enums.h"
#include "foundation/errors.h"

namespace ravo {

enum class CoderStatus : uint8_t { Success, Incorrect, Overrun };
RAVO_ENUM_NAMES(CoderStatus, Success, Incorrect, Overrun)

// `Base32Error` ("Incorrect base32 string") is foundation's.
RAVO_ERROR_CLASS(Base58Error, CatchableError);

// Base32 over one of foundation's alphabets; each decodes only its own case.
template <const base32::Alphabet& A>
struct Base32Coder {
  static constexpr size_t encodedLength(size_t n) { return base32::encodedLength(n); }
  static constexpr size_t decodedLength(size_t n) { return base32::decodedLength(n); }

  static CoderStatus encode(ByteView in, std::span<char> out, size_t& outlen);
  static CoderStatus decode(std::string_view in, std::span<uint8_t> out, size_t& outlen);
  static std::string encode(ByteView in) { return base32::encode(A, in); }
  static Bytes decode(std::string_view in) { return base32::decode(A, in); }
};

using Base32Lower = Base32Coder<base32::Lower>;
using Base32Upper = Base32Coder<base32::Upper>;

// Base58 with the Bitcoin alphabet.
struct Base58 {
  static CoderStatus encode(ByteView in, std::span<char> out, size_t& outlen);
  // The area must hold text length + 4 bytes, whatever the result's size.
  static CoderStatus decode(std::string_view in, std::span<uint8_t> out, size_t& outlen);
  static std::string encode(ByteView in);
  // `Base58Error` "Incorrect base58 string" on any failure.
  static Bytes decode(std::string_view in);
};

}  // namespace ravo
