// RSA keys with PKCS #1 v1.5 signatures over SHA-256, the `RSA` scheme of the
// key model. Other peers' RSA keys arrive as DER SubjectPublicKeyInfo inside
// their public key encodings; the node generates RSA keys only when asked for the
// scheme. BearSSL does the arithmetic, generation and padding.
//
// Keys and signatures are handles to immutable data: copying one shares it, and a
// default-made handle is the missing key. They may be read from any thread.
#pragma once

#include <bearssl.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "foundation/bytes.h"
#include "foundation/enums.h"
#include "foundation/results.h"
#include "libp2p/crypto/minasn1.h"
#include "libp2p/crypto/rng.h"

namespace ravo {

inline constexpr unsigned RsaDefaultKeySize = 3072;
inline constexpr unsigned RsaMinKeySize = 2048;
// The modulus of a decoded key covers at least this many bytes.
inline constexpr size_t RsaMinModulusBytes = 256;

enum class RsaError : uint8_t { GenerationFailed, BadKey, BadSignature, KeyTooSmall };
RAVO_ENUM_NAMES(RsaError, GenerationFailed, BadKey, BadSignature, KeyTooSmall)

// A big-endian number inside a key's buffer, without leading zero bytes.
struct RsaNumber {
  size_t offset = 0;
  size_t len = 0;
};

class RsaPublicKey {
 public:
  struct Data {
    // A decoded key keeps its whole DER input here; a derived one holds n then e.
    Bytes buffer;
    RsaNumber n, e;
  };

  RsaPublicKey() = default;
  explicit RsaPublicKey(std::shared_ptr<const Data> d) : data_(std::move(d)) {}
  explicit operator bool() const { return data_ && !data_->buffer.empty(); }
  const Data* data() const { return data_.get(); }
  ByteView n() const;
  ByteView e() const;
  // BearSSL's view of the key; its pointers live as long as this handle.
  br_rsa_public_key bearKey() const;

 private:
  std::shared_ptr<const Data> data_;
};

// Has no text form, so it cannot reach a log.
class RsaPrivateKey {
 public:
  struct Data {
    Bytes buffer;
    uint32_t nBitlen = 0;
    RsaNumber p, q, dp, dq, iq, n, e, d;
  };

  RsaPrivateKey() = default;
  explicit RsaPrivateKey(std::shared_ptr<const Data> d) : data_(std::move(d)) {}
  explicit operator bool() const { return data_ && !data_->buffer.empty(); }
  const Data* data() const { return data_.get(); }
  br_rsa_private_key bearKey() const;

  // A new key of `bits` bits (2048 to 4096) with public exponent `exponent`.
  static Result<RsaPrivateKey, RsaError> random(HmacDrbgContext& rng, unsigned bits,
                                                uint32_t exponent = 65537);

 private:
  std::shared_ptr<const Data> data_;
};

class RsaSignature {
 public:
  RsaSignature() = default;
  explicit RsaSignature(Bytes b) : data_(std::make_shared<const Bytes>(std::move(b))) {}
  explicit operator bool() const { return data_ != nullptr; }
  ByteView bytes() const { return data_ ? ByteView(*data_) : ByteView(); }

 private:
  std::shared_ptr<const Bytes> data_;
};

// n followed by e, copied.
RsaPublicKey getPublicKey(const RsaPrivateKey& key);

// DER encodings (PKCS #1 RSAPrivateKey; X.509 SubjectPublicKeyInfo): the length,
// with the bytes copied into `dst` only when it is long enough.
Result<size_t, RsaError> toBytes(const RsaPrivateKey& key, std::span<uint8_t> dst);
Result<size_t, RsaError> toBytes(const RsaPublicKey& key, std::span<uint8_t> dst);
Result<size_t, RsaError> toBytes(const RsaSignature& sig, std::span<uint8_t> dst);
Result<Bytes, RsaError> getBytes(const RsaPrivateKey& key);
Result<Bytes, RsaError> getBytes(const RsaPublicKey& key);
Result<Bytes, RsaError> getBytes(const RsaSignature& sig);

// Decodes a SubjectPublicKeyInfo of rsaEncryption; trailing bytes are ignored.
Result<void, Asn1Error> init(RsaPublicKey& key, ByteView der);
// Any non-empty bytes; they are checked only by verification.
Result<void, Asn1Error> init(RsaSignature& sig, ByteView data);

Result<RsaSignature, RsaError> sign(const RsaPrivateKey& key, ByteView message);
bool verify(const RsaSignature& sig, ByteView message, const RsaPublicKey& key);

// Two missing keys are equal; otherwise n and e must be equal.
bool operator==(const RsaPublicKey& a, const RsaPublicKey& b);
std::string toString(const RsaPublicKey& key);

}  // namespace ravo
