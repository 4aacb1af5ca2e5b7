// The scheme-neutral face of the node's public-key cryptography. Peer ids,
// signed envelopes, the local peer information, the Noise handshake, pub/sub
// signing, identify and the peer storage handle keys and signatures only through
// these types; each operation hands the work to the key's scheme (Ed25519,
// secp256k1, RSA, ECDSA on the NIST curves).
//
// This module owns the public key protobuf encoding (field 1 the scheme, field 2
// the scheme's raw key bytes) that every protocol carries. Private keys have no
// encoding and no text form. Decoders and `verify` never raise: bad input is
// `false`.
//
// Keys and signatures are immutable values (RSA and ECDSA keys shared by
// reference) and may be read from any thread; generation advances the caller's
// random generator.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "foundation/bytes.h"
#include "foundation/enums.h"
#include "foundation/results.h"
#include "libp2p/crypto/ecnist.h"
#include "libp2p/crypto/ed25519/ed25519.h"
#include "libp2p/crypto/rng.h"
#include "libp2p/crypto/rsa.h"
#include "libp2p/crypto/secp.h"
#include "libp2p/protobuf/minprotobuf.h"

namespace ravo {

// The values are the wire values of the key-type field.
enum class PKScheme : uint8_t { RSA = 0, Ed25519 = 1, Secp256k1 = 2, ECDSA = 3 };
RAVO_ENUM_NAMES(PKScheme, RSA, Ed25519, Secp256k1, ECDSA)

enum class CryptoError : uint8_t { KeyError, SigError, HashError, SchemeError };
RAVO_ENUM_NAMES(CryptoError, KeyError, SigError, HashError, SchemeError)

template <class T>
using CryptoResult = Result<T, CryptoError>;

// Exactly one key of one scheme; the alternative's index is its `PKScheme` value.
template <class Rsa, class Ed, class Sk, class Ec>
class SchemeKey {
 public:
  using Key = std::variant<Rsa, Ed, Sk, Ec>;

  SchemeKey() = default;
  SchemeKey(Key k) : key_(std::move(k)) {}

  PKScheme scheme() const { return static_cast<PKScheme>(key_.index()); }
  const Key& key() const { return key_; }
  // The key of the scheme the accessor names; another scheme is a defect.
  const Rsa& rsakey() const { return get<Rsa>(); }
  const Ed& edkey() const { return get<Ed>(); }
  const Sk& skkey() const { return get<Sk>(); }
  const Ec& eckey() const { return get<Ec>(); }

 private:
  template <class T>
  const T& get() const {
    const T* k = std::get_if<T>(&key_);
    RAVO_ASSERT(k != nullptr, "key of another scheme");
    return *k;
  }
  Key key_;
};

class PrivateKey : public SchemeKey<RsaPrivateKey, EdPrivateKey, SkSecretKey, EcPrivateKey> {
 public:
  using SchemeKey::SchemeKey;

  // A new key of the scheme; `bits` matters to RSA only. RSA and ECDSA failures
  // are `KeyError`; ECDSA keys are always on P-256.
  static CryptoResult<PrivateKey> random(PKScheme scheme, HmacDrbgContext& rng,
                                         unsigned bits = RsaDefaultKeySize);
  // A new Ed25519 key.
  static PrivateKey random(HmacDrbgContext& rng);
};

class PublicKey : public SchemeKey<RsaPublicKey, EdPublicKey, SkPublicKey, EcPublicKey> {
 public:
  using SchemeKey::SchemeKey;
};

// A signature in its scheme's byte form; never empty when made by `init` or `sign`.
struct Signature {
  Bytes data;
};

struct KeyPair {
  PrivateKey seckey;
  PublicKey pubkey;
};

CryptoResult<PublicKey> getPublicKey(const PrivateKey& key);
// Whether `getPublicKey` gives a key. A secp256k1 secret is only checked to be
// in the group's range, which is what derivation needs of it: the derivation
// is the dearest step of a node's configuration, and the node derives its
// public key once more when it starts.
bool hasPublicKey(const PrivateKey& key);

// The scheme's own byte form: DER for RSA and ECDSA keys, 32/64 bytes for
// Ed25519, 33/32 bytes for secp256k1.
CryptoResult<Bytes> getRawBytes(const PublicKey& key);
CryptoResult<Bytes> getRawBytes(const PrivateKey& key);

// The public key protobuf encoding.
CryptoResult<Bytes> getBytes(const PublicKey& key);
Bytes getBytes(const Signature& sig);

// Decodes the public key protobuf encoding; false (the key untouched) on any fault.
bool init(PublicKey& key, ByteView data);
// False for empty input; any other bytes are taken as they are.
bool init(Signature& sig, ByteView data);

// Appends the key's encoding as a length-delimited field; an unencodable key
// raises `ResultError<CryptoError>`.
void write(ProtoBuffer& pb, uint64_t field, const PublicKey& key);
void write(ProtoBuffer& pb, uint64_t field, const Signature& sig);
// The last occurrence of the field, decoded; a value that does not decode is
// `IncorrectBlob`.
ProtoResult<bool> getField(const ProtoBuffer& pb, uint64_t field, PublicKey& key);
ProtoResult<bool> getField(const ProtoBuffer& pb, uint64_t field, Signature& sig);

CryptoResult<Signature> sign(const PrivateKey& key, ByteView message);
// False for every failure, a signature that does not parse included.
bool verify(const Signature& sig, ByteView message, const PublicKey& key);

bool operator==(const PublicKey& a, const PublicKey& b);
std::string toString(const PublicKey& key);
// Upper-case hexadecimal.
std::string toString(const Signature& sig);

}  // namespace ravo
