/*
 * Checks how peer records and their signed envelopes are encoded, decoded and validated. Expected
 * bytes are assembled field by field with the protobuf writer, so the encoder is compared with an
 * independent construction and the decoders can be fed records with missing or malformed parts.
 * Signed records go through two readers, the strict `SignedPeerRecord::decode` and the `getField`
 * overload that takes a domain, and the tests pin down where their answers differ. A shared
 * fixture supplies a key, the peer id derived from it and a record naming that peer, which keeps
 * signer and record in agreement unless a test breaks the match on purpose.
 */
#include "libp2p/routing_record.h"

#include <gtest/gtest.h>

#include "libp2p/key_test_support.h"

namespace ravo {
namespace {

using testing::hex;

// The result is unwrapped without a check, so the text must be a valid address.
MultiAddress ma(std::string_view text) {
  return MultiAddress::init(text).value();
}

// The members build on one another and are initialised in declaration order: generator, key, peer
// id, addresses, record. Reordering them would use a member before it is set.
struct Fixture {
  HmacDrbgRef rng = testing::testRng("records");
  PrivateKey key = PrivateKey::random(PKScheme::Secp256k1, *rng).value();
  PeerId pid = PeerId::init(key).value();
  std::vector<MultiAddress> addrs = {ma("/ip4/192.0.2.42/tcp/443"), ma("/ip6/::1/udp/9000")};
  PeerRecord record = PeerRecord::init(pid, addrs, 42);

