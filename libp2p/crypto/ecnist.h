// ECDSA keys on the NIST curves P-256, P-384 and P-521, the `ECDSA` scheme of
// the key model. Other peers' keys arrive as DER SubjectPublicKeyInfo inside
// their public key encodings; the node makes such keys only when asked for the
// scheme, always on P-256. Every curve signs SHA-256 of the message. BearSSL does
// the arithmetic, generation and signatures.
//
// Keys and signatures are handles to immutable data: copying one shares it, and a
// default-made handle is the missing key. They may be read from any thread.
#pragma once

#include <bearssl.h>

#include <array>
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

// BearSSL's curve numbers.
enum class EcCurve : int { Secp256r1 = 23, Secp384r1 = 24, Secp521r1 = 25 };
RAVO_ENUM_NAMES(EcCurve, Secp256r1, Secp384r1, Secp521r1)

inline constexpr int EcSupportedCurvesCint[] = {23, 24, 25};
inline constexpr size_t EcPrivateKeyAreaSize = BR_EC_KBUF_PRIV_MAX_SIZE;  // 72
inline constexpr size_t EcPublicKeyAreaSize = BR_EC_KBUF_PUB_MAX_SIZE;    // 145
inline constexpr size_t EcSignatureMaxSize = 256;

enum class EcError : uint8_t { GenerationFailed, BadKey, BadSignature };
RAVO_ENUM_NAMES(EcError, GenerationFailed, BadKey, BadSignature)

// Has no text form, so it cannot reach a log.
class EcPrivateKey {
 public:
  struct Data {
    std::array<uint8_t, EcPrivateKeyAreaSize> buffer{};
    int curve = 0;
    size_t offset = 0, len = 0;  // the big-endian scalar in `buffer`
  };

  EcPrivateKey() = default;
  explicit EcPrivateKey(std::shared_ptr<const Data> d) : data_(std::move(d)) {}
  explicit operator bool() const { return data_ != nullptr; }
  const Data* data() const { return data_.get(); }

  static Result<EcPrivateKey, EcError> random(EcCurve curve, HmacDrbgContext& rng);

 private:
  std::shared_ptr<const Data> data_;
};

class EcPublicKey {
 public:
  struct Data {
    std::array<uint8_t, EcPublicKeyAreaSize> buffer{};
    int curve = 0;
    size_t offset = 0, len = 0;  // the uncompressed point 04 X Y in `buffer`
  };

  EcPublicKey() = default;
  explicit EcPublicKey(std::shared_ptr<const Data> d) : data_(std::move(d)) {}
  explicit operator bool() const { return data_ != nullptr; }
  const Data* data() const { return data_.get(); }
  // The point; empty when it does not lie inside the area.
  ByteView point() const;

 private:
  std::shared_ptr<const Data> data_;
};

class EcSignature {
 public:
  EcSignature() = default;
  explicit EcSignature(Bytes b) : data_(std::make_shared<const Bytes>(std::move(b))) {}
  explicit operator bool() const { return data_ != nullptr; }
  ByteView bytes() const { return data_ ? ByteView(*data_) : ByteView(); }

 private:
  std::shared_ptr<const Bytes> data_;
};

bool isSupported(int curve);

Result<EcPublicKey, EcError> getPublicKey(const EcPrivateKey& key);

// DER encodings (SEC 1 ECPrivateKey with the curve and the public point;
// X.509 SubjectPublicKeyInfo): the length, with the bytes copied into `dst` only
// when it is long enough.
Result<size_t, EcError> toBytes(const EcPrivateKey& key, std::span<uint8_t> dst);
Result<size_t, EcError> toBytes(const EcPublicKey& key, std::span<uint8_t> dst);
Result<size_t, EcError> toBytes(const EcSignature& sig, std::span<uint8_t> dst);
Result<Bytes, EcError> getBytes(const EcPrivateKey& key);
Result<Bytes, EcError> getBytes(const EcPublicKey& key);
Result<Bytes, EcError> getBytes(const EcSignature& sig);

// Decodes a SubjectPublicKeyInfo of id-ecPublicKey on a supported curve whose
// point lies on that curve; trailing bytes are ignored.
Result<void, Asn1Error> init(EcPublicKey& key, ByteView der);
// Any non-empty bytes; the DER form is checked only by verification.
Result<void, Asn1Error> init(EcSignature& sig, ByteView data);

// Whether the bytes are the uncompressed encoding of a point of the curve.
bool checkPublic(ByteView point, int curve);
// The position of the point in the key's area, or -1 when it does not fit there.
int64_t getOffset(const EcPublicKey& key);

// A DER signature over SHA-256 of the message, on every curve.
Result<EcSignature, EcError> sign(const EcPrivateKey& key, ByteView message);
bool verify(const EcSignature& sig, ByteView message, const EcPublicKey& key);
// The check behind `verify`, on a digest computed by the caller.
bool verifyDigest(const EcSignature& sig, ByteView digest, const EcPublicKey& key);

// Two missing keys are equal; otherwise curve, length and point bytes must be.
bool operator==(const EcPublicKey& a, const EcPublicKey& b);
// The point in upper-case hexadecimal, or a text naming what is wrong with the key.
std::string toString(const EcPublicKey& key);

}  // namespace ravo
