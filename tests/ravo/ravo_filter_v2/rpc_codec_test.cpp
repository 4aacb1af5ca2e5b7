// The filter records on the wire: exact bytes, the decoders' failure rules,
// the text forms, and protoc and protobufjs reading and writing the same
// records from the schema in tests/interop/records/filter.proto.
#include "ravo/ravo_filter_v2/rpc_codec.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "interop/protobufjs_oracle.h"
#include "ravo/ravo_filter_v2/common.h"
#include "test_support.h"

namespace ravo {
namespace {

// Reads two hex digits at every third position and skips the character after them unchecked, so
// the trailing space is optional: "0A 02 " and "0A 02" both give two bytes. Writing the bound as i
// + 1 < size also keeps an empty text from underflowing.
Bytes hex(std::string_view h) {
  Bytes out;
  for (size_t i = 0; i + 1 < h.size(); i += 3)
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

// Returns a copy, so the result outlives the temporary that encode() hands in.
Bytes bytesOf(const ProtoBuffer& pb) {
  return pb.buffer;
}

// Takes its first argument by value, so the caller's bytes stay as they were and calls can be
// nested. A literal passed as text ends at its first zero byte.
Bytes cat(Bytes a, std::string_view text) {
  a.insert(a.end(), text.begin(), text.end());
  return a;
}

// 47 characters long, which is the 0x2F length byte expected before it on the wire.
constexpr std::string_view kRateText = "filter request rejected due rate limit exceeded";

// A tag byte is the field number times 8 plus the wire type: 0A is field 1 with a length, 10 is
// field 2 as a varint, 5A is field 11 with a length. Field 10 differs by record: the request's
// topic has a length (52), the response's status is a varint (50).
TEST(FilterCodec, ExactBytes) {
  // The ping type is 0 and is still written (10 00), while the absent topic and the empty list
  // leave no bytes.
  FilterSubscribeRequest ping{"ab", FilterSubscribeType::SUBSCRIBER_PING, {}, {}};
  EXPECT_EQ(bytesOf(encode(ping)), hex("0A 02 61 62 10 00 "));
  // 200 takes two varint bytes, low seven bits first: C8 gives 72, and 01 adds 128.
  FilterSubscribeResponse okAnswer{"ab", 200, "OK"};
  EXPECT_EQ(bytesOf(encode(okAnswer)), hex("0A 02 61 62 50 C8 01 5A 02 4F 4B "));
  // Without a description, field 11 is left out altogether rather than written with length 0.
  FilterSubscribeResponse bare{"ab", 200, std::nullopt};
  EXPECT_EQ(bytesOf(encode(bare)), hex("0A 02 61 62 50 C8 01 "));
  // 429 is AD 03, that is 45 + 3 * 128. The header takes 10 bytes and the text 47, hence 57.
  FilterSubscribeResponse limited{"N/A", 429, std::string(kRateText)};
  Bytes wire = bytesOf(encode(limited));
  EXPECT_EQ(wire.size(), 57u);
  EXPECT_EQ(wire, cat(hex("0A 03 4E 2F 41 50 AD 03 5A 2F "), kRateText));
  // An empty request id is still written, as 0A 00, because the decoder refuses a request without
  // field 1.
  FilterSubscribeRequest empty{"", FilterSubscribeType::UNSUBSCRIBE_ALL, {}, {}};
  EXPECT_EQ(bytesOf(encode(empty)), hex("0A 00 10 03 "));
  // A topic that is present but empty gives 52 00, unlike an absent one. The content topics keep
  // their order and the repeated "a".
  FilterSubscribeRequest sub{"x", FilterSubscribeType::SUBSCRIBE, "", {"a", "b", "a"}};
  EXPECT_EQ(bytesOf(encode(sub)), hex("0A 01 78 10 01 52 00 5A 01 61 5A 01 62 5A 01 61 "));
}

// Compares whole records, so a topic that is absent must come back absent and an empty one empty.
// The repeated content topic must survive as well.
TEST(FilterCodec, RoundTrips) {
  for (const auto& req : {
           FilterSubscribeRequest{"", FilterSubscribeType::SUBSCRIBER_PING, {}, {}},
           FilterSubscribeRequest{"ab", FilterSubscribeType::SUBSCRIBE, "/t", {"a", "b", "a"}},
           FilterSubscribeRequest{"ab", FilterSubscribeType::UNSUBSCRIBE, "", {}},
           FilterSubscribeRequest{"ab", FilterSubscribeType::UNSUBSCRIBE_ALL, {}, {"c"}},
       }) {
    auto back = decodeFilterSubscribeRequest(bytesOf(encode(req)));
    ASSERT_TRUE(back.isOk()) << toString(req);
    EXPECT_EQ(back.value(), req);
  }
  FilterSubscribeResponse res{"id", 404, "NOT_FOUND: x"};
  EXPECT_EQ(decodeFilterSubscribeResponse(bytesOf(encode(res))).value(), res);
  // The negative timestamp checks that the sign survives the trip.
  MessagePush push{RavoMessage{{1, 2}, "/a/1/b/proto", {3}, 1, -5, true, {}}, "/ravo/2/rs/1/0"};
  EXPECT_EQ(decodeMessagePush(bytesOf(encode(push))).value(), push);
}

// Each decoder on bytes it must refuse or read in a particular way.
TEST(FilterCodec, RequestDecoding) {
  struct Row {
    const char* name;
    Bytes bytes;
    std::string error;  // empty: decodes
  };
  // A known field with the wrong wire type counts as absent: for field 1 that is an error, for
  // field 2 the type falls back to ping. Types run from 0 to 3, so 4 is the first one refused. In
  // 0F the low three bits are 7, which is no wire type. FF FF FF never ends its varint, and 5A 09
  // 61 announces nine bytes where one is left.
  std::vector<Row> rows = {
      {"field 1 alone is a ping", hex("0A 01 61 "), ""},
      {"no field 1", hex("10 01 52 01 74 5A 01 61 "), "MissingRequiredField request_id"},
      {"field 1 as a varint", hex("08 05 10 01 "), "MissingRequiredField request_id"},
      {"type 7", hex("0A 01 61 10 07 "), "IncorrectBlob"},
      {"type 4", hex("0A 01 61 10 04 "), "IncorrectBlob"},
      {"type as a length field is absent", hex("0A 01 61 12 01 07 "), ""},
      {"garbage", hex("FF FF FF "), "VarintDecode"},
      {"length past the end", hex("0A 05 61 "), "MessageIncomplete"},
      {"bad wire type after valid fields", hex("0A 01 61 0F "), "BadWireType"},
      {"malformed field 11 fails the lookup", hex("0A 01 61 5A 09 61 "), "MessageIncomplete"},
      {"unknown fields skipped", hex("0A 01 61 18 05 62 01 7A "), ""},
  };
  for (const auto& row : rows) {
    auto r = decodeFilterSubscribeRequest(row.bytes);
    if (row.error.empty()) {
      // The streamed text is evaluated only when the assertion fails, so error() is not called on
      // a successful result.
      ASSERT_TRUE(r.isOk()) << row.name << ": " << toString(r.error());
    } else {
      ASSERT_TRUE(r.isErr()) << row.name;
      EXPECT_EQ(toString(r.error()), row.error) << row.name;
    }
  }
  // With field 1 alone the type defaults to ping, and the topic is absent rather than empty.
  auto ping = decodeFilterSubscribeRequest(hex("0A 01 61 ")).value();
  EXPECT_EQ(ping.filterSubscribeType, FilterSubscribeType::SUBSCRIBER_PING);
  EXPECT_FALSE(ping.pubsubTopic);
  EXPECT_TRUE(ping.contentTopics.empty());
  // The last occurrence of a singular field wins; field 11 keeps every one.
  auto twice = decodeFilterSubscribeRequest(hex("0A 01 61 10 01 0A 01 62 10 02 5A 01 63 ")).value();
  // The id comes from the second 0A (62, "b") and the type from the second field 2 (10 02), not
  // from 10 01.
  EXPECT_EQ(twice.requestId, "b");
  EXPECT_EQ(twice.filterSubscribeType, FilterSubscribeType::UNSUBSCRIBE);
}

TEST(FilterCodec, ResponseAndPushDecoding) {
  // The status is required even when a description is there.
  EXPECT_EQ(toString(decodeFilterSubscribeResponse(hex("0A 01 61 5A 01 62 ")).error()),
            "MissingRequiredField status_code");
  EXPECT_EQ(toString(decodeFilterSubscribeResponse(hex("50 C8 01 ")).error()),
            "MissingRequiredField request_id");
  // A status of 0 that is written out counts as present, so the response decodes.
  EXPECT_FALSE(decodeFilterSubscribeResponse(hex("0A 01 61 50 00 ")).value().statusDesc);
  // The fifth byte puts 0x10 at bit 28, which makes 2^32, one more than 32 bits hold. It is
  // refused, not cut down to 0.
  EXPECT_EQ(toString(decodeFilterSubscribeResponse(hex("0A 01 61 50 80 80 80 80 10 ")).error()),
            "VarintDecode");

  // Field 1 holds a message without its payload: that message's own error.
  EXPECT_EQ(toString(decodeMessagePush(hex("0A 03 12 01 61 12 01 74 ")).error()),
            "MissingRequiredField payload");
  EXPECT_EQ(toString(decodeMessagePush(hex("12 01 74 ")).error()), "MissingRequiredField message");
  // The inner message is complete, since a payload of length 0 (0A 00) counts as present. The
  // error therefore moves on to the outer record's topic.
  EXPECT_EQ(toString(decodeMessagePush(hex("0A 06 0A 00 12 02 63 74 ")).error()),
            "MissingRequiredField pubsub_topic");
  // The message has an empty payload, the content topic "c" and the header of field 11 with length
  // 0x41, or 65. The resize then supplies those 65 bytes.
  Bytes longMeta = hex("0A 00 12 01 63 5A 41 ");
  longMeta.resize(longMeta.size() + 65, 0x01);
  // The length fits one byte because 7 + 65 is 72. From 128 on it would need a longer varint.
  Bytes push = {0x0A, static_cast<uint8_t>(longMeta.size())};
  push.insert(push.end(), longMeta.begin(), longMeta.end());
  // Adds the pubsub topic, so that nothing but the meta length is left to refuse.
  push = cat(cat(push, "\x12\x01"), "t");
  EXPECT_EQ(toString(decodeMessagePush(push).error()), "InvalidLengthField meta");
}

TEST(FilterCodec, TextForms) {
  // A default error has no cause, and its text has no colon either.
  EXPECT_EQ(toString(FilterSubscribeError{}), "UNKNOWN");
  EXPECT_EQ(toString(peerDialFailure("x")), "PEER_DIAL_FAILURE: x");
  EXPECT_EQ(toString(badResponse("c")), "BAD_RESPONSE: c");
  EXPECT_EQ(toString(badRequest("c")), "BAD_REQUEST: c");
  EXPECT_EQ(toString(notFound("c")), "NOT_FOUND: c");
  EXPECT_EQ(toString(serviceUnavailable("c")), "SERVICE_UNAVAILABLE: c");
  EXPECT_EQ(toString(FilterSubscribeError{FilterSubscribeErrorKind::TOO_MANY_REQUESTS, "c", {}}),
            "TOO_MANY_REQUESTS: c");
  // A quote inside the topic is printed with a backslash before it.
  EXPECT_EQ(
      toString(FilterSubscribeRequest{"ab", FilterSubscribeType::SUBSCRIBE, "/t\"", {"a", "b"}}),
      "FilterSubscribeRequest of req:ab [SUBSCRIBE] pubsubTopic:some(\"/t\\\"\") "
      "contentTopics:@[\"a\", \"b\"]");
  // An absent topic prints as none(string), which keeps it apart from an empty one.
  EXPECT_EQ(toString(FilterSubscribeRequest{"ab", FilterSubscribeType::SUBSCRIBER_PING, {}, {}}),
            "FilterSubscribeRequest of req:ab [SUBSCRIBER_PING] pubsubTopic:none(string) "
            "contentTopics:@[]");
  EXPECT_EQ(toString(FilterSubscribeResponse{"ab", 200, "OK"}),
            "FilterSubscribeResponse of req:ab [200] some(\"OK\")");
  EXPECT_EQ(toString(FilterSubscribeResponse{"ab", 404, std::nullopt}),
            "FilterSubscribeResponse of req:ab [404] none(string)");
}

// Codes are matched one by one, not by range: 503 has its own kind but 504 is UNKNOWN, and so is
// 201.
TEST(FilterCodec, StatusCodesToErrors) {
  struct Row {
    uint32_t code;
    FilterSubscribeErrorKind kind;
  };
  for (auto [code, kind] : std::vector<Row>{
           {300, FilterSubscribeErrorKind::BAD_RESPONSE},
           {400, FilterSubscribeErrorKind::BAD_REQUEST},
           {404, FilterSubscribeErrorKind::NOT_FOUND},
           {429, FilterSubscribeErrorKind::TOO_MANY_REQUESTS},
           {503, FilterSubscribeErrorKind::SERVICE_UNAVAILABLE},
           {504, FilterSubscribeErrorKind::UNKNOWN},
           {0, FilterSubscribeErrorKind::UNKNOWN},
           {201, FilterSubscribeErrorKind::UNKNOWN},
       }) {
    auto e = parseFilterSubscribeError(code, "why");
    EXPECT_EQ(e.kind, kind) << code;
    // An UNKNOWN error drops the description it was given; the other kinds in the table keep it as
    // their cause.
    EXPECT_EQ(e.cause, kind == FilterSubscribeErrorKind::UNKNOWN ? "" : "why") << code;
    EXPECT_TRUE(e.address.empty());
  }
}

// protoc, from the schema: its encoding of a text-format record equals ours,
// and it reads our bytes back to the same text.
std::string run(const std::string& cmd) {
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  // Reads to the end of the output before pclose(), so the command can't stall on a full pipe.
  // Appending by count keeps zero bytes, which encoded records may contain.
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  // A non-zero status means that the command failed. EXPECT is used because an ASSERT can't return
  // from a function that gives back a string.
  EXPECT_EQ(pclose(p), 0) << cmd;
  return out;
}

TEST(FilterCodec, ProtocOracle) {
  if (std::system("command -v protoc >/dev/null 2>&1") != 0) RAVO_MISSING("no protoc");
  std::string dir = testing::testdataPath("../interop/records");
  // The process id keeps test processes running at the same time from sharing the file.
  std::string tmp = ::testing::TempDir() + "filter_oracle_" + std::to_string(getpid());
  auto protoc = [&](const std::string& mode, const std::string& type, const std::string& in) {
    // The stream is a temporary that is closed at the end of this statement, so the input is fully
    // on disk before protoc reads it. Each call overwrites the last input.
    std::ofstream(tmp, std::ios::binary) << in;
    return run("protoc -I" + dir + " --" + mode + "=ravo." + type + " " + dir + "/filter.proto < " +
               tmp);
  };
  auto str = [](const Bytes& b) { return std::string(b.begin(), b.end()); };

  FilterSubscribeRequest req{
      "r1", FilterSubscribeType::UNSUBSCRIBE, "/ravo/2/rs/1/0", {"a", "b", "a"}};
  std::string reqText =
      "request_id: \"r1\" filter_subscribe_type: UNSUBSCRIBE pubsub_topic: \"/ravo/2/rs/1/0\" "
      "content_topics: \"a\" content_topics: \"b\" content_topics: \"a\"";
  EXPECT_EQ(protoc("encode", "FilterSubscribeRequest", reqText), str(bytesOf(encode(req))));
  Bytes fromProtoc = [&] {
    std::string b = protoc("encode", "FilterSubscribeRequest", reqText);
    return Bytes(b.begin(), b.end());
  }();
  EXPECT_EQ(decodeFilterSubscribeRequest(fromProtoc).value(), req);
  EXPECT_NE(
      protoc("decode", "FilterSubscribeRequest", str(bytesOf(encode(req)))).find("UNSUBSCRIBE"),
      std::string::npos);

  FilterSubscribeResponse res{"r1", 503, "SERVICE_UNAVAILABLE: x"};
  EXPECT_EQ(protoc("encode", "FilterSubscribeResponse",
                   "request_id: \"r1\" status_code: 503 status_desc: \"SERVICE_UNAVAILABLE: x\""),
            str(bytesOf(encode(res))));
  // Decoded text is compared whole, including the newline after each field.
  EXPECT_EQ(protoc("decode", "FilterSubscribeResponse", str(bytesOf(encode(res)))),
            "request_id: \"r1\"\nstatus_code: 503\nstatus_desc: \"SERVICE_UNAVAILABLE: x\"\n");

  MessagePush push{RavoMessage{{0x68, 0x69}, "/a/1/b/proto", {}, 0, 7, false, {}}, "/t"};
  // Zero and empty fields are spelled out because the comparison is byte for byte, so both sides
  // must write the same fields.
  std::string pushText =
      "ravo_message { payload: \"hi\" content_topic: \"/a/1/b/proto\" version: 0 timestamp: 7 "
      "meta: \"\" proof: \"\" ephemeral: false } pubsub_topic: \"/t\"";
  EXPECT_EQ(protoc("encode", "MessagePush", pushText), str(bytesOf(encode(push))));
  std::remove(tmp.c_str());
}

// protobufjs, run as a black box: it reads every field of what we write, and
// we read what it writes.
TEST(FilterCodec, ProtobufjsOracle) {
  RAVO_REQUIRE(testing::jsPeerAvailable({"protobufjs"}), "node or protobufjs missing");
  using V = std::vector<std::string>;
  auto decoded = [](const std::string& type, const std::vector<Bytes>& records) {
    return testing::protobufjsDecode("filter.proto", "ravo." + type, records);
  };
  auto encoded = [](const std::string& type, const V& objects) {
    return testing::protobufjsEncode("filter.proto", "ravo." + type, objects);
  };
  const RavoMessage msg{{0x68, 0x69}, "/a/1/b/proto", {}, 1, -5, false, {}};
  // The same message as msg, in JSON: the bytes 68 69 are "aGk=" in base64, and the 64-bit
  // timestamp is a string because a JavaScript number is exact only up to 2^53.
  const std::string msgJs =
      R"({"payload":"aGk=","contentTopic":"/a/1/b/proto","version":1,"timestamp":"-5",)"
      R"("meta":"","proof":"","ephemeral":false})";

  // The ping's type 0 appears since it is on the wire, while its absent topic and empty list give
  // no key.
  EXPECT_EQ(
      decoded("FilterSubscribeRequest",
              {bytesOf(encode(FilterSubscribeRequest{
                   "ab", FilterSubscribeType::SUBSCRIBER_PING, std::nullopt, {}})),
               bytesOf(encode(FilterSubscribeRequest{
                   "r1", FilterSubscribeType::UNSUBSCRIBE, "/ravo/2/rs/1/0", {"a", "b", "a"}}))}),
      (V{R"({"requestId":"ab","filterSubscribeType":0})",
         R"({"requestId":"r1","filterSubscribeType":2,"pubsubTopic":"/ravo/2/rs/1/0",)"
         R"("contentTopics":["a","b","a"]})"}));
  EXPECT_EQ(decoded("FilterSubscribeResponse",
                    {bytesOf(encode(FilterSubscribeResponse{"ab", 200, "OK"})),
                     bytesOf(encode(FilterSubscribeResponse{"z", 300, std::nullopt}))}),
            (V{R"({"requestId":"ab","statusCode":200,"statusDesc":"OK"})",
               R"({"requestId":"z","statusCode":300})"}));
  EXPECT_EQ(decoded("MessagePush", {bytesOf(encode(MessagePush{msg, "/t"}))}),
            (V{R"({"ravoMessage":)" + msgJs + R"(,"pubsubTopic":"/t"})"}));

  // The other direction: the second object names neither topic field, and must decode to an absent
  // topic and an empty list.
  auto requests = encoded("FilterSubscribeRequest",
                          {R"({"requestId":"x","filterSubscribeType":1,"pubsubTopic":"/t",)"
                           R"("contentTopics":["c1","c2"]})",
                           R"({"requestId":"y","filterSubscribeType":3})"});
  // Stops the test here if a record is missing, before the indexing below.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(decodeFilterSubscribeRequest(requests[0]).value(),
            (FilterSubscribeRequest{"x", FilterSubscribeType::SUBSCRIBE, "/t", {"c1", "c2"}}));
  EXPECT_EQ(decodeFilterSubscribeRequest(requests[1]).value(),
            (FilterSubscribeRequest{"y", FilterSubscribeType::UNSUBSCRIBE_ALL, std::nullopt, {}}));
  auto responses =
      encoded("FilterSubscribeResponse",
              {R"({"requestId":"x","statusCode":404,"statusDesc":"NOT_FOUND: gone"})"});
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_EQ(decodeFilterSubscribeResponse(responses[0]).value(),
            (FilterSubscribeResponse{"x", 404, "NOT_FOUND: gone"}));
  // Reuses msgJs, so one text serves as the expected output above and as the input here.
  auto pushes = encoded("MessagePush", {R"({"ravoMessage":)" + msgJs + R"(,"pubsubTopic":"/t"})"});
  ASSERT_EQ(pushes.size(), 1u);
  EXPECT_EQ(decodeMessagePush(pushes[0]).value(), (MessagePush{msg, "/t"}));
}

}  // namespace
}  // namespace ravo
