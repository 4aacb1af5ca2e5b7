/*
 * Builds, serialises and verifies signed envelopes. Signing in `init` and checking in `decode`
 * both go through `getSignatureBuffer`, so a change to that layout makes signatures produced under
 * the old one fail. `encode` leaves the domain out, and `decode` fills it in from its caller
 * before verifying.
 */
#include "libp2p/signed_envelope.h"

#include "libp2p/protobuf/minprotobuf.h"
#include "libp2p/varint.h"

namespace ravo {

namespace {

// The length prefix fixes where each part ends: "ab" then "c" and "a" then "bc" would otherwise
// give the same signed bytes.
void appendWithLength(Bytes& out, ByteView part) {
  auto len = Leb128<uint64_t>::toBytes(part.size());
  out.insert(out.end(), len.view().begin(), len.view().end());
  out.insert(out.end(), part.begin(), part.end());
}

// A missing required field is `EnvelopeFieldMissing`; every other protobuf error
// is `EnvelopeInvalidProtobuf`.
template <class T>
Result<void, EnvelopeError> required(const ProtoBuffer& pb, uint64_t field, T& out) {
  auto r = getRequiredField(pb, field, out);
  if (r.isOk()) return ok();
  return err(r.error() == ProtoError::RequiredFieldMissing
                 ? EnvelopeError::EnvelopeFieldMissing
                 : EnvelopeError::EnvelopeInvalidProtobuf);
}

}  // namespace

Bytes getSignatureBuffer(const Envelope& env) {
  Bytes out;
  // The 30 spare bytes cover three length prefixes of at most ten bytes each, the longest a 64-bit
  // LEB128 gets.
  out.reserve(env.domain.size() + env.payloadType.size() + env.payload.size() + 30);
  appendWithLength(out, byteView(env.domain));
  appendWithLength(out, env.payloadType);
  appendWithLength(out, env.payload);
  return out;
}

CryptoResult<Envelope> Envelope::init(const PrivateKey& key, ByteView payloadType, ByteView payload,
                                      std::string domain) {
  auto pub = getPublicKey(key);
  if (pub.isErr()) return err(pub.error());
  Envelope env{pub.value(),
               std::move(domain),
               Bytes(payloadType.begin(), payloadType.end()),
               Bytes(payload.begin(), payload.end()),
               {}};
  // The signature is still empty here, which does no harm because the buffer covers neither it nor
  // the key.
  auto sig = sign(key, getSignatureBuffer(env));
  if (sig.isErr()) return err(sig.error());
  env.signature = std::move(sig.value());
  return ok(std::move(env));
}

CryptoResult<Bytes> encode(const Envelope& env) {
  auto key = getBytes(env.publicKey);
  if (key.isErr()) return err(key.error());
  ProtoBuffer pb = initProtoBuffer();
  write(pb, 1, ByteView(key.value()));
  write(pb, 2, ByteView(env.payloadType));
  write(pb, 3, ByteView(env.payload));
  write(pb, 5, env.signature);
  return ok(std::move(pb.buffer));
}

Result<Envelope, EnvelopeError> Envelope::decode(ByteView bytes, std::string_view domain) {
  ProtoBuffer pb = initProtoBuffer(bytes);
  Envelope env;
  env.domain = std::string(domain);
  if (auto r = required(pb, 1, env.publicKey); r.isErr()) return err(r.error());
  // Only a decoding error is refused here; a missing payload type is not reported as
  // `EnvelopeFieldMissing`.
  if (getField(pb, 2, env.payloadType).isErr()) return err(EnvelopeError::EnvelopeInvalidProtobuf);
  if (auto r = required(pb, 3, env.payload); r.isErr()) return err(r.error());
  if (auto r = required(pb, 5, env.signature); r.isErr()) return err(r.error());
  // Comes last because it needs every field. An envelope signed under another domain also ends
  // here, as an invalid signature.
  if (!verify(env.signature, getSignatureBuffer(env), env.publicKey))
    return err(EnvelopeError::EnvelopeInvalidSignature);
  return ok(std::move(env));
}

}  // namespace ravo
