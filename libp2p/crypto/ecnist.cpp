/*
 * Makes, encodes, decodes and compares ECDSA keys on the NIST curves, and signs and verifies with
 * them through BearSSL. A key keeps its bytes in a fixed area with an offset and a length, while
 * BearSSL works with raw pointers, so pointers become offsets after a key is made and pointers
 * again before a call. Key data is filled while one function alone holds it, then handed to a
 * handle that shares it as const. Functions that compute with an existing key check its curve
 * number first, and a decoded point must pass checkPublic before it becomes a key.
 */
#include "libp2p/crypto/ecnist.h"

#include <algorithm>
#include <cstring>

#include "foundation/errors.h"
#include "libp2p/crypto/util.h"

namespace ravo {

namespace {

const br_ec_impl* impl() {
  return br_ec_get_default();
}

// Must cover the same numbers as EcSupportedCurvesCint. A curve listed there without a case here
// would be encoded with an empty identifier.
ByteView curveOid(int curve) {
  switch (curve) {
    case 23:
      return Asn1OidSecp256r1;
    case 24:
      return Asn1OidSecp384r1;
    case 25:
      return Asn1OidSecp521r1;
    default:
      return {};
  }
}

ByteView scalar(const EcPrivateKey::Data& k) {
  // The area is 72 bytes, so an offset of 40 with a length of 33 ends at 73 and gives an empty
  // view.
  if (k.offset + k.len > k.buffer.size()) return {};
  return ByteView(k.buffer).subspan(k.offset, k.len);
}

br_ec_private_key bearKey(const EcPrivateKey::Data& k) {
  // The result borrows the scalar, so k must outlive it. BearSSL's struct has a non-const pointer,
  // though its signing and derivation only read through it.
  return {k.curve, const_cast<unsigned char*>(k.buffer.data() + k.offset), k.len};
}

}  // namespace

bool isSupported(int curve) {
  return std::ranges::find(EcSupportedCurvesCint, curve) != std::end(EcSupportedCurvesCint);
}

ByteView EcPublicKey::point() const {
  // getOffset serves as the bounds check, so subspan is not reached with a range outside the area.
  if (!data_ || getOffset(*this) < 0) return {};
  return ByteView(data_->buffer).subspan(data_->offset, data_->len);
}

int64_t getOffset(const EcPublicKey& key) {
  const auto* k = key.data();
  if (!k || k->offset + k->len > k->buffer.size()) return -1;
  return static_cast<int64_t>(k->offset);
}

Result<EcPrivateKey, EcError> EcPrivateKey::random(EcCurve curve, HmacDrbgContext& rng) {
  auto k = std::make_shared<Data>();
  br_ec_private_key sk;
  // BearSSL writes the scalar into the buffer and points sk.x at it; a length of zero means that
  // it does not support the curve.
  size_t len = br_ec_keygen(rng.prng(), impl(), &sk, k->buffer.data(), static_cast<int>(curve));
  if (len == 0) return err(EcError::GenerationFailed);
  k->curve = sk.curve;
  // Stored as an offset because a pointer would still refer to the old buffer if Data were copied.
  k->offset = static_cast<size_t>(sk.x - k->buffer.data());
  k->len = sk.xlen;
  return ok(EcPrivateKey(std::move(k)));
}

Result<EcPublicKey, EcError> getPublicKey(const EcPrivateKey& key) {
  // BearSSL's default implementation also handles Curve25519, so the curve number is checked here
  // and not left to the call below.
  if (!key || !isSupported(key.data()->curve)) return err(EcError::BadKey);
  auto sk = bearKey(*key.data());
  auto pub = std::make_shared<EcPublicKey::Data>();
  br_ec_public_key pk;
  // Writes the uncompressed point and returns its length, or zero for a scalar it refuses. On
  // P-256 the length is 1 + 32 + 32 = 65 bytes.
  if (br_ec_compute_pub(impl(), &pk, pub->buffer.data(), &sk) == 0) return err(EcError::BadKey);
  pub->curve = pk.curve;
  pub->offset = static_cast<size_t>(pk.q - pub->buffer.data());
  pub->len = pk.qlen;
  return ok(EcPublicKey(std::move(pub)));
}

Result<size_t, EcError> toBytes(const EcPrivateKey& key, std::span<uint8_t> dst) {
  if (!key || !isSupported(key.data()->curve)) return err(EcError::BadKey);
  // The private key stores the scalar alone, so every encoding computes the public point afresh,
  // at the cost of a curve multiplication.
  auto pub = getPublicKey(key);
  if (pub.isErr()) return err(EcError::BadKey);
  ByteView x = scalar(*key.data()), point = pub.value().point();
  if (x.empty() || point.empty()) return err(EcError::BadKey);
  // Builds SEQUENCE { 1, OCTET STRING scalar, [0] { curve OID }, [1] { BIT STRING point } }. DER
  // puts a length before its content, so the inner parts are finished before the sequence takes
  // them.
  Asn1Composite curve(0);
  curve.write(Asn1Tag::Oid, curveOid(key.data()->curve));
  curve.finish();
  Asn1Composite pubWrap(1);
  pubWrap.write(Asn1Tag::BitString, point);
  pubWrap.finish();
  Asn1Composite seq(Asn1Tag::Sequence);
  seq.write(uint64_t{1});
  seq.write(Asn1Tag::OctetString, x);
  seq.write(curve);
  seq.write(pubWrap);
  seq.finish();
  Asn1Buffer b;
  b.write(seq);
  b.finish();
  // A dst that is too short still gives ok with the needed length, so a caller has to compare the
  // two before using the bytes.
  return ok(copyIfFits(b.buffer(), dst));
}

Result<size_t, EcError> toBytes(const EcPublicKey& key, std::span<uint8_t> dst) {
  if (!key || !isSupported(key.data()->curve)) return err(EcError::BadKey);
  ByteView point = key.point();
  if (point.empty()) return err(EcError::BadKey);
  Asn1Composite algo(Asn1Tag::Sequence);
  algo.write(Asn1Tag::Oid, Asn1OidEcPublicKey);
  algo.write(Asn1Tag::Oid, curveOid(key.data()->curve));
  algo.finish();
  Asn1Composite spki(Asn1Tag::Sequence);
  spki.write(algo);
  spki.write(Asn1Tag::BitString, point);
  spki.finish();
  Asn1Buffer b;
  b.write(spki);
  b.finish();
  return ok(copyIfFits(b.buffer(), dst));
}

Result<size_t, EcError> toBytes(const EcSignature& sig, std::span<uint8_t> dst) {
  if (!sig) return err(EcError::BadSignature);
  return ok(copyIfFits(sig.bytes(), dst));
}

Result<Bytes, EcError> getBytes(const EcPrivateKey& key) {
  return wholeEncoding(key);
}
Result<Bytes, EcError> getBytes(const EcPublicKey& key) {
  return wholeEncoding(key);
}
Result<Bytes, EcError> getBytes(const EcSignature& sig) {
  return wholeEncoding(sig);
}

bool checkPublic(ByteView point, int curve) {
  // The upper limit keeps the copy below inside its array. A P-521 point takes 1 + 2 * 66 = 133 of
  // the 145 bytes.
  if (point.empty() || point.size() > EcPublicKeyAreaSize) return false;
  std::array<uint8_t, EcPublicKeyAreaSize> copy;
  std::memcpy(copy.data(), point.data(), point.size());
  static constexpr uint8_t kOne[] = {0x00, 0x01};
  // Multiplying by one leaves the point as it is; the call is made for its validation, since
  // BearSSL returns 0 for a malformed point or one off the curve. It writes the product over its
  // input, hence the copy.
  return impl()->mul(copy.data(), point.size(), kOne, sizeof kOne, curve) == 1;
}

Result<void, Asn1Error> init(EcPublicKey& key, ByteView der) {
  auto top = Asn1Buffer::init(der);
  auto spki = top.read(Asn1Tag::Sequence);
  if (spki.isErr()) return err(spki.error());
  auto inner = spki.value().getBuffer();
  // Reading moves inner past the algorithm sequence to the bit string, while algoBuf walks the two
  // identifiers within that sequence.
  auto algo = inner.read(Asn1Tag::Sequence);
  if (algo.isErr()) return err(algo.error());
  auto algoBuf = algo.value().getBuffer();
  auto oid = algoBuf.read(Asn1Tag::Oid);
  if (oid.isErr()) return err(oid.error());
  if (!(oid.value() == ByteView(Asn1OidEcPublicKey))) return err(Asn1Error::Malformed);
  auto curveOidField = algoBuf.read(Asn1Tag::Oid);
  if (curveOidField.isErr()) return err(curveOidField.error());
  auto known = std::ranges::find_if(EcSupportedCurvesCint,
                                    [&](int c) { return curveOidField.value() == curveOid(c); });
  if (known == std::end(EcSupportedCurvesCint)) return err(Asn1Error::Malformed);
  auto bits = inner.read(Asn1Tag::BitString);
  if (bits.isErr()) return err(bits.error());
  ByteView point = bits.value().content();
  // Also bounds the size to the key area, which the memcpy below relies on.
  if (!checkPublic(point, *known)) return err(Asn1Error::Malformed);
  auto data = std::make_shared<EcPublicKey::Data>();
  std::memcpy(data->buffer.data(), point.data(), point.size());
  // The offset keeps its default of 0, since the point was copied to the start of the area.
  data->curve = *known;
  data->len = point.size();
  key = EcPublicKey(std::move(data));
  return ok();
}

Result<void, Asn1Error> init(EcSignature& sig, ByteView data) {
  if (data.empty()) return err(Asn1Error::Malformed);
  sig = EcSignature(Bytes(data.begin(), data.end()));
  return ok();
}

Result<EcSignature, EcError> sign(const EcPrivateKey& key, ByteView message) {
  if (!key || !isSupported(key.data()->curve)) return err(EcError::BadKey);
  auto digest = sha256(message);
  auto sk = bearKey(*key.data());
  Bytes out(EcSignatureMaxSize);
  // The vtable names the hash that made the digest and also drives BearSSL's deterministic nonce,
  // so signing needs no random generator. The longest result, on P-521, is 3 + 2 * (2 + 66) = 139
  // bytes, well within the buffer.
  size_t len = br_ecdsa_i31_sign_asn1(impl(), &br_sha256_vtable, digest.data(), &sk, out.data());
  if (len == 0) return err(EcError::BadSignature);
  out.resize(len);
  return ok(EcSignature(std::move(out)));
}

bool verify(const EcSignature& sig, ByteView message, const EcPublicKey& key) {
  RAVO_ASSERT(sig && key, "ECDSA verification without a signature or a key");
  return verifyDigest(sig, sha256(message), key);
}

bool verifyDigest(const EcSignature& sig, ByteView digest, const EcPublicKey& key) {
  RAVO_ASSERT(sig && key, "ECDSA verification without a signature or a key");
  if (!isSupported(key.data()->curve)) return false;
  ByteView s = sig.bytes(), point = key.point();
  // point is empty when the stored range leaves the area, so such a key fails verification without
  // reaching BearSSL.
  if (s.empty() || point.empty()) return false;
  br_ec_public_key pk{key.data()->curve, const_cast<unsigned char*>(point.data()), point.size()};
  return br_ecdsa_i31_vrfy_asn1(impl(), digest.data(), digest.size(), &pk, s.data(), s.size()) == 1;
}

bool operator==(const EcPublicKey& a, const EcPublicKey& b) {
  if (!a || !b) return !a && !b;
  const auto &x = *a.data(), &y = *b.data();
  if (x.curve != y.curve || x.len != y.len) return false;
  // Without this test two keys with ranges outside the area would both give empty points and
  // compare equal. With it, such a key is not equal even to itself.
  if (getOffset(a) < 0 || getOffset(b) < 0) return false;
  return std::ranges::equal(a.point(), b.point());
}

std::string toString(const EcPublicKey& key) {
  // A handle whose data was never filled in (curve 0 or length 0) reads the same as a missing one.
  // The tests run in this order so that hexadecimal is printed only for a point inside its area.
  if (!key || key.data()->curve == 0 || key.data()->len == 0)
    return "Empty or uninitialized ECNIST key";
  if (!isSupported(key.data()->curve)) return "Unknown key";
  if (getOffset(key) < 0) return "Corrupted key";
  return toUpperHex(key.point());
}

}  // namespace ravo
