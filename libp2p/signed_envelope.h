// Signed envelopes: a payload bound to the public key that signed it, under a
// domain text that keeps a signature made for one purpose from being accepted
// for another. The domain is never sent: the reader supplies the one it expects.
// Peer records travel in envelopes (identify, gossipsub peer exchange,
// rendezvous), and so do circuit relay vouchers.
//
// A decoded envelope has always been verified: there is no way to get an
// unverified one from bytes. Values; nothing here raises.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/bytes.h"
#include "foundation/enums.h"
#include "foundation/results.h"
#include "libp2p/crypto/crypto.h"

namespace ravo {

enum class EnvelopeError : uint8_t {
  EnvelopeInvalidProtobuf,   // the envelope or its payload does not decode
  EnvelopeFieldMissing,      // a required envelope field is absent
  EnvelopeInvalidSignature,  // the signature or the signer does not check out
  EnvelopeWrongType,         // the payload type is not the one expected
};
RAVO_ENUM_NAMES(EnvelopeError, EnvelopeInvalidProtobuf, EnvelopeFieldMissing,
                EnvelopeInvalidSignature, EnvelopeWrongType)

struct Envelope {
  PublicKey publicKey;  // the signer's
  std::string domain;
  Bytes payloadType;
  Bytes payload;
  Signature signature;

  // The envelope of `key`'s public key, signed over the signed bytes.
  static CryptoResult<Envelope> init(const PrivateKey& key, ByteView payloadType, ByteView payload,
                                     std::string domain);
  // Decodes and verifies under `domain`.
  static Result<Envelope, EnvelopeError> decode(ByteView bytes, std::string_view domain);
};

// The wire form: fields 1 (key), 2 (payload type), 3 (payload), 5 (signature).
CryptoResult<Bytes> encode(const Envelope& env);
// What is signed: the domain, the payload type and the payload, each preceded by
// its length as a varint.
Bytes getSignatureBuffer(const Envelope& env);

}  // namespace ravo
