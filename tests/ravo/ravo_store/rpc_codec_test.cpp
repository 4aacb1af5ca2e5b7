/*
 * Checks the wire form of store queries and responses against fixed bytes and against two
 * independent protobuf implementations. The builders below make one request and one response, and
 * the hex constants beside them hold their expected encodings; the encoding, framing, round-trip
 * and interop tests all lean on this pairing, so a builder and its constant must change together.
 * Further tests cover defaults, malformed input, hash lengths, error texts and the JSON form. The
 * protoc and protobufjs tests depend on tools installed on the machine.
 */
#include "ravo/ravo_store/rpc_codec.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdio>
#include <fstream>
#include <string>

#include "foundation/base64.h"
#include "js_peer.h"
#include "test_support.h"

namespace ravo {
namespace {

Bytes hex(std::string_view h) {
  return hexToSeqByte(h);
}

// Repeats any text, not just hex: rep("11", 32) gives the 64 digits of a 32-byte hash, and the
// protoc tests repeat escaped characters with it.
std::string rep(std::string_view byteHex, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += byteHex;
  return out;
}

RavoMessageHash filled(uint8_t b) {
  RavoMessageHash h;
  h.data.fill(b);
  return h;
}

// Sets each field that the encoding can carry. The negative start time exercises the signed
// encoding, in which -1 goes out as 01 and 2 as 04, and the limit of 300 needs a two-byte varint,
// ac 02.
StoreQueryRequest fullRequest() {
  StoreQueryRequest r;
  r.requestId = "r";
  r.includeData = true;
  r.pubsubTopic = ok(std::string("p"));
  r.contentTopics = {"a", "b"};
  r.startTime = ok(int64_t{-1});
  r.endTime = ok(int64_t{2});
  r.messageHashes = {filled(0x11)};
  r.paginationCursor = ok(filled(0x22));
  r.paginationForward = PagingDirection::FORWARD;
  r.paginationLimit = ok(uint64_t{300});
  return r;
}

RavoMessage smallMessage() {
  RavoMessage m;
  m.payload = toBytes("x");
  m.contentTopic = "c";
  return m;
}

StoreQueryResponse fullResponse() {
  StoreQueryResponse r;
  r.requestId = "r";
  r.statusCode = 200;
  r.statusDesc = "OK";
  // The first entry has message and topic, the second just its hash, so both legal shapes of an
  // entry are covered.
  r.messages.push_back({filled(0x33), ok(smallMessage()), ok(std::string("t"))});
  r.messages.push_back({filled(0x55), {}, {}});
  r.paginationCursor = ok(filled(0x44));
  return r;
}

// The message sets two fields, yet its zero version, timestamp and flag and its empty meta and
// proof are written as well. Its 18 bytes are the 0x12 length in front of it wherever it is
// embedded.
const std::string kSmallMessage = "0a0178120163180050005a00aa0100f80100";
const std::string kFullRequest =
    "0a017210015201705a01615a0162600168"
    "04a20120" +
    rep("11", 32) + "9a0320" + rep("22", 32) + "a00301a803ac02";
// The first entry takes 34 bytes for the hash, 20 for the message and 3 for the topic: 57, or
// 0x39. The second is a hash alone, 34 bytes or 0x22.
const std::string kFullResponse =
    "0a017250c8015a024f4ba20139"
    "0a20" +
    rep("33", 32) + "1212" + kSmallMessage + "1a0174" + "a201220a20" + rep("55", 32) + "9a0320" +
    rep("44", 32);

TEST(StoreRpcCodec, EncodingsAreByteExact) {
  EXPECT_EQ(toHex(encode(fullRequest()).buffer), kFullRequest);
  EXPECT_EQ(toHex(encode(fullResponse()).buffer), kFullResponse);
  // An empty id is still field 1; data flag and direction always go out.
  EXPECT_EQ(toHex(encode(StoreQueryRequest{}).buffer), "0a001000a00300");
  EXPECT_EQ(toHex(encode(StoreQueryResponse{}).buffer), "0a0050005a00");
  // An entry with only one of message and topic carries neither.
  EXPECT_EQ(toHex(encode(RavoMessageKeyValue{filled(0), ok(smallMessage()), {}}).buffer),
            "0a20" + rep("00", 32));
}

// A response framed in place for its stream is its encoding behind its
// varint length, byte for byte, within the room reserved for it; its
// entries are let go of as they are written. A page of large messages has a
// length of three bytes and more.
TEST(StoreRpcCodec, FramesAreTheEncodingBehindItsLength) {
  StoreQueryResponse large = fullResponse();
  // Each round changes the hash and the payload bytes, so entries written in the wrong order or
  // twice would show in the comparison.
  for (uint8_t i = 0; i < 3; ++i) {
    RavoMessage m = smallMessage();
    m.payload.assign(100'000, i);
    m.meta = toBytes("meta");
    m.timestamp = -5;
    large.messages.push_back({filled(i), ok(m), ok(std::string("/ravo/2/rs/1/0"))});
  }
  struct Case {
    const char* name;
    StoreQueryResponse response;
    std::string prefix;
  };
  // Each prefix is the encoding's length as a varint, low seven bits first. 8e 01 is 14 + 1 * 128
  // = 142 bytes. e4 aa 12 is 100 + 42 * 128 + 18 * 16384 = 300,388 bytes: the same 142 and three
  // entries of 100,082.
  const Case cases[] = {
      {"empty", StoreQueryResponse{}, "06"},
      {"full", fullResponse(), "8e 01"},
      {"large", large, "e4 aa 12"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string prefix = c.prefix;
    // The spaces in the table are there for the reader and must go before the prefix is compared
    // with plain hex.
    std::erase(prefix, ' ');
    const std::string encoded = toHex(encode(c.response).buffer);
    const Bytes frame = encodeFrame(c.response);
    EXPECT_EQ(toHex(frame), prefix + encoded);
    // The bound may be larger than the frame but not smaller, since the frame is built inside the
    // room it reserves.
    EXPECT_LE(frame.size(), frameBound(c.response));
  }
}

TEST(StoreRpcCodec, FullRecordsRoundTrip) {
  auto req = decodeStoreQueryRequest(hex(kFullRequest));
  ASSERT_TRUE(req.isOk()) << genericText(req.error());
  // Encoding the decoded record again compares all its fields at once: a field lost or changed on
  // the way would alter the bytes.
  EXPECT_EQ(toHex(encode(req.value()).buffer), kFullRequest);
  auto resp = decodeStoreQueryResponse(hex(kFullResponse));
  ASSERT_TRUE(resp.isOk()) << genericText(resp.error());
  EXPECT_EQ(toHex(encode(resp.value()).buffer), kFullResponse);
  // Asserted, because the lines below index into the entries.
  ASSERT_EQ(resp.value().messages.size(), 2u);
  EXPECT_EQ(resp.value().messages[0].message.value(), smallMessage());
  EXPECT_FALSE(resp.value().messages[1].pubsubTopic.isOk());
}

// Absent optional fields must read as not set instead of as zero or empty text, and an absent
// direction means backward.
TEST(StoreRpcCodec, RequestWithOnlyItsIdReadsTheDefaults) {
  auto r = decodeStoreQueryRequest(hex("0a026162"));
  ASSERT_TRUE(r.isOk());
  const auto& q = r.value();
  EXPECT_EQ(q.requestId, "ab");
  EXPECT_FALSE(q.includeData);
  EXPECT_FALSE(q.pubsubTopic.isOk());
  EXPECT_TRUE(q.contentTopics.empty());
  EXPECT_FALSE(q.startTime.isOk());
  EXPECT_FALSE(q.endTime.isOk());
  EXPECT_TRUE(q.messageHashes.empty());
  EXPECT_FALSE(q.paginationCursor.isOk());
  EXPECT_EQ(q.paginationForward, PagingDirection::BACKWARD);
  EXPECT_FALSE(q.paginationLimit.isOk());
}

TEST(StoreRpcCodec, MalformedRecordsGiveTheirError) {
  // Each row breaks one rule and names the exact error. In the truncated varint, for example, the
  // last byte 80 announces another byte that does not come; in the field cut short, a length of 5
  // is followed by a single byte.
  struct Case {
    const char* name;
    int record;  // 0 request, 1 response, 2 key-value
    std::string bytes;
    std::string text;
  } cases[] = {
      {"request without id", 0, "1001a00301",
       "(kind: MissingRequiredField, field: \"request_id\")"},
      {"direction 2", 0, "0a00a00302", "(kind: DecodeFailure, error: IncorrectBlob)"},
      {"truncated varint", 0, "0a001080", "(kind: DecodeFailure, error: VarintDecode)"},
      {"response without status text", 1, "0a0050c801",
       "(kind: MissingRequiredField, field: \"status_desc\")"},
      {"response without code", 1, "0a005a00",
       "(kind: MissingRequiredField, field: \"status_code\")"},
      {"entry with bad message", 1, "0a0050005a00a201260a20" + rep("00", 32) + "12001a00",
       "(kind: MissingRequiredField, field: \"payload\")"},
      // A failing entry yields to a framing error after it and to a missing
      // required field, whatever their order in the buffer.
      {"bad entry, then a field cut short", 1,
       "0a0050005a00a201260a20" + rep("00", 32) + "12001a00" + "1a05ab",
       "(kind: DecodeFailure, error: MessageIncomplete)"},
      {"bad entry without status text", 1, "0a0050c801a201260a20" + rep("00", 32) + "12001a00",
       "(kind: MissingRequiredField, field: \"status_desc\")"},
      {"entry without hash", 2, "1a0174", "(kind: MissingRequiredField, field: \"message_hash\")"},
  };
  for (const auto& c : cases) {
    Bytes b = hex(c.bytes);
    // The three decoders return different result types but share the error type, so the error is
    // copied out and checked in one place.
    ProtobufError e;
    if (c.record == 0) {
      auto r = decodeStoreQueryRequest(b);
      ASSERT_TRUE(r.isErr()) << c.name;
      e = r.error();
    } else if (c.record == 1) {
      auto r = decodeStoreQueryResponse(b);
      ASSERT_TRUE(r.isErr()) << c.name;
      e = r.error();
    } else {
      auto r = decodeRavoMessageKeyValue(b);
      ASSERT_TRUE(r.isErr()) << c.name;
      e = r.error();
    }
    EXPECT_EQ(genericText(e), c.text) << c.name;
  }
}

// A message without its topic, or a topic without its message, is not an error: the entry decodes
// with its hash and drops the lone half. The encoder follows the same rule.
TEST(StoreRpcCodec, EntriesWithHalfAPairCarryNeither) {
  // Both items must be std::string for the list's type to be deduced, hence the explicit
  // conversion of the second.
  for (std::string tail : {"1212" + kSmallMessage, std::string("1a0174")}) {
    auto r = decodeRavoMessageKeyValue(hex("0a20" + rep("33", 32) + tail));
    ASSERT_TRUE(r.isOk()) << tail;
    EXPECT_FALSE(r.value().message.isOk()) << tail;
    EXPECT_FALSE(r.value().pubsubTopic.isOk()) << tail;
  }
}

// A 31-byte cursor (length 1f) gets a zero byte at its end, and a 33-byte one (length 21) loses
// its last byte, cc. Neither length is refused.
TEST(StoreRpcCodec, HashesArePaddedOrCutTo32Bytes) {
  auto shortCursor = decodeStoreQueryResponse(hex("0a0050005a009a031f" + rep("aa", 31)));
  ASSERT_TRUE(shortCursor.isOk());
  EXPECT_EQ(toHex(ByteView(shortCursor.value().paginationCursor.value().data)),
            rep("aa", 31) + "00");
  auto longCursor = decodeStoreQueryRequest(hex("0a009a0321" + rep("bb", 32) + "cc"));
  ASSERT_TRUE(longCursor.isOk());
  EXPECT_EQ(longCursor.value().paginationCursor.value(), filled(0xbb));
}

TEST(StoreRpcCodec, StatusCodesAndErrorTexts) {
  // 200 means success and so has no error code of its own; it reads as UNKNOWN, just like the
  // unassigned 7.
  EXPECT_EQ(parse(200), ErrorCode::UNKNOWN);
  EXPECT_EQ(parse(7), ErrorCode::UNKNOWN);
  EXPECT_EQ(parse(503), ErrorCode::SERVICE_UNAVAILABLE);
  // Codes 300, 400 and 504 put the given description into their text, while 429, 503 and the
  // unknown ones drop it.
  struct Case {
    uint32_t code;
    const char* text;
  } cases[] = {{0, "UNKNOWN"},
               {300, "BAD_RESPONSE: why"},
               {400, "BAD_REQUEST: why"},
               {429, "TOO_MANY_REQUESTS"},
               {503, "SERVICE_UNAVAILABLE"},
               {504, "PEER_DIAL_FAILURE: why"},
               {201, "UNKNOWN"}};
  for (const auto& c : cases)
    EXPECT_EQ(toString(StoreError::init(c.code, "why")), c.text) << c.code;
}

TEST(StoreRpcCodec, HexFormAndJsonAreByteExact) {
  // A single 1 in the last byte makes the byte order visible: the hex form must end in 01, not
  // begin with it.
  RavoMessageHash last{};
  last.data[31] = 1;
  RavoMessage m;
  m.contentTopic = "c\"";
  m.meta = {1, 2};
  m.version = 1;
  m.timestamp = 5;
  m.ephemeral = true;
  StoreQueryResponse r;
  r.requestId = "id";
  r.statusCode = 200;
  r.statusDesc = "OK";
  // The topic ends in a byte that is not valid UTF-8. The JSON must still be valid text, so the
  // replacement character, ef bf bd, is expected in its place.
  r.messages.push_back({last, ok(m), ok(std::string("t\xff"))});
  r.messages.push_back({last, {}, {}});
  auto h = toHex(r);
  EXPECT_EQ(h.messages[0].messageHash, "0x" + rep("00", 31) + "01");
  EXPECT_FALSE(h.paginationCursor.isOk());
  std::string hash = "\"0x" + rep("00", 31) + "01\"";
  EXPECT_EQ(toJson(h),
            "{\"requestId\":\"id\",\"statusCode\":200,\"statusDesc\":\"OK\",\"messages\":[{"
            "\"messageHash\":" +
                hash +
                ",\"message\":{\"payload\":[],\"contentTopic\":\"c\\\"\",\"meta\":[1,2],"
                "\"version\":1,\"timestamp\":5,\"ephemeral\":true,\"proof\":[]},"
                "\"pubsubTopic\":\"t\xef\xbf\xbd\"},{\"messageHash\":" +
                hash + ",\"message\":null,\"pubsubTopic\":null}],\"paginationCursor\":null}");
  r.paginationCursor = ok(last);
  std::string withCursor = toJson(toHex(r));
  // The tail has 88 characters: 19 for the quoted name and colon, 68 for the quoted hash with its
  // 0x, and 1 for the closing brace.
  EXPECT_EQ(withCursor.substr(withCursor.size() - 88), "\"paginationCursor\":" + hash + "}");
}

// protoc, from our .proto, as an independent reader and writer of the records.
class StoreProtoc : public ::testing::Test {
 protected:
  void SetUp() override {
    // A nonzero exit status means that protoc could not be run, so these tests do not go on
    // without it.
    if (std::system("protoc --version > /dev/null 2>&1") != 0) RAVO_MISSING("no protoc");
  }

  static std::string run(const std::string& args, ByteView input) {
    // mkstemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char in[] = "/tmp/ravo-store-protoc-XXXXXX";
    int fd = mkstemp(in);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::write(fd, input.data(), input.size()), static_cast<ssize_t>(input.size()));
    close(fd);
    std::string dir = testing::testdataPath("../interop/records");
    // The record is passed through a file because it may hold any byte, which a command line could
    // not carry. Error output is merged into the result, so a protoc complaint appears in the
    // failed comparison.
    std::string cmd =
        "protoc -I " + dir + " " + args + " " + dir + "/store_query.proto < " + in + " 2>&1";
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
      char buf[4096];
      size_t n;
      while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
      pclose(p);
    }
    // pclose has waited for the command by now, so protoc is done reading the file.
    std::remove(in);
    return out;
  }
};

// Spells a byte as a backslash and three octal digits, the way protoc's text form shows
// unprintable bytes: 0x11 becomes \021.
std::string octal(uint8_t b, int n) {
  char one[8];
  std::snprintf(one, sizeof one, "\\%03o", b);
  return rep(one, n);
}

TEST_F(StoreProtoc, DecodesOurRecords) {
  // protoc prints bytes as escaped text, so the fill values look different: 0x11 is unprintable
  // and comes in octal, while 0x22 is the quote character and comes with a backslash.
  EXPECT_EQ(run("--decode=ravo.StoreQueryRequest", encode(fullRequest()).buffer),
            "request_id: \"r\"\ninclude_data: true\npubsub_topic: \"p\"\ncontent_topics: \"a\"\n"
            "content_topics: \"b\"\ntime_start: -1\ntime_end: 2\nmessage_hashes: \"" +
                octal(0x11, 32) + "\"\npagination_cursor: \"" + rep("\\\"", 32) +
                "\"\npagination_forward: true\npagination_limit: 300\n");
  // The fill bytes 0x33, 0x55 and 0x44 are the printable characters 3, U and D. The second entry
  // shows a hash and nothing else, so no empty message or topic is sent for it.
  EXPECT_EQ(
      run("--decode=ravo.StoreQueryResponse", encode(fullResponse()).buffer),
      "request_id: \"r\"\nstatus_code: 200\nstatus_desc: \"OK\"\nmessages {\n  message_hash: \"" +
          std::string("3") + rep("3", 31) +
          "\"\n  message {\n    payload: \"x\"\n    content_topic: \"c\"\n    version: 0\n"
          "    timestamp: 0\n    meta: \"\"\n    proof: \"\"\n    ephemeral: false\n  }\n"
          "  pubsub_topic: \"t\"\n}\nmessages {\n  message_hash: \"" +
          rep("U", 32) + "\"\n}\npagination_cursor: \"" + rep("D", 32) + "\"\n");
}

TEST_F(StoreProtoc, WritesRecordsWeDecode) {
  std::string reqText =
      "request_id: \"q\" include_data: true content_topics: \"x\" content_topics: \"y\" "
      "time_start: -5 time_end: 9 message_hashes: \"ab\" pagination_forward: true "
      "pagination_limit: 7";
  std::string out = run("--encode=ravo.StoreQueryRequest", toBytes(reqText));
  auto req = decodeStoreQueryRequest(toBytes(out));
  ASSERT_TRUE(req.isOk()) << out;
  StoreQueryRequest want;
  want.requestId = "q";
  want.includeData = true;
  want.contentTopics = {"x", "y"};
  want.startTime = ok(int64_t{-5});
  want.endTime = ok(int64_t{9});
  // The text gives a two-byte hash, so the expected value goes through fromBytes to reach the full
  // 32 bytes, as the decoder's does.
  want.messageHashes = {RavoMessageHash::fromBytes(toBytes("ab"))};
  want.paginationForward = PagingDirection::FORWARD;
  want.paginationLimit = ok(uint64_t{7});
  // The comparison is made on our own encoding of both records, so it does not depend on how
  // protoc orders or omits fields.
  EXPECT_EQ(toHex(encode(req.value()).buffer), toHex(encode(want).buffer));

  std::string respText =
      "request_id: \"q\" status_code: 503 status_desc: \"busy\" messages { message_hash: "
      "\"h\" message { payload: \"p\" content_topic: \"c\" timestamp: -3 } pubsub_topic: \"t\" } "
      "pagination_cursor: \"z\"";
  out = run("--encode=ravo.StoreQueryResponse", toBytes(respText));
  auto resp = decodeStoreQueryResponse(toBytes(out));
  ASSERT_TRUE(resp.isOk()) << out;
  const auto& r = resp.value();
  EXPECT_EQ(r.statusCode, 503u);
  EXPECT_EQ(r.statusDesc, "busy");
  ASSERT_EQ(r.messages.size(), 1u);
  EXPECT_EQ(r.messages[0].messageHash, RavoMessageHash::fromBytes(toBytes("h")));
  // The negative time shows that both sides agree on the signed encoding. The message leaves out
  // version, meta and the other optional fields, which must not stop it from decoding.
  EXPECT_EQ(r.messages[0].message.value().timestamp, -3);
  EXPECT_EQ(r.messages[0].pubsubTopic.value(), "t");
  EXPECT_EQ(r.paginationCursor.value(), RavoMessageHash::fromBytes(toBytes("z")));
}

// protobufjs, from the same .proto, writes what we write and reads what we write.
TEST(StoreProtobufJs, RecordsBothWays) {
  RAVO_REQUIRE(testing::jsPeerAvailable({"protobufjs"}), "node or protobufjs missing");
  // JSON has no byte type, so hashes travel to the JavaScript side as base64, and the 64-bit
  // numbers in the request below travel as strings.
  std::string hash32 = base64::encode(Bytes(32, 0x11));
  std::string cursor32 = base64::encode(Bytes(32, 0x22));
  // Two jobs go out in one call and the answers come back in the same order: first the request
  // encoded by protobufjs, then our response decoded by it.
  testing::Json answers = testing::askJsPeer(
      "records_peer.mjs",
      {"{\"op\":\"storeEncode\",\"type\":\"StoreQueryRequest\",\"obj\":{\"requestId\":\"r\","
       "\"includeData\":true,\"pubsubTopic\":\"p\",\"contentTopics\":[\"a\",\"b\"],"
       "\"timeStart\":\"-1\",\"timeEnd\":\"2\",\"messageHashes\":[\"" +
           hash32 + "\"],\"paginationCursor\":\"" + cursor32 +
           "\",\"paginationForward\":true,\"paginationLimit\":\"300\"}}",
       "{\"op\":\"storeDecode\",\"type\":\"StoreQueryResponse\",\"hex\":\"" + kFullResponse +
           "\"}"});
  ASSERT_FALSE(answers[0].has("error")) << answers[0]["error"].str;
  EXPECT_EQ(answers[0]["hex"].str, kFullRequest);
  ASSERT_FALSE(answers[1].has("error")) << answers[1]["error"].str;
  const testing::Json& obj = answers[1]["obj"];
  EXPECT_EQ(obj["requestId"].str, "r");
  EXPECT_EQ(obj["statusDesc"].str, "OK");
  EXPECT_EQ(obj["messages"].size(), 2u);
  EXPECT_EQ(obj["messages"][0]["pubsubTopic"].str, "t");
  EXPECT_EQ(obj["messages"][0]["message"]["contentTopic"].str, "c");
  EXPECT_EQ(obj["messages"][1]["messageHash"].str, base64::encode(Bytes(32, 0x55)));
  // The entry that has a hash alone must arrive with no message field, not with an empty message.
  EXPECT_FALSE(obj["messages"][1].has("message"));
  EXPECT_EQ(obj["paginationCursor"].str, base64::encode(Bytes(32, 0x44)));
}

}  // namespace
}  // namespace ravo
