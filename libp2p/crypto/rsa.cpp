/*
 * Generates, encodes, parses and uses RSA keys on top of BearSSL. A key is a shared block of bytes
 * plus an offset and length for each number in it; bearKey turns these into the pointer structures
 * BearSSL expects just before an operation. Keys leave as DER through nested composites and public
 * keys come back through confined readers, while signatures are raw bytes. Signing and
 * verification both hash the message with SHA-256 first.
 */
#include "libp2p/crypto/rsa.h"

#include <algorithm>
#include <cstring>

#include "foundation/errors.h"
#include "libp2p/crypto/util.h"

namespace ravo {

namespace {

// BearSSL's form of the SHA-256 OID for PKCS #1 DigestInfo: length, then content.
const unsigned char* const RsaOidSha256 = BR_HASH_OID_SHA256;

ByteView number(const Bytes& buffer, RsaNumber n) {
  return ByteView(buffer).subspan(n.offset, n.len);
}

// BearSSL's key structures hold non-const pointers even for operations that only read the key.
unsigned char* ptr(const Bytes& buffer, RsaNumber n) {
  return const_cast<unsigned char*>(buffer.data() + n.offset);
}

// The pointer must lie inside the buffer; the offset stays valid if the bytes are later copied or
// moved.
RsaNumber toNumber(const Bytes& buffer, const unsigned char* p, size_t len) {
  return {static_cast<size_t>(p - buffer.data()), len};
}

// Works on the range only and leaves the bytes alone. A number made up entirely of zeros ends with
// length 0.
void stripZeros(const Bytes& buffer, RsaNumber& n) {
  while (n.len > 0 && buffer[n.offset] == 0) {
    ++n.offset;
    --n.len;
  }
}

}  // namespace

ByteView RsaPublicKey::n() const {
  return data_ ? number(data_->buffer, data_->n) : ByteView();
}
ByteView RsaPublicKey::e() const {
  return data_ ? number(data_->buffer, data_->e) : ByteView();
}

// The result borrows the key's storage, so the key must be present and must outlive it.
br_rsa_public_key RsaPublicKey::bearKey() const {
  const Bytes& b = data_->buffer;
  return {ptr(b, data_->n), data_->n.len, ptr(b, data_->e), data_->e.len};
}

br_rsa_private_key RsaPrivateKey::bearKey() const {
  const Data& k = *data_;
  const Bytes& b = k.buffer;
  return {k.nBitlen, ptr(b, k.p),  k.p.len,  ptr(b, k.q),  k.q.len, ptr(b, k.dp),
          k.dp.len,  ptr(b, k.dq), k.dq.len, ptr(b, k.iq), k.iq.len};
}

Result<RsaPrivateKey, RsaError> RsaPrivateKey::random(HmacDrbgContext& rng, unsigned bits,
                                                      uint32_t exponent) {
  if (bits < RsaMinKeySize) return err(RsaError::KeyTooSmall);
  // One allocation holds three areas in a row: the private factors, the public numbers and the
  // private exponent. It gets its full size before BearSSL stores pointers into it.
  const size_t privLen = BR_RSA_KBUF_PRIV_SIZE(bits), pubLen = BR_RSA_KBUF_PUB_SIZE(bits);
  const size_t expLen = (bits + 7) / 8;
  auto k = std::make_shared<Data>();
  k->buffer.resize(privLen + pubLen + expLen);
  unsigned char* base = k->buffer.data();
  br_rsa_private_key sk;
  br_rsa_public_key pk;
  if (br_rsa_keygen_get_default()(rng.prng(), &sk, base, &pk, base + privLen, bits, exponent) == 0)
    return err(RsaError::GenerationFailed);
  // BearSSL's private key has no private exponent, as it works from the factors, but the PKCS #1
  // encoding requires one, so it is computed separately. For 2048 bits it is given 256 bytes.
  size_t dLen = br_rsa_compute_privexp_get_default()(base + privLen + pubLen, &sk, exponent);
  if (dLen == 0) return err(RsaError::GenerationFailed);
  const Bytes& b = k->buffer;
  k->nBitlen = sk.n_bitlen;
  k->p = toNumber(b, sk.p, sk.plen);
  k->q = toNumber(b, sk.q, sk.qlen);
  k->dp = toNumber(b, sk.dp, sk.dplen);
  k->dq = toNumber(b, sk.dq, sk.dqlen);
  k->iq = toNumber(b, sk.iq, sk.iqlen);
  k->n = toNumber(b, pk.n, pk.nlen);
  k->e = toNumber(b, pk.e, pk.elen);
  k->d = {privLen + pubLen, dLen};
  // Comparison is byte by byte, so leading zeros would make equal numbers look different, for
  // example against a parsed key.
  for (RsaNumber* n : {&k->p, &k->q, &k->dp, &k->dq, &k->iq, &k->n, &k->e, &k->d})
    stripZeros(b, *n);
  return ok(RsaPrivateKey(std::move(k)));
}

RsaPublicKey getPublicKey(const RsaPrivateKey& key) {
  RAVO_ASSERT(key.data() != nullptr, "RSA public key of a missing private key");
  const auto& k = *key.data();
  // Copies just the two public numbers, so the public key neither shares nor keeps alive the
  // private key's storage. A 256-byte n and a 3-byte e end up at offsets 0 and 256.
  auto pub = std::make_shared<RsaPublicKey::Data>();
  ByteView n = number(k.buffer, k.n), e = number(k.buffer, k.e);
  pub->buffer.assign(n.begin(), n.end());
  pub->buffer.insert(pub->buffer.end(), e.begin(), e.end());
  pub->n = {0, n.size()};
  pub->e = {n.size(), e.size()};
  return RsaPublicKey(std::move(pub));
}

Result<size_t, RsaError> toBytes(const RsaPrivateKey& key, std::span<uint8_t> dst) {
  if (!key) return err(RsaError::BadKey);
  const auto& k = *key.data();
  Asn1Composite seq(Asn1Tag::Sequence);
  // PKCS #1 puts a version first; 0 stands for a key with two primes.
  seq.write(uint64_t{0});
  // The order is fixed by the format, since the INTEGERs carry no names.
  for (RsaNumber n : {k.n, k.e, k.d, k.p, k.q, k.dp, k.dq, k.iq})
    seq.write(Asn1Tag::Integer, number(k.buffer, n));
  seq.finish();
  Asn1Buffer b;
  b.write(seq);
  b.finish();
  return ok(copyIfFits(b.buffer(), dst));
}

Result<size_t, RsaError> toBytes(const RsaPublicKey& key, std::span<uint8_t> dst) {
  if (!key) return err(RsaError::BadKey);
  Asn1Composite algo(Asn1Tag::Sequence);
  algo.write(Asn1Tag::Oid, Asn1OidRsaEncryption);
  // RSA's algorithm identifier has an explicit NULL as its parameters, and init below insists on
  // finding it.
  algo.write(Asn1Tag::Null);
  algo.finish();
  Asn1Composite numbers(Asn1Tag::Sequence);
  numbers.write(Asn1Tag::Integer, key.n());
  numbers.write(Asn1Tag::Integer, key.e());
  numbers.finish();
  // The two numbers form their own SEQUENCE, carried as the content of a BIT STRING. Each level
  // must be finished before it is written into the next.
  Asn1Composite bits(Asn1Tag::BitString);
  bits.write(numbers);
  bits.finish();
  Asn1Composite spki(Asn1Tag::Sequence);
  spki.write(algo);
  spki.write(bits);
  spki.finish();
  Asn1Buffer b;
  b.write(spki);
  b.finish();
  return ok(copyIfFits(b.buffer(), dst));
}

Result<size_t, RsaError> toBytes(const RsaSignature& sig, std::span<uint8_t> dst) {
  if (!sig) return err(RsaError::BadSignature);
  return ok(copyIfFits(sig.bytes(), dst));
}

Result<Bytes, RsaError> getBytes(const RsaPrivateKey& key) {
  return wholeEncoding(key);
}
Result<Bytes, RsaError> getBytes(const RsaPublicKey& key) {
  return wholeEncoding(key);
}
Result<Bytes, RsaError> getBytes(const RsaSignature& sig) {
  return wholeEncoding(sig);
}

Result<void, Asn1Error> init(RsaPublicKey& key, ByteView der) {
  auto top = Asn1Buffer::init(der);
  auto spki = top.read(Asn1Tag::Sequence);
  if (spki.isErr()) return err(spki.error());
  auto inner = spki.value().getBuffer();
  auto algo = inner.read(Asn1Tag::Sequence);
  if (algo.isErr()) return err(algo.error());
  auto algoBuf = algo.value().getBuffer();
  auto oid = algoBuf.read(Asn1Tag::Oid);
  if (oid.isErr()) return err(oid.error());
  // Any other algorithm, such as an elliptic curve key, is refused here before its key bits are
  // read.
  if (!(oid.value() == ByteView(Asn1OidRsaEncryption))) return err(Asn1Error::Malformed);
  if (auto null = algoBuf.read(Asn1Tag::Null); null.isErr()) return err(null.error());
  auto bits = inner.read(Asn1Tag::BitString);
  if (bits.isErr()) return err(bits.error());
  auto bitsBuf = bits.value().getBuffer();
  auto seq = bitsBuf.read(Asn1Tag::Sequence);
  if (seq.isErr()) return err(seq.error());
  auto seqBuf = seq.value().getBuffer();
  auto n = seqBuf.read(Asn1Tag::Integer);
  if (n.isErr()) return err(n.error());
  auto e = seqBuf.read(Asn1Tag::Integer);
  if (e.isErr()) return err(e.error());
  // The reader has already removed a sign byte, so this measures the modulus itself.
  if (n.value().length < static_cast<int64_t>(RsaMinModulusBytes) || e.value().length < 1)
    return err(Asn1Error::Malformed);
  auto data = std::make_shared<RsaPublicKey::Data>();
  // The fields share the reader's copy of the input, so their offsets hold in it.
  data->buffer = *n.value().buffer;
  data->n = {static_cast<size_t>(n.value().offset), static_cast<size_t>(n.value().length)};
  data->e = {static_cast<size_t>(e.value().offset), static_cast<size_t>(e.value().length)};
  // Assigned only after every check has passed, so a failed parse leaves the caller's key as it
  // was.
  key = RsaPublicKey(std::move(data));
  return ok();
}

Result<void, Asn1Error> init(RsaSignature& sig, ByteView data) {
  // Only emptiness is checked here; whether the length suits a key is known only at verification.
  if (data.empty()) return err(Asn1Error::Malformed);
  sig = RsaSignature(Bytes(data.begin(), data.end()));
  return ok();
}

Result<RsaSignature, RsaError> sign(const RsaPrivateKey& key, ByteView message) {
  if (!key) return err(RsaError::BadKey);
  // A signature is as long as the modulus, rounded up to whole bytes: 256 for 2048 bits.
  Bytes out((key.data()->nBitlen + 7) / 8);
  auto digest = sha256(message);
  auto sk = key.bearKey();
  if (br_rsa_pkcs1_sign_get_default()(RsaOidSha256, digest.data(), digest.size(), &sk,
                                      out.data()) == 0)
    return err(RsaError::BadSignature);
  return ok(RsaSignature(std::move(out)));
}

bool verify(const RsaSignature& sig, ByteView message, const RsaPublicKey& key) {
  RAVO_ASSERT(sig && key, "RSA verification without a signature or a key");
  ByteView s = sig.bytes();
  if (s.empty()) return false;
  auto digest = sha256(message);
  auto pk = key.bearKey();
  std::array<uint8_t, 32> found;
  // BearSSL checks the padding and the hash identifier, then hands back the digest found in the
  // signature without judging it. The comparison at the end is what ties the signature to this
  // message.
  if (br_rsa_pkcs1_vrfy_get_default()(s.data(), s.size(), RsaOidSha256, found.size(), &pk,
                                      found.data()) != 1)
    return false;
  return found == digest;
}

bool operator==(const RsaPublicKey& a, const RsaPublicKey& b) {
  // Two missing keys are equal, and a missing key never equals a present one. Present keys are
  // compared by their numbers, because their offsets depend on how each was made.
  if (!a.data() || !b.data()) return !a.data() && !b.data();
  auto eq = [](ByteView x, ByteView y) { return std::ranges::equal(x, y); };
  return eq(a.n(), b.n()) && eq(a.e(), b.e());
}

std::string toString(const RsaPublicKey& key) {
  if (!key) return "Empty or uninitialized RSA key";
  // The size is counted in whole bytes, so a 2047-bit modulus is also shown as 2048 bits.
  return "RSA key (" + std::to_string(key.n().size() * 8) + " bits)\nn = " + toUpperHex(key.n()) +
         "\ne = " + toUpperHex(key.e()) + "\n";
}

}  // namespace ravo
