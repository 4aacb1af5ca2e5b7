// The reading side of the encrypted key file that holds each keystore entry:
// the "crypto" object of the Web3 secret-storage layout. `decodeKeyFileJson`
// derives a 32-byte key from the password (PBKDF2 over one of twelve HMACs,
// or scrypt), checks the Keccak-256 MAC before anything is decrypted, and
// decrypts the entry with AES-128-CTR.
//
// Derivation blocks the calling thread; nothing is shared between calls, so
// any thread may call. The password, the derived key and the working states
// are wiped after use; the caller wipes the plaintext it gets. No error text
// holds a secret.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/bytes.h"
#include "foundation/json_serialization/json_node.h"
#include "foundation/results.h"

namespace ravo::keystore {

enum class KeyFileError : uint8_t {
  KfRandomFailed,
  KfUuidFailed,
  KfBufferTooSmall,
  KfBadDklen,
  KfBadStructure,
  KfFeatureUnimplemented,
  KfFeatureUnsupported,
  KfMissingMac,
  KfMissingCiphertext,
  KfMissingSalt,
  KfMissingIv,
  KfBadIvSize,
  KfUnsupportedPrf,
  KfUnsupportedKdf,
  KfUnsupportedCipher,
  KfMacMismatch,
  KfBadScryptParams,
  KfOsFailure,
  KfIoFailure,
  KfJsonCodecFailure,
  KfNoSuchFile,
};

// "keyfile error: " and the kind's description.
std::string toString(KeyFileError e);

enum class DerivationKind : uint8_t { DerivePBKDF2, DeriveSCRYPT };
enum class CipherKind : uint8_t { CipherNoSupport, CipherAES128CTR };
enum class HashKind : uint8_t {
  HashNoSupport,
  HashSHA2_224,
  HashSHA2_256,
  HashSHA2_384,
  HashSHA2_512,
  HashKECCAK224,
  HashKECCAK256,
  HashKECCAK384,
  HashKECCAK512,
  HashSHA3_224,
  HashSHA3_256,
  HashSHA3_384,
  HashSHA3_512,
};

// The ceilings on what a file may make a derivation cost: scrypt's working
// memory (128·r·(N + 2) + 128·r·p bytes; beyond it KfBadScryptParams) and the
// PBKDF2 iteration count (beyond it KfFeatureUnsupported). A fuzzer passes
// small ones.
struct KeyFileLimits {
  uint64_t scryptMemory = uint64_t(512) << 20;
  int64_t pbkdf2Iterations = 10'000'000;
};

// The plaintext of the key-file object `keyfile` under `password` (bytes as
// given, the empty password included).
Result<Bytes, KeyFileError> decodeKeyFileJson(const JsonNode& keyfile, std::string_view password,
                                              const KeyFileLimits& limits = {});

// The steps the decoding is built from.
// Hex text to bytes, never failing: an optional "0x"/"x" prefix, room for
// half the text's length, pairs read up to the first non-hex character, and a
// lone last digit as a byte with a zero low half.
Bytes decodeHex(std::string_view text);
CipherKind getCipher(std::string_view name);
// "hmac-" and one of the twelve names, in any letter case.
HashKind getPrfHash(std::string_view name);
// PBKDF2 over HMAC of `prf`: 32 bytes into `out`. A count of 0 is 1,000,000; a
// negative count is one HMAC per block.
Result<void, KeyFileError> deriveKey(std::string_view password, ByteView salt, DerivationKind kind,
                                     HashKind prf, int64_t c, std::span<uint8_t, 32> out,
                                     const KeyFileLimits& limits = {});
// scrypt: 32 bytes into `out`. An n of 0 is 2^18.
Result<void, KeyFileError> deriveKey(std::string_view password, ByteView salt, int64_t n, int64_t r,
                                     int64_t p, std::span<uint8_t, 32> out,
                                     const KeyFileLimits& limits = {});
// Same non-zero length and equal bytes, compared in constant time.
bool compareMac(ByteView a, ByteView b);

}  // namespace ravo::keystore
