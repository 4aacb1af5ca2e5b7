/*
 * Pins the wire form of the relay's hop, stop and v1 messages and of its signed vouchers by
 * comparing against literal hex. The first tests encode whole messages and read them back; the
 * decode tables then feed hand-built bytes to the decoders and expect either a message or none.
 * The voucher tests sign with the keys held in Keys and check which error a bad envelope or
 * payload gives. The last test sets our bytes against what protoc makes of the same values written
 * as text. The tests share only constants and small helpers, and those that need keys build their
 * own Keys, so their order does not matter.
 */
#include "libp2p/protocols/connectivity/relay/messages.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "libp2p/key_test_support.h"
#include "protoc_support.h"
#include "test_support.h"

namespace ravo::relay {
namespace {

using testing::hex;

// A sha2-256 multihash: a valid peer id whose key is not embedded.
const std::string kPeerHex = "1220" + std::string(64, '1');
// The id is 34 bytes, 0x12 0x20 and then 32 times 0x11, so as field 1 of a peer it appears below
// behind 0a22: the tag, then length 0x22 = 34.
PeerId peerA() { return PeerId{hex(kPeerHex)}; }
// /ip4/127.0.0.1/tcp/4001
const std::string kAddrHex = "047f000001060fa1";
// Eight bytes long, hence the 1208 in front of it wherever it is field 2 of a record. The
// temporary from hex() lives until the end of the full expression, so the view stays valid while
// init reads it.
MultiAddress addrA() { return MultiAddress::init(ByteView(hex(kAddrHex))).value(); }

std::string hexOf(const ProtoBuffer& pb) { return toHex(pb.buffer); }

TEST(RelayMessages, WholeMessagesEncodeToTheirBytes) {
  HopMessage reserve;
  // The empty braces are a limit of {0, 0}, which is left out on the wire: the expected bytes are
  // the type (0802) and the status (2864, 0x64 = 100) with nothing between them.
  HopMessage ok{HopMessageType::Status, none(), none(), {}, some(StatusV2::Ok)};
  // With a limit set, a six-byte record appears: 0878 is 120, and 10808008 is 131072, since the
  // varint 80 80 08 is 8 << 14.
  HopMessage okLimit{HopMessageType::Status, none(), none(), {120, 131072}, some(StatusV2::Ok)};
  StopMessage connect{StopMessageType::Connect, none(), {120, 131072}, none()};
  // Status is field 4 in a stop message but field 5 in a hop message, so the tag is 20 here and 28
  // above. The value 203 needs two varint bytes: cb 01 is 75 + 128.
  StopMessage failed{StopMessageType::Status, none(), {}, some(StatusV2::ConnectionFailed)};
  RelayMessage canHop{some(RelayType::CanHop), none(), none(), none()};
  EXPECT_EQ(hexOf(encode(reserve)), "0800");
  EXPECT_EQ(hexOf(encode(ok)), "08022864");
  EXPECT_EQ(hexOf(encode(okLimit)), "0802220608781080800828" "64");
  EXPECT_EQ(hexOf(encode(connect)), "08001a0608781080800" "8");
  EXPECT_EQ(hexOf(encode(failed)), "080120cb01");
  EXPECT_EQ(hexOf(encode(canHop)), "0804");
  // And each reads back as itself: the reserve request with no peer, no
  // reservation, limit {0, 0} and no status.
  EXPECT_EQ(decodeHopMessage(encode(reserve).buffer), some(reserve));
  EXPECT_EQ(decodeHopMessage(encode(okLimit).buffer), some(okLimit));
  EXPECT_EQ(decodeStopMessage(encode(connect).buffer), some(connect));
  EXPECT_EQ(decodeStopMessage(encode(failed).buffer), some(failed));
  EXPECT_EQ(decodeRelayMessage(encode(canHop).buffer), some(canHop));
}

TEST(RelayMessages, NestedRecordsEncodeInFieldOrder) {
  // The lengths can be checked by hand: the peer is 36 bytes of id and two addresses of 10, 56 =
  // 0x38; the reservation is 2 + 10 + 3 = 15 = 0x0f. The repeated address is deliberate input:
  // both copies are written, and both must come back.
  HopMessage m{HopMessageType::Status, some(Peer{peerA(), {addrA(), addrA()}}),
               some(Reservation{0, {addrA()}, some(Bytes{0xAB})}), {0, 5},
               some(StatusV2::Ok)};
  // peer {id, two addresses}, reservation {expire 0 still written, address,
  // voucher bytes as given}, limit holding only its data, status.
  EXPECT_EQ(hexOf(encode(m)), "0802" "1238" "0a22" + kPeerHex + "1208" + kAddrHex + "1208" +
                                  kAddrHex + "1a0f" "0800" "1208" + kAddrHex + "1a01ab" +
                                  "22021005" "2864");
  EXPECT_EQ(decodeHopMessage(encode(m).buffer), some(m));
  // A v1 peer with an empty id still writes the field.
  RelayMessage v1{none(), some(RelayPeer{}), none(), some(StatusV1::HopCantOpenDstStream)};
  // The absent type and source-side fields leave no bytes. Status 262 is written as 86 02, which
  // is 6 + (2 << 7).
  EXPECT_EQ(hexOf(encode(v1)), "12020a00" "20860" "2");
  // A v1 message without fields is an empty body.
  EXPECT_EQ(hexOf(encode(RelayMessage{})), "");
}

// Peer sub-messages: id and one good address, only an unparsable address, a
// good and an unparsable one.
const std::string kBadAddr = "1204ffffffff";
// 36 bytes of id and 10 of address make 46 = 0x2e, the length used in front of it in the tables.
// Appending kBadAddr adds 6, so that row says 0x34; a changed constant needs these lengths changed
// too.
const std::string kPeerWithAddr = "0a22" + kPeerHex + "1208" + kAddrHex;

// Fixes where the hop decoder is strict and where it is lenient. Unknown fields are skipped, a
// repeated field takes its last value, and a bad address is dropped as long as a good one remains.
// A missing type, an unlisted status or a number over 32 bits refuses the whole message: 80 80 80
// 80 10 is 0x10 << 28 = 2^32, one more than fits.
TEST(RelayMessages, HopDecodeTable) {
  HopMessage reserve;
  HopMessage connect{HopMessageType::Connect, none(), none(), {}, none()};
  HopMessage connectPeer{HopMessageType::Connect, some(Peer{peerA(), {addrA()}}), none(), {},
                         none()};
  struct Row {
    const char* what;
    std::string hex;
    Opt<HopMessage> want;
  } rows[] = {
      {"no type", "", none()},
      {"type 3", "0803", none()},
      {"status 205", "080228cd01", none()},
      {"status 101", "08022865", none()},
      {"limit without fields is {0, 0}", "08002200", some(reserve)},
      {"limit {0, 5}", "080022021005", some(HopMessage{HopMessageType::Reserve, none(), none(),
                                                       {0, 5}, none()})},
      {"unknown field 9", "08004801", some(reserve)},
      {"field 1 twice, the last counts", "08000801", some(connect)},
      {"type only as bytes", "0a0100", none()},
      {"type over 32 bits", "088080808010", none()},
      {"truncated varint", "0880", none()},
      {"wire type 3 in the body", "08000b", none()},
      {"peer without id", "08011200", none()},
      {"peer id not a peer id", "080112030a01ff", none()},
      {"peer with an address", "0801122e" + kPeerWithAddr, some(connectPeer)},
      {"unparsable address dropped",
       "08011234" + kPeerWithAddr + kBadAddr, some(connectPeer)},
      {"only an unparsable address", "0801122a0a22" + kPeerHex + "1204ffffffff", none()},
      {"reservation without expire", "08021a00", none()},
      {"limit over 32-bit duration", "0802220608808080801028" "64", none()},
  };
  // The trace names the row in a failure, and EXPECT rather than ASSERT lets the remaining rows
  // run.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(decodeHopMessage(hex(r.hex)), r.want);
  }
}

// The first row holds a valid status (2064) and still gives none, because the type is required
// whatever else is present.
TEST(RelayMessages, StopDecodeTable) {
  StopMessage connect{StopMessageType::Connect, some(Peer{peerA(), {addrA()}}),
                      {120, 131072}, none()};
  struct Row {
    const char* what;
    std::string hex;
    Opt<StopMessage> want;
  } rows[] = {
      {"no type", "2064", none()},
      {"type 2", "0802", none()},
      {"status 205", "080120cd01", none()},
      {"connect with peer and limit",
       "0800122e" + kPeerWithAddr + "1a06087810808008", some(connect)},
      {"peer without id", "08001200", none()},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(decodeStopMessage(hex(r.hex)), r.want);
  }
}

// The v1 decoder differs from the hop one in what it requires: type and peer id may both be
// missing, so an empty body is a message. Values that are present are still checked. Type 0, which
// is Reserve in a hop message, is refused here.
TEST(RelayMessages, V1DecodeTable) {
  RelayMessage emptyPeer{none(), some(RelayPeer{}), none(), none()};
  // The second peer has no addresses at all and is accepted, 0x24 = 36 bytes of id alone. That
  // differs from a peer whose addresses all fail to parse, which the last row refuses.
  RelayMessage hop{some(RelayType::Hop), some(RelayPeer{peerA(), {addrA()}}),
                   some(RelayPeer{peerA(), {}}), some(StatusV1::StopRelayRefused)};
  struct Row {
    const char* what;
    std::string hex;
    Opt<RelayMessage> want;
  } rows[] = {
      {"no fields", "", some(RelayMessage{})},
      {"type 0", "0800", none()},
      {"type 5", "0805", none()},
      {"status 101", "2065", none()},
      {"type only as bytes leaves it absent", "0a0100", some(RelayMessage{})},
      {"peer without id is an empty id", "1200", some(emptyPeer)},
      {"peer id not a peer id", "12030a01ff", none()},
      // What an empty id is written as does not read back: present ids must be valid.
      {"peer id present but empty", "12020a00", none()},
      {"hop with both peers", "0801122e" + kPeerWithAddr + "1a240a22" + kPeerHex + "208603",
       some(hop)},
      {"only an unparsable address", "12061204ffffffff", none()},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(decodeRelayMessage(hex(r.hex)), r.want);
  }
}

// Members are initialised in the order they are declared, and each line uses earlier ones: the
// generator makes the keys, the keys give the ids, and the ids fill the voucher. Reordering them
// would read members before they are set.
struct Keys {
  HmacDrbgRef rng = testing::testRng("relay vouchers");
  PrivateKey relayKey = PrivateKey::random(*rng);
  PrivateKey otherKey = PrivateKey::random(*rng);
  PeerId relay = PeerId::init(relayKey).value();
  PeerId client = PeerId::init(otherKey).value();
  Voucher voucher{relay, client, 1'700'000'000};

  // Signs whatever it is given, without checking that key, type, payload and domain belong
  // together, so that a row can get one part wrong and keep the rest right.
  Bytes envelope(const PrivateKey& key, ByteView type, ByteView payload,
                 std::string domain = std::string(Voucher::payloadDomain())) const {
    return encode(Envelope::init(key, type, payload, std::move(domain)).value()).value();
  }
};

// The good case that the refusals below are measured against: signer and relay id match, and the
// payload type is the bytes 0302.
TEST(RelayVoucher, SignedByTheRelayReadsBack) {
  Keys k;
  auto sv = SignedVoucher::init(k.relayKey, k.voucher).value();
  EXPECT_EQ(toHex(sv.envelope.payloadType), "0302");
  auto back = SignedVoucher::decode(encode(sv).value());
  ASSERT_TRUE(back.isOk()) << toString(back.error());
  EXPECT_EQ(back.value().data, k.voucher);
  EXPECT_EQ(back.value().data.expiration, 1'700'000'000u);
}

// Besides each single fault, the table fixes which error wins. The row with both a wrong type and
// an unreadable payload expects EnvelopeInvalidProtobuf, so the payload must be decoded before the
// type is compared. The first row signs with the key behind the voucher's client id: only the
// relay's signature counts, not the reserving peer's.
TEST(RelayVoucher, RefusalTable) {
  Keys k;
  Bytes payload = encode(k.voucher);
  // Carries both peer ids, fields 1 and 2, and leaves out field 3, so the signature and type are
  // right and only the missing expiration can cause the refusal.
  ProtoBuffer noExpiration = initProtoBuffer();
  write(noExpiration, 1, ByteView(k.relay.data));
  write(noExpiration, 2, ByteView(k.client.data));
  finish(noExpiration);
  const Bytes type = hex("0302");
  struct Row {
    const char* what;
    Bytes bytes;
    EnvelopeError want;
  } rows[] = {
      {"signed by a key the voucher does not name", k.envelope(k.otherKey, type, payload),
       EnvelopeError::EnvelopeInvalidSignature},
      {"signed for another domain", k.envelope(k.relayKey, type, payload, "libp2p-routing-state"),
       EnvelopeError::EnvelopeInvalidSignature},
      {"another payload type", k.envelope(k.relayKey, hex("0301"), payload),
       EnvelopeError::EnvelopeWrongType},
      {"payload without expiration", k.envelope(k.relayKey, type, noExpiration.buffer),
       EnvelopeError::EnvelopeInvalidProtobuf},
      {"no voucher and a wrong type", k.envelope(k.relayKey, hex("0301"), hex("ff")),
       EnvelopeError::EnvelopeInvalidProtobuf},
      {"not an envelope", hex("ff"), EnvelopeError::EnvelopeInvalidProtobuf},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    auto got = SignedVoucher::decode(r.bytes);
    // ASSERT ends the test at the first row that decodes, so error() is read only from a failed
    // result.
    ASSERT_TRUE(got.isErr());
    EXPECT_EQ(got.error(), r.want);
  }
}

// In the second row the relay id is bad and the later fields are missing as well; IncorrectBlob is
// expected, so the bad id is reported ahead of the gaps. The last row has both ids but stops
// inside the expiration varint, 80 promising another byte.
TEST(RelayVoucher, PayloadDecodeNamesTheFirstBadField) {
  Keys k;
  EXPECT_EQ(decodeVoucher(encode(k.voucher)).value(), k.voucher);
  struct Row {
    const char* what;
    std::string hex;
    ProtoError want;
  } rows[] = {
      {"empty", "", ProtoError::RequiredFieldMissing},
      {"relay id not a peer id", "0a01ff", ProtoError::IncorrectBlob},
      {"no reserving peer", "0a22" + kPeerHex + "1801", ProtoError::RequiredFieldMissing},
      {"truncated", "0a22" + kPeerHex + "1222" + kPeerHex + "1880", ProtoError::VarintDecode},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    auto got = decodeVoucher(hex(r.hex));
    ASSERT_TRUE(got.isErr());
    EXPECT_EQ(got.error(), r.want);
  }
}

// protoc, as a black box on a schema written from the field tables, writes the
// bytes we write and reads ours back to the same bytes.
std::string escaped(const std::string& hexText) {
  std::string out;
  for (size_t i = 0; i < hexText.size(); i += 2) out += "\\x" + hexText.substr(i, 2);
  return out;
}

TEST(RelayMessagesProtoc, WritesAndReadsWhatWeDo) {
  RAVO_REQUIRE(testing::haveProtoc(), "protoc missing");
  const std::string peer = "peerId: \"" + escaped(kPeerHex) + "\"";
  const std::string addr = "addrs: \"" + escaped(kAddrHex) + "\"";
  Keys k;
  // Each row gives one value twice, as our encoded bytes and as protoc text, and the two must be
  // kept in step by hand. The largest 32-bit and 64-bit numbers are there to exercise the longest
  // varints, five and ten bytes.
  struct Row {
    std::string type;
    Bytes ours;
    std::string text;
  } rows[] = {
      {"HopMessage", encode(HopMessage{}).buffer, "msgType: Reserve"},
      {"HopMessage",
       encode(HopMessage{HopMessageType::Status, some(Peer{peerA(), {addrA()}}),
                         some(Reservation{UINT64_MAX, {addrA()}, some(Bytes{0, 1})}),
                         {UINT32_MAX, UINT64_MAX}, some(StatusV2::UnexpectedMessage)})
           .buffer,
       "msgType: Status peer { " + peer + " " + addr + " } reservation { expire: " +
           std::to_string(UINT64_MAX) + " " + addr + " svoucher: \"\\x00\\x01\" } limit { " +
           "duration: " + std::to_string(UINT32_MAX) + " data: " + std::to_string(UINT64_MAX) +
           " } status: UnexpectedMessage"},
      {"StopMessage",
       encode(StopMessage{StopMessageType::Connect, some(Peer{peerA(), {}}), {120, 131072},
                          none()})
           .buffer,
       "msgType: Connect peer { " + peer + " } limit { duration: 120 data: 131072 }"},
      {"StopMessage",
       encode(StopMessage{StopMessageType::Status, none(), {}, some(StatusV2::NoReservation)})
           .buffer,
       "msgType: Status status: NoReservation"},
      {"RelayMessage",
       encode(RelayMessage{some(RelayType::Hop), some(RelayPeer{peerA(), {addrA()}}),
                           some(RelayPeer{}), some(StatusV1::MalformedMessage)})
           .buffer,
       "msgType: Hop srcPeer { " + peer + " " + addr +
           " } dstPeer { peerId: \"\" } status: MalformedMessage"},
      {"Voucher", encode(k.voucher),
       "relayPeerId: \"" + escaped(toHex(k.relay.data)) + "\" reservingPeerId: \"" +
           escaped(toHex(k.client.data)) + "\" expiration: 1700000000"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    // The first direction: protoc encodes the text, and its bytes must equal ours, compared as hex
    // so that a mismatch is readable.
    std::string theirs = testing::protoc("relay.proto", "--encode=ravo.relay." + r.type, r.text);
    EXPECT_EQ(toHex(Bytes(theirs.begin(), theirs.end())), toHex(r.ours));
    // The other direction: protoc decodes our bytes to text. Building the string from iterators
    // keeps zero bytes, which even the shortest message, 08 00, contains.
    std::string read = testing::protoc("relay.proto", "--decode=ravo.relay." + r.type,
                                       std::string(r.ours.begin(), r.ours.end()));
    // Encoding that text again and comparing bytes avoids depending on how protoc lays out its
    // text, such as spacing or the form of its escapes.
    std::string again = testing::protoc("relay.proto", "--encode=ravo.relay." + r.type, read);
    EXPECT_EQ(toHex(Bytes(again.begin(), again.end())), toHex(r.ours));
  }
}

}  // namespace
}  // namespace ravo::relay
