/*
 * Routes key and signature operations to the scheme a key belongs to, and converts public keys and
 * signatures to and from protobuf fields. Operations on an existing key visit its variant with one
 * lambda per scheme, and inside a lambda the argument type picks the scheme's own overload of the
 * same name. The schemes report failure differently (a Result with their own error, a bool, or
 * nothing), and these functions level that to CryptoError or false. A public key is encoded
 * through getRawBytes, getBytes and write, and decoded through getField, getDecoded and init.
 */
#include "libp2p/crypto/crypto.h"

#include "libp2p/crypto/util.h"

namespace ravo {

namespace {

// Merges several lambdas into one callable for std::visit, with the argument type choosing among
// them. None of the lambdas passed to it here is a catch-all, so a new key type in the variant
// stops these visits from compiling until it is handled.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
// Deduces the lambda types from the braces, so that call sites can write Overload{...} without
// naming them.
template <class... F>
Overload(F...) -> Overload<F...>;

// A scheme result with its own error type turned into the key model's.
template <class T, class E>
CryptoResult<T> as(Result<T, E> r, CryptoError e) {
  // The scheme's own error is dropped here; the caller sees e alone.
  if (r.isErr()) return err(e);
  return ok(std::move(r).value());
}

}  // namespace

CryptoResult<PrivateKey> PrivateKey::random(PKScheme scheme, HmacDrbgContext& rng, unsigned bits) {
  // RSA and ECDSA generation can fail and give a Result to unwrap, while the Ed25519 and secp256k1
  // generators give the key itself.
  switch (scheme) {
    case PKScheme::RSA: {
      auto k = RsaPrivateKey::random(rng, bits);
      if (k.isErr()) return err(CryptoError::KeyError);
      return ok(PrivateKey(k.value()));
    }
    case PKScheme::Ed25519:
      return ok(PrivateKey(EdPrivateKey::random(rng)));
    case PKScheme::Secp256k1:
      return ok(PrivateKey(SkSecretKey::random(rng)));
    case PKScheme::ECDSA: {
      auto k = EcPrivateKey::random(EcCurve::Secp256r1, rng);
      if (k.isErr()) return err(CryptoError::KeyError);
      return ok(PrivateKey(k.value()));
    }
  }
  // Reached when the enum holds a number outside its four enumerators, such as 7 cast from an
  // integer, since every named scheme returns above.
  return err(CryptoError::SchemeError);
}

PrivateKey PrivateKey::random(HmacDrbgContext& rng) {
  return PrivateKey(EdPrivateKey::random(rng));
}

CryptoResult<PublicKey> getPublicKey(const PrivateKey& key) {
  return std::visit(Overload{
                        [](const RsaPrivateKey& k) -> CryptoResult<PublicKey> {
                          // An RSA key is a handle that may be missing, so it is tested before
                          // derivation. The ECDSA overload makes this test itself and reports
                          // BadKey.
                          if (!k) return err(CryptoError::KeyError);
                          return ok(PublicKey(getPublicKey(k)));
                        },
                        [](const EdPrivateKey& k) -> CryptoResult<PublicKey> {
                          return ok(PublicKey(getPublicKey(k)));
                        },
                        [](const SkSecretKey& k) -> CryptoResult<PublicKey> {
                          return ok(PublicKey(getPublicKey(k)));
                        },
                        [](const EcPrivateKey& k) -> CryptoResult<PublicKey> {
                          auto pub = getPublicKey(k);
                          if (pub.isErr()) return err(CryptoError::KeyError);
                          return ok(PublicKey(pub.value()));
                        },
                    },
                    key.key());
}

bool hasPublicKey(const PrivateKey& key) {
  if (const auto* sk = std::get_if<SkSecretKey>(&key.key()); sk != nullptr && isValid(*sk))
    return true;
  // Answers for the other schemes by deriving the whole public key and discarding it, so for them
  // the call costs as much as getPublicKey.
  return getPublicKey(key).isOk();
}

CryptoResult<Bytes> getRawBytes(const PublicKey& key) {
  // std::visit needs one return type from all lambdas: as() yields CryptoResult<Bytes> by itself,
  // and the others spell it out.
  return std::visit(
      Overload{
          [](const RsaPublicKey& k) { return as(getBytes(k), CryptoError::KeyError); },
          [](const EdPublicKey& k) -> CryptoResult<Bytes> { return ok(getBytes(k)); },
          [](const SkPublicKey& k) -> CryptoResult<Bytes> { return ok(getBytes(k)); },
          [](const EcPublicKey& k) { return as(getBytes(k), CryptoError::KeyError); },
      },
      key.key());
}

CryptoResult<Bytes> getRawBytes(const PrivateKey& key) {
  return std::visit(
      Overload{
          [](const RsaPrivateKey& k) { return as(getBytes(k), CryptoError::KeyError); },
          [](const EdPrivateKey& k) -> CryptoResult<Bytes> { return ok(getBytes(k)); },
          [](const SkSecretKey& k) -> CryptoResult<Bytes> { return ok(getBytes(k)); },
          [](const EcPrivateKey& k) { return as(getBytes(k), CryptoError::KeyError); },
      },
      key.key());
}

CryptoResult<Bytes> getBytes(const PublicKey& key) {
  auto raw = getRawBytes(key);
  if (raw.isErr()) return raw;
  // For an Ed25519 key, field 1 holds 1 and field 2 holds 32 raw bytes: 08 01, then 12 20 and the
  // key, 36 bytes in all. The scheme number is the variant's index, so reordering the key types
  // would change the encoding.
  ProtoBuffer pb = initProtoBuffer();
  write(pb, 1, static_cast<uint64_t>(key.scheme()));
  write(pb, 2, ByteView(raw.value()));
  return ok(std::move(pb.buffer));
}

Bytes getBytes(const Signature& sig) {
  return sig.data;
}

bool init(PublicKey& key, ByteView data) {
  if (data.empty()) return false;
  ProtoBuffer pb = initProtoBuffer(data);
  uint64_t type = 0;
  Bytes raw;
  auto t = getField(pb, 1, type);
  auto r = getField(pb, 2, raw);
  // getField can succeed and still give false, for a field that is absent; both fields are
  // required here.
  if (t.isErr() || r.isErr() || !t.value() || !r.value()) return false;
  // Only the low byte of the type is looked at, as peers have always sent it.
  auto scheme = static_cast<uint8_t>(type & 0xFF);
  // The range test makes the cast below land on a named scheme. A type of 257 has the low byte 1
  // and reads as Ed25519; a type of 4 is refused.
  if (scheme > 3 || raw.empty()) return false;
  switch (static_cast<PKScheme>(scheme)) {
    case PKScheme::RSA: {
      RsaPublicKey k;
      // Each case decodes into a local key and assigns the output last, which is what leaves the
      // caller's key unchanged on failure.
      if (init(k, raw).isErr()) return false;
      key = PublicKey(k);
      return true;
    }
    case PKScheme::Ed25519: {
      EdPublicKey k;
      if (!init(k, raw)) return false;
      key = PublicKey(k);
      return true;
    }
    case PKScheme::Secp256k1: {
      SkPublicKey k;
      if (init(k, raw).isErr()) return false;
      key = PublicKey(k);
      return true;
    }
    case PKScheme::ECDSA: {
      EcPublicKey k;
      if (init(k, raw).isErr()) return false;
      key = PublicKey(k);
      return true;
    }
  }
  return false;
}

bool init(Signature& sig, ByteView data) {
  if (data.empty()) return false;
  sig.data.assign(data.begin(), data.end());
  return true;
}

void write(ProtoBuffer& pb, uint64_t field, const PublicKey& key) {
  // The encoding is computed before the outer write runs, so a key that raises leaves pb as it
  // was. The view may point into a temporary, which lives until the outer write has returned.
  write(pb, field, ByteView(getBytes(key).tryValue()));
}

void write(ProtoBuffer& pb, uint64_t field, const Signature& sig) {
  write(pb, field, ByteView(sig.data));
}

namespace {
template <class T>
ProtoResult<bool> getDecoded(const ProtoBuffer& pb, uint64_t field, T& out) {
  Bytes bytes;
  auto r = getField(pb, field, bytes);
  // An error or an absent field is passed on as it came, with out untouched.
  if (r.isErr() || !r.value()) return r;
  // Both init overloads refuse empty input, so a field found with no bytes ends as IncorrectBlob
  // too, not as an empty signature.
  if (!init(out, bytes)) return err(ProtoError::IncorrectBlob);
  return ok(true);
}
}  // namespace

ProtoResult<bool> getField(const ProtoBuffer& pb, uint64_t field, PublicKey& key) {
  return getDecoded(pb, field, key);
}

ProtoResult<bool> getField(const ProtoBuffer& pb, uint64_t field, Signature& sig) {
  return getDecoded(pb, field, sig);
}

CryptoResult<Signature> sign(const PrivateKey& key, ByteView message) {
  return std::visit(Overload{
                        [&](const RsaPrivateKey& k) -> CryptoResult<Signature> {
                          auto s = sign(k, message);
                          if (s.isErr()) return err(CryptoError::SigError);
                          // The view looks into s, so the bytes are copied into the Signature
                          // while s is still alive.
                          ByteView b = s.value().bytes();
                          return ok(Signature{Bytes(b.begin(), b.end())});
                        },
                        [&](const EdPrivateKey& k) -> CryptoResult<Signature> {
                          return ok(Signature{getBytes(sign(k, message))});
                        },
                        [&](const SkSecretKey& k) -> CryptoResult<Signature> {
                          return ok(Signature{getBytes(sign(k, message))});
                        },
                        [&](const EcPrivateKey& k) -> CryptoResult<Signature> {
                          auto s = sign(k, message);
                          if (s.isErr()) return err(CryptoError::SigError);
                          ByteView b = s.value().bytes();
                          return ok(Signature{Bytes(b.begin(), b.end())});
                        },
                    },
                    key.key());
}

bool verify(const Signature& sig, ByteView message, const PublicKey& key) {
  return std::visit(Overload{
                        [&](const RsaPublicKey& k) {
                          RsaSignature s;
                          return k && init(s, sig.data).isOk() && verify(s, message, k);
                        },
                        [&](const EdPublicKey& k) {
                          EdSignature s;
                          return init(s, sig.data) && verify(s, message, k);
                        },
                        [&](const SkPublicKey& k) {
                          SkSignature s;
                          return init(s, sig.data).isOk() && verify(s, message, k);
                        },
                        [&](const EcPublicKey& k) {
                          EcSignature s;
                          // The ECDSA verify asserts that both handles are set. Testing k and
                          // requiring a successful init, which sets s, turns a missing key or an
                          // empty signature into false instead of a defect.
                          return k && init(s, sig.data).isOk() && verify(s, message, k);
                        },
                    },
                    key.key());
}

bool operator==(const PublicKey& a, const PublicKey& b) {
  // Must come first: std::get below throws when b holds another scheme's key.
  if (a.scheme() != b.scheme()) return false;
  return std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        // Falls to the scheme's own equality, under which two missing ECDSA keys, for example, are
        // equal.
        return x == std::get<T>(b.key());
      },
      a.key());
}

std::string toString(const PublicKey& key) {
  return std::visit(Overload{
                        [](const RsaPublicKey& k) { return toString(k); },
                        [](const EdPublicKey& k) { return "ed25519 key (" + toString(k) + ")"; },
                        [](const SkPublicKey& k) { return "secp256k1 key (" + toString(k) + ")"; },
                        // Every ECDSA key shows as secp256r1, whatever its curve.
                        [](const EcPublicKey& k) { return "secp256r1 key (" + toString(k) + ")"; },
                    },
                    key.key());
}

std::string toString(const Signature& sig) {
  return toUpperHex(sig.data);
}

}  // namespace ravo
