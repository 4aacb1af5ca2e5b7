/*
 * Tests the discv5 message codec: one type byte followed by an RLP list that opens with the
 * request id. Hand-written hex goes through decodeMessage to pin each error text and the
 * leniencies of the decoder, while encodeMessage is checked both by exact bytes and by decoding
 * its output again. A decode gives either an error string or a message whose kind says which body
 * accessor may be used; reading the body of another kind ends the process.
 */
#include "discovery/eth/p2p/discoveryv5/messages_encoding.h"

#include <gtest/gtest.h>

#include "discovery/eth/rlp/default_writer.h"
#include "discv5_support.h"

namespace ravo {
namespace {

using testing::keyFromHex;
using testing::makeRecord;

Bytes hex(std::string_view h) {
  return hexToSeqByte(h);
}

// Success becomes the text "decoded", so a row that wrongly decodes fails the comparison with that
// word in place of an error.
std::string decodeError(std::string_view h) {
  auto r = decodeMessage(hex(h));
  return r.isErr() ? r.error() : "decoded";
}

// To read a row, take 01c58400000001: 01 is the type, c5 opens a list of five bytes, 84 announces
// a four-byte string and 00000001 is the request id. No enr-seq follows, so the ping is rejected.
// Most rows change one length or item of such a message. An unknown type is reported before the
// RLP is looked at, as the 0b row shows.
TEST(DecodeMessage, FailureTable) {
  // One row per text and rule; the bytes are the type and the RLP after it.
  struct Row {
    const char* name;
    const char* hex;
    const char* error;
  } rows[] = {
      {"empty input", "", "No message data"},
      {"type 0x0B, whatever follows", "0bc58300000001", "Invalid message type"},
      {"type 0xFF alone", "ff", "Invalid message type"},
      {"type alone", "01", "Invalid message encoding: no rlp list"},
      {"a blob, not a list", "0183010203", "Invalid message encoding: no rlp list"},
      {"a list header past the end", "01c5", "Invalid message encoding: no rlp list"},
      {"a 9-byte request id", "01ca89010203040506070809", "Invalid request-id"},
      {"a list as request id", "01c3c20101", "Invalid request-id"},
      {"an empty list", "01c0", "Invalid request-id"},
      {"type 0 with a valid list", "00c6840000000102", "Invalid message type"},
      {"ping with only its request id", "01c58400000001", "Invalid message encoding"},
      {"enr-seq of 9 bytes", "01cf840000000189010203040506070809", "Invalid message encoding"},
      {"pong ip of 5 bytes", "02ce8400000001018501020304058276", "Invalid message encoding"},
      {"pong ip of 3 bytes", "02cd84000000010183010203827600", "Invalid message encoding"},
      {"pong port of 3 bytes", "02ce840000000101847f00000183010203", "Invalid message encoding"},
      {"findnode distances as a blob", "03c784000000018101", "Invalid message encoding"},
      {"findnode distance of 3 bytes", "03ca8400000001c483010000", "Invalid message encoding"},
      {"nodes total of 5 bytes",
       "04cc840000000185010203040"
       "5c0",
       "Invalid message encoding"},
      {"nodes with a record that is no record", "04ca840000000101c3c20101",
       "Invalid message encoding"},
      {"talkreq without request", "05c9840000000183616263", "Invalid message encoding"},
  };
  for (const auto& r : rows) EXPECT_EQ(decodeError(r.hex), r.error) << r.name;
}

// In 01c28005 the 80 is an empty string, a valid request id, and 05 is the enr-seq. Eight bytes is
// the upper limit; the failure table has the nine-byte case.
TEST(DecodeMessage, RequestIdsOfZeroToEightBytes) {
  auto empty = decodeMessage(hex("01c28005"));
  ASSERT_TRUE(empty.isOk()) << empty.error();
  EXPECT_TRUE(empty.value().reqId.id.empty());
  EXPECT_EQ(empty.value().ping().enrSeq, 5u);
  auto eight = decodeMessage(hex("01ca88010203040506070805"));
  ASSERT_TRUE(eight.isOk());
  EXPECT_EQ(toHex(eight.value().reqId.id), "0102030405060708");
}

TEST(DecodeMessage, FieldsAreReadPastAShortListAndTrailingBytesIgnored) {
  // The list holds only the request id; the enr-seq is the byte after it.
  auto past = decodeMessage(hex("01c5840000000105"));
  ASSERT_TRUE(past.isOk()) << past.error();
  EXPECT_EQ(past.value().ping().enrSeq, 5u);
  // Extra items in the list and bytes after it change nothing.
  auto trailing =
      decodeMessage(hex("01c884000000010203"
                        "deadbeef"));
  ASSERT_TRUE(trailing.isOk()) << trailing.error();
  EXPECT_EQ(trailing.value().kind, MessageKind::ping);
  EXPECT_EQ(trailing.value().ping().enrSeq, 2u);
}

// The enr-seq may fill eight bytes and may start with a zero byte: 88 0001020304050607 reads as
// 0x01020304050607. The empty string 80 reads as 0.
TEST(DecodeMessage, IntegerWidths) {
  auto seq = decodeMessage(hex("01ce8400000001880001020304050607"));
  ASSERT_TRUE(seq.isOk()) << seq.error();
  EXPECT_EQ(seq.value().ping().enrSeq, 0x01020304050607u);
  auto zero = decodeMessage(hex("01c6840000000180"));
  ASSERT_TRUE(zero.isOk());
  EXPECT_EQ(zero.value().ping().enrSeq, 0u);
}

// The length of the ip item picks the family: 84 announces four bytes for IPv4, 90 announces
// sixteen for IPv6. Other lengths are errors in the failure table.
TEST(DecodeMessage, PongAddressFamilies) {
  auto v4 = decodeMessage(hex("02cd840000000101847f000001827661"));
  ASSERT_TRUE(v4.isOk()) << v4.error();
  EXPECT_EQ(v4.value().pong().ip, parseIpAddress("127.0.0.1"));
  EXPECT_EQ(v4.value().pong().port, 0x7661);
  auto v6 = decodeMessage(hex("02d98400000001019000000000000000000000000000000001827661"));
  ASSERT_TRUE(v6.isOk()) << v6.error();
  EXPECT_EQ(v6.value().pong().ip, parseIpAddress("::1"));
}

TEST(DecodeMessage, TopicKindsKeepOnlyTheirRequestId) {
  for (uint8_t type = 7; type <= 10; ++type) {
    // The body carries a nested list after the request id. It is the same for all four types and
    // must not stop the decoding.
    Bytes b = hex("c98401020304c3c20102");
    b.insert(b.begin(), type);
    auto m = decodeMessage(b);
    ASSERT_TRUE(m.isOk()) << m.error();
    EXPECT_EQ(static_cast<uint8_t>(m.value().kind), type);
    EXPECT_EQ(toHex(m.value().reqId.id), "01020304");
  }
}

TEST(DecodeMessage, TalkRequest) {
  auto m = decodeMessage(hex("05cd840000000183616263847265710a"));
  ASSERT_TRUE(m.isOk()) << m.error();
  EXPECT_EQ(m.value().talkReq().protocol, Bytes({'a', 'b', 'c'}));
  EXPECT_EQ(m.value().talkReq().request, Bytes({'r', 'e', 'q', '\n'}));
}

// The fixed seed gives the same ten keys on each call. The round-trip test relies on this, since
// it encodes one result and compares the decoded records with a second one.
std::vector<Record> tenRecords() {
  std::vector<Record> out;
  auto rng = testing::seededRng(7);
  for (int i = 0; i < 10; ++i)
    out.push_back(makeRecord(EthKeyPair::random(rng).seckey, i + 1,
                             parseIpAddress("10.0.0." + std::to_string(i + 1)), 9000));
  return out;
}

TEST(DecodeMessage, NodesRecords) {
  auto records = tenRecords();
  Bytes ten = encodeMessage(NodesMessage{1, records}, RequestId{{1}});
  auto m = decodeMessage(ten);
  ASSERT_TRUE(m.isOk()) << m.error();
  ASSERT_EQ(m.value().nodes().enrs.size(), 10u);
  EXPECT_EQ(m.value().nodes().enrs, records);

  // One record over the 300-byte limit, otherwise well formed.
  RlpWriter big;
  // The record comes to 374 bytes: 66 for the 64-byte blob with its header, one for the number,
  // one for the key and 303 for the value make 371, and the list header adds three.
  big.startList(4);
  big.writeBlob(ByteView(Bytes(64, 1)));
  big.writeInt(1);
  big.writeBlob(std::string_view("k"));
  big.writeBlob(ByteView(Bytes(300, 2)));
  Record oversized;
  // The bytes are assigned to raw directly, so nothing signs or measures the record before it is
  // put in a message.
  oversized.raw = big.take();
  Bytes one = encodeMessage(NodesMessage{1, {oversized}}, RequestId{{1}});
  EXPECT_EQ(decodeMessage(one).error(), "Invalid message encoding");
}

TEST(EncodeMessage, EveryKindTheNodeSendsRoundTrips) {
  // The leading zero byte is deliberate input: an id handled as a number would lose it and come
  // back shorter.
  RequestId id{{0, 1, 2, 3, 4, 5, 6, 7}};
  {
    auto m = decodeMessage(encodeMessage(PingMessage{77}, id)).value();
    EXPECT_EQ(m.kind, MessageKind::ping);
    EXPECT_EQ(m.reqId, id);
    EXPECT_EQ(m.ping().enrSeq, 77u);
  }
  for (const char* ip : {"1.2.3.4", "2001:db8::7"}) {
    // The sequence number and the port are at the top of their ranges, so a field cut to a
    // narrower type would show up here.
    PongMessage p{UINT64_MAX, parseIpAddress(ip), 65535};
    auto m = decodeMessage(encodeMessage(p, id)).value();
    EXPECT_EQ(m.pong().enrSeq, p.enrSeq);
    EXPECT_EQ(m.pong().ip, p.ip);
    EXPECT_EQ(m.pong().port, p.port);
  }
  {
    // The list holds both ends of the distance range: 256 needs two bytes, while 0 is written as
    // the empty string.
    FindNodeMessage f{{256, 255, 1, 0}};
    EXPECT_EQ(decodeMessage(encodeMessage(f, id)).value().findNode().distances, f.distances);
  }
  {
    auto m = decodeMessage(encodeMessage(NodesMessage{3, tenRecords()}, id)).value();
    EXPECT_EQ(m.nodes().total, 3u);
    EXPECT_EQ(m.nodes().enrs, tenRecords());
  }
  {
    auto m = decodeMessage(encodeMessage(TalkRespMessage{{9, 8, 7}}, id)).value();
    EXPECT_EQ(m.talkResp().response, Bytes({9, 8, 7}));
  }
}

// The IPv4 pong is 02 for the type, ca for ten bytes of list, 01 for the id, 01 for the enr-seq,
// 84 7f000001 for the ip and 82 765f for port 30303. With sixteen address bytes the list grows to
// 22, hence d6.
TEST(EncodeMessage, PongWritesTheFamilysWidth) {
  RequestId id{{1}};
  EXPECT_EQ(toHex(encodeMessage(PongMessage{1, parseIpAddress("127.0.0.1"), 30303}, id)),
            "02ca0101847f00000182765f");
  EXPECT_EQ(toHex(encodeMessage(PongMessage{1, parseIpAddress("::1"), 30303}, id)),
            "02d6010190000000000000000000000000000000018276"
            "5f");
  // The id keeps its three leading zeros as the string 84 00000001; written as an integer it would
  // shrink to 01.
  EXPECT_EQ(toHex(encodeMessage(PingMessage{2}, RequestId{{0, 0, 0, 1}})), "01c6840000000102");
}

TEST(RequestId, InitDrawsEightBytes) {
  testing::ScriptedRng rng;
  rng.push("0102030405060708");
  EXPECT_EQ(toHex(RequestId::init(rng.fill()).id), "0102030405060708");
  // Nothing left in the script means that init took all eight bytes.
  EXPECT_EQ(rng.left(), 0u);
  RequestIdHash h;
  // Equal ids held in separate objects must hash alike, or a lookup in a hashed container would
  // miss them.
  EXPECT_EQ(h(RequestId{{1, 2}}), h(RequestId{{1, 2}}));
}

// EXPECT_DEATH runs the statement in a child process, so the abort does not end the test run, and
// matches the text against what the child wrote to stderr.
TEST(MessageDeathTest, ReadingAnotherKindsBodyIsADefect) {
  discv5::Message m(RequestId{}, PingMessage{1});
  EXPECT_DEATH((void)m.pong(),
               "field 'pong' is not accessible for type 'Message' using 'kind = ping'");
}

}  // namespace
}  // namespace ravo
