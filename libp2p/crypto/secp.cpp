/*
 * Wraps libsecp256k1 in value types for secret keys, public keys and signatures. Raw bytes or
 * hexadecimal text come in through the `fromRaw`, `fromHex` and `init` functions, which answer bad
 * input with an error text. Once a value has been accepted, a later refusal by the library to
 * serialise, derive or sign is asserted on as a program defect. Signing and verification hand the
 * library a 32-byte SHA-256 digest, not the message itself.
 */
#include "libp2p/crypto/secp.h"

#include <bearssl.h>

#include <algorithm>
#include <cstring>

#include "foundation/errors.h"
#include "libp2p/crypto/util.h"

namespace ravo {

namespace {

const secp256k1_context* staticContext() {
  return secp256k1_context_static;
}

// The library calls these for arguments it declares illegal or on an internal
// failure; the checks of this module keep both away, so either one means the
// program is wrong. They stop it with the library's message instead of letting
// it run on.
void illegalCallback(const char* message, void*) {
  raiseDefect("Secp256k1Defect",
              std::string("illegal argument: ") + message + "\n" + stackTraceText());
}
void errorCallback(const char* message, void*) {
  raiseDefect("Secp256k1Defect",
              std::string("internal error: ") + message + "\n" + stackTraceText());
}

}  // namespace

// `Holder` is built when a thread first gets here and destroyed when that thread ends, so the
// pointer must not be kept beyond the thread's life.
const secp256k1_context* secp::threadContext() {
  struct Holder {
    secp256k1_context* ctx;
    Holder() : ctx(secp256k1_context_create(SECP256K1_CONTEXT_SIGN | SECP256K1_CONTEXT_VERIFY)) {
      RAVO_ASSERT(ctx != nullptr, "secp256k1 context creation failed");
      secp256k1_context_set_illegal_callback(ctx, illegalCallback, nullptr);
      secp256k1_context_set_error_callback(ctx, errorCallback, nullptr);
    }
    ~Holder() { secp256k1_context_destroy(ctx); }
  };
  thread_local Holder holder;
  return holder.ctx;
}

namespace {

const secp256k1_context* secpContext() {
  return secp::threadContext();
}

std::array<uint8_t, SkRawPublicKeySize> uncompressed(const SkPublicKey& key) {
  std::array<uint8_t, SkRawPublicKeySize> out;
  // Holds the capacity on entry and the count written on return; the assertion below wants all 65
  // bytes used.
  size_t len = out.size();
  int ok = secp256k1_ec_pubkey_serialize(staticContext(), out.data(), &len, &key.data,
                                         SECP256K1_EC_UNCOMPRESSED);
  RAVO_ASSERT(ok == 1 && len == out.size(), "secp256k1 public key serialisation failed");
  return out;
}

}  // namespace

// `hexToSeqByte` reports bad text by throwing; catching it here lets callers deal only with a
// Result.
Result<Bytes, std::string> secp::fromHex(std::string_view text) {
  try {
    return ok(hexToSeqByte(text));
  } catch (const CatchableError&) {
    return err(std::string("secp: cannot parse hex string"));
  }
}

Result<SkSecretKey, std::string> SkSecretKey::fromRaw(ByteView data) {
  // The size comes first because the library call reads 32 bytes and is told no length.
  if (data.size() < SkRawSecretKeySize)
    return err(std::string("secp: raw private key should be 32 bytes"));
  if (secp256k1_ec_seckey_verify(staticContext(), data.data()) != 1)
    return err(std::string("secp: invalid private key"));
  SkSecretKey key;
  std::copy_n(data.begin(), SkRawSecretKeySize, key.data.begin());
  return ok(key);
}

Result<SkSecretKey, std::string> SkSecretKey::fromHex(std::string_view text) {
  auto bytes = secp::fromHex(text);
  if (bytes.isErr()) return err(bytes.error());
  auto key = fromRaw(bytes.value());
  // Wiped on success and failure alike: `key` already holds its own copy or an error, and the
  // decoded secret would otherwise stay behind in freed memory.
  burnMem(bytes.value().data(), bytes.value().size());
  return key;
}

SkSecretKey SkSecretKey::random(HmacDrbgContext& rng) {
  return random([&rng](std::span<uint8_t> buf) { rng.generate(buf); });
}

SkSecretKey SkSecretKey::random(const SkRngFill& fill) {
  std::array<uint8_t, SkRawSecretKeySize> candidate;
  // The group order is close to 2^256, so random bytes nearly always pass on the first draw. The
  // limit stops a source that keeps giving the same unusable bytes.
  for (int attempt = 0; attempt < 1000001; ++attempt) {
    fill(candidate);
    if (secp256k1_ec_seckey_verify(staticContext(), candidate.data()) == 1) {
      SkSecretKey key;
      key.data = candidate;
      burnMem(candidate.data(), candidate.size());
      return key;
    }
  }
  raiseDefect("Defect", "RNG not giving random enough bytes, can't create valid key");
}

Result<SkPublicKey, std::string> SkPublicKey::fromRaw(ByteView data) {
  // With at least 33 bytes present, `data[0]` can be read and a compressed key has its full
  // length.
  if (data.size() <= SkRawSecretKeySize)
    return err(std::string("secp: public key must be 33 or 65 bytes"));
  size_t len;
  switch (data[0]) {
    case 0x02:
    case 0x03:
      len = SkRawCompressedPublicKeySize;
      break;
    case 0x04:
    case 0x06:
    case 0x07:
      // Longer input is cut, shorter input keeps its size: 80 bytes give 65, while 40 stay 40, a
      // length the parser refuses for these forms.
      len = std::min(data.size(), SkRawPublicKeySize);
      break;
    default:
      return err(std::string("secp: public key format not recognised"));
  }
  SkPublicKey key;
  if (secp256k1_ec_pubkey_parse(staticContext(), &key.data, data.data(), len) != 1)
    return err(std::string("secp: cannot parse public key"));
  return ok(key);
}

Result<SkPublicKey, std::string> SkPublicKey::fromHex(std::string_view text) {
  auto bytes = secp::fromHex(text);
  if (bytes.isErr()) return err(bytes.error());
  return fromRaw(bytes.value());
}

// The caller's key is assigned only after a successful parse, so a failure leaves it unchanged.
Result<void, std::string> init(SkPublicKey& key, ByteView data) {
  auto parsed = SkPublicKey::fromRaw(data);
  if (parsed.isErr()) return err(parsed.error());
  key = parsed.value();
  return ok();
}

Result<void, std::string> init(SkSignature& sig, ByteView data) {
  // An empty view may carry a null pointer, which the library treats as an illegal argument and
  // not as a parse failure.
  if (data.empty()) return err(std::string("secp: DER signature too short"));
  SkSignature parsed;
  if (secp256k1_ecdsa_signature_parse_der(staticContext(), &parsed.data, data.data(),
                                          data.size()) != 1)
    return err(std::string("secp: cannot parse DER signature"));
  sig = parsed;
  return ok();
}

Bytes getBytes(const SkSecretKey& key) {
  return Bytes(key.data.begin(), key.data.end());
}

Bytes getBytes(const SkPublicKey& key) {
  Bytes out(SkRawCompressedPublicKeySize);
  size_t len = out.size();
  int ok = secp256k1_ec_pubkey_serialize(staticContext(), out.data(), &len, &key.data,
                                         SECP256K1_EC_COMPRESSED);
  RAVO_ASSERT(ok == 1 && len == out.size(), "secp256k1 public key serialisation failed");
  return out;
}

size_t toBytes(const SkSignature& sig, std::span<uint8_t> dst) {
  // The DER length is known only after encoding, and `dst` may be empty or short. For a 70-byte
  // encoding and a 64-byte `dst`, 70 is returned and `dst` stays untouched.
  uint8_t scratch[SkDerSignatureMaxSize];
  size_t len = sizeof scratch;
  int ok = secp256k1_ecdsa_signature_serialize_der(staticContext(), scratch, &len, &sig.data);
  RAVO_ASSERT(ok == 1, "secp256k1 signature serialisation failed");
  return copyIfFits(ByteView(scratch, len), dst);
}

Bytes getBytes(const SkSignature& sig) {
  Bytes out(SkDerSignatureMaxSize);
  // `out` starts at the maximum size, so the copy fits; the resize then trims it to the real
  // length.
  out.resize(toBytes(sig, out));
  return out;
}

SkPublicKey getPublicKey(const SkSecretKey& key) {
  SkPublicKey pub;
  int ok = secp256k1_ec_pubkey_create(secpContext(), &pub.data, key.data.data());
  RAVO_ASSERT(ok == 1, "secp256k1 public key derivation failed");
  return pub;
}

bool isValid(const SkSecretKey& key) {
  return secp256k1_ec_seckey_verify(staticContext(), key.data.data()) == 1;
}

SkSignature sign(const SkSecretKey& key, ByteView message) {
  auto digest = sha256(message);
  SkSignature sig;
  // The null arguments select the library's default nonce function with no extra data, so the same
  // key and message give the same signature. Its S is in the lower half, as `verify` requires.
  int ok = secp256k1_ecdsa_sign(secpContext(), &sig.data, digest.data(), key.data.data(), nullptr,
                                nullptr);
  RAVO_ASSERT(ok == 1, "secp256k1 signing failed");
  return sig;
}

bool verify(const SkSignature& sig, ByteView message, const SkPublicKey& key) {
  auto digest = sha256(message);
  return secp256k1_ecdsa_verify(secpContext(), &sig.data, digest.data(), &key.data) == 1;
}

bool operator==(const SkPublicKey& a, const SkPublicKey& b) {
  // The parsed struct's layout is the library's own business, so equality is decided on the
  // serialised bytes.
  return uncompressed(a) == uncompressed(b);
}

std::string toString(const SkPublicKey& key) {
  return toHex(uncompressed(key));
}

}  // namespace ravo