  // A record built field by field.
  Bytes build(std::optional<Bytes> peerId, std::optional<uint64_t> seq,
              const std::vector<Bytes>& entries) const {
    // A null argument leaves its field out, while a sequence number of 0 is still written. Entries
    // go in as raw bytes, so malformed ones can be planted. Fields are written in the order 1, 2,
    // 3 because the encoding test compares whole buffers.
    ProtoBuffer pb = initProtoBuffer();
    if (peerId) write(pb, 1, ByteView(*peerId));
    if (seq) write(pb, 2, *seq);
    for (const auto& e : entries) write(pb, 3, ByteView(e));
    return pb.buffer;
  }
  // Each address sits in a small message of its own, as field 1, and that message becomes one
  // field 3 of the record.
  static Bytes entry(ByteView address) {
    ProtoBuffer pb = initProtoBuffer();
    write(pb, 1, address);
    return pb.buffer;
  }
  // Signer, type and payload are independent of each other, so an envelope can be properly signed
  // and still not match the record it carries.
  Bytes envelopeBytes(const PrivateKey& signer, ByteView type, ByteView payload) const {
    return encode(Envelope::init(signer, type, payload, PeerRecord::payloadDomain()).value())
        .value();
  }
};

TEST(PeerRecord, EncodingAndRoundTrip) {
  Fixture f;
  Bytes bytes = encode(f.record);
  EXPECT_EQ(bytes, f.build(f.pid.data, 42,
                           {Fixture::entry(f.addrs[0].data.buffer),
                            Fixture::entry(f.addrs[1].data.buffer)}));
  auto back = PeerRecord::decode(bytes);
  ASSERT_TRUE(back.isOk());
  EXPECT_EQ(back.value(), f.record);
  // Sequence number 0 is written; a record without addresses has no field 3.
  auto empty = PeerRecord::init(f.pid, {}, 0);
  EXPECT_EQ(encode(empty), f.build(f.pid.data, 0, {}));
  EXPECT_EQ(PeerRecord::decode(encode(empty)).value(), empty);
  EXPECT_EQ(PeerRecord::payloadDomain(), "libp2p-peer-record");
  EXPECT_EQ(PeerRecord::payloadType(), hex("0301"));
}

TEST(PeerRecord, DecodingTable) {
  Fixture f;
  Bytes good = Fixture::entry(f.addrs[0].data.buffer);
  Bytes badAddress = Fixture::entry(hex("ff"));
  Bytes noAddress = hex("1000");  // an entry with only a varint field 2
  // Undecodable entries are dropped one by one: three entries with one good give one address.
  // Decoding fails only when entries were present and none survived, so a record with no entries
  // at all is accepted with zero addresses.
  struct Case {
    const char* name;
    Bytes bytes;
    bool ok;
    // Only compared in rows where `ok` is false; the valid rows leave it as a filler.
    ProtoError error;
    size_t addresses;
  } cases[] = {
      {"valid", f.build(f.pid.data, 1, {good}), true, {}, 1},
      {"bad entries skipped", f.build(f.pid.data, 1, {badAddress, good, noAddress}), true, {}, 1},
      {"every entry bad", f.build(f.pid.data, 1, {badAddress, noAddress}), false,
       ProtoError::RequiredFieldMissing, 0},
      {"no entries", f.build(f.pid.data, 1, {}), true, {}, 0},
      {"no peer id", f.build(std::nullopt, 1, {good}), false, ProtoError::RequiredFieldMissing, 0},
      {"invalid peer id", f.build(hex("1210"), 1, {good}), false, ProtoError::IncorrectBlob, 0},
      {"no sequence number", f.build(f.pid.data, std::nullopt, {good}), false,
       ProtoError::RequiredFieldMissing, 0},
      {"truncated", hex("0a05"), false, ProtoError::MessageIncomplete, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = PeerRecord::decode(c.bytes);
    ASSERT_EQ(r.isOk(), c.ok) << (r.isErr() ? toString(r.error()) : "");
    if (c.ok) {
      EXPECT_EQ(r.value().addresses.size(), c.addresses);
    } else {
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST(SignedPeerRecord, RoundTrip) {
  Fixture f;
  auto spr = SignedPeerRecord::init(f.key, f.record).value();
  EXPECT_TRUE(checkValid(spr).isOk());
  auto back = SignedPeerRecord::decode(encode(spr).value());
  ASSERT_TRUE(back.isOk());
  EXPECT_EQ(back.value().data, f.record);
  EXPECT_TRUE(back.value().envelope.publicKey == getPublicKey(f.key).value());
  EXPECT_EQ(back.value().envelope.payloadType, PeerRecord::payloadType());
  EXPECT_EQ(back.value().envelope.domain, "libp2p-peer-record");
}

TEST(SignedPeerRecord, StrictDecoderAgainstIdentifyReader) {
  Fixture f;
  auto other = PrivateKey::random(*f.rng);
  Bytes payload = encode(f.record);
  // The strict decoder also requires the expected payload type and a signer that matches the
  // record's peer id. The `getField` reader accepts both of those mismatches and rejects only
  // content it cannot decode.
  struct Case {
    const char* name;
    Bytes bytes;
    bool strictOk;
    EnvelopeError strictError;
    bool identifyOk;
  } cases[] = {
      {"valid", f.envelopeBytes(f.key, hex("0301"), payload), true, {}, true},
      // A valid envelope, but signed by a key other than the one the record names.
      {"signed by another key", f.envelopeBytes(other, hex("0301"), payload), false,
       EnvelopeError::EnvelopeInvalidSignature, true},
      {"other payload type", f.envelopeBytes(f.key, hex("0302"), payload), false,
       EnvelopeError::EnvelopeWrongType, true},
      {"payload not a record", f.envelopeBytes(f.key, hex("0301"), hex("ff")), false,
       EnvelopeError::EnvelopeInvalidProtobuf, false},
      {"not an envelope", hex("0a05"), false, EnvelopeError::EnvelopeInvalidProtobuf, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = SignedPeerRecord::decode(c.bytes);
    ASSERT_EQ(r.isOk(), c.strictOk);
    if (!c.strictOk) {
      EXPECT_EQ(r.error(), c.strictError);
    }
    ProtoBuffer pb = initProtoBuffer();
    write(pb, 8, ByteView(c.bytes));
    SignedPeerRecord out;
    auto got = getField(initProtoBuffer(pb.buffer), 8, out, PeerRecord::payloadDomain());
    ASSERT_EQ(got.isOk(), c.identifyOk);
    if (c.identifyOk) {
      EXPECT_TRUE(got.value());
      EXPECT_EQ(out.data, f.record);
    } else {
      // This reader reports a single error for both undecodable cases, where the strict decoder
      // has its own error codes.
      EXPECT_EQ(got.error(), ProtoError::IncorrectBlob);
    }
  }
}

TEST(SignedPeerRecord, IdentifyReaderFieldRules) {
  Fixture f;
  Bytes bytes = encode(SignedPeerRecord::init(f.key, f.record).value()).value();
  ProtoBuffer pb = initProtoBuffer();
  write(pb, 8, ByteView(bytes));
  ProtoBuffer rd = initProtoBuffer(pb.buffer);
  SignedPeerRecord out;
  // A missing field is not an error: the result is ok and holds false, so callers must check the
  // value as well as the status.
  EXPECT_FALSE(getField(rd, 9, out, PeerRecord::payloadDomain()).value());
  // The bytes are the same ones accepted on the next line; only the domain differs. The failed
  // read leaves `rd` usable for another attempt.
  EXPECT_EQ(getField(rd, 8, out, "another-domain").error(), ProtoError::IncorrectBlob);
  EXPECT_TRUE(getField(rd, 8, out, PeerRecord::payloadDomain()).value());
}

TEST(SignedPeerRecord, CheckValidComparesPeerIdAndSigner) {
  Fixture f;
  auto spr = SignedPeerRecord::init(f.key, f.record).value();
  // Only the record in memory is changed and the envelope keeps its valid signature, so the error
  // must come from comparing the peer id with the signer's key.
  spr.data.peerId = PeerId::init(PrivateKey::random(*f.rng)).value();
  EXPECT_EQ(checkValid(spr).error(), EnvelopeError::EnvelopeInvalidSignature);
  // A default-constructed key cannot sign, and `init` returns that as an error value.
  EXPECT_EQ(SignedPeerRecord::init(PrivateKey(), f.record).error(), CryptoError::KeyError);
}

}  // namespace
}  // namespace ravo
