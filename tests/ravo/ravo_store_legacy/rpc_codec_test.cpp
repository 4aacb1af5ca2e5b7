/*
 * Checks the legacy store protobuf codec against fixed hex vectors, against its own decoder and,
 * where installed, against protoc. Records are built in memory, encoded and compared as hex text,
 * so a mismatch prints readable bytes; the same bytes then go through the decoder and must give
 * the record back. Malformed input is written by hand in hex and judged by the text of its error.
 * The tests share helpers but no state, so their order does not matter.
 */
#include "ravo/ravo_store_legacy/rpc_codec.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "foundation/quillspire/log_test_support.h"
#include "protoc_support.h"
#include "ravo/common/databases/temp_dir.h"
#include "test_support.h"

namespace ravo::testing {
namespace {

using namespace ravo::legacy_store;

std::string hexOf(const ProtoBuffer& pb) {
  return toHex(ByteView(pb.buffer));
}

Bytes bytesOf(std::string hex) {
  std::erase(hex, ' ');
  return hexToSeqByte(hex);
}

// A decode that succeeds gives "<ok>", which matches no expected error, so a case that should be
// refused fails with a readable comparison.
std::string errorOf(const ProtobufResult<HistoryRPC>& r) {
  return r.isErr() ? toString(r.error()) : "<ok>";
}

HistoryRPC withResponse(std::string id, HistoryResponseRPC response) {
  return {std::move(id), {}, some(std::move(response))};
}

// The fixed id "r" is the byte 72, which is why the query vectors begin with 0a0172: field 1,
// length 1, "r".
HistoryRPC withQuery(HistoryQueryRPC query) {
  return {"r", some(std::move(query)), {}};
}

TEST(LegacyStoreCodec, WireVectorsBothWays) {
  HistoryResponseRPC tooMany;
  tooMany.error = HistoryResponseErrorRPC::TOO_MANY_REQUESTS;
  HistoryQueryRPC start;
  start.startTime = some<node::Timestamp>(-1);
  HistoryQueryRPC startOne;
  startOne.startTime = some<node::Timestamp>(1);
  HistoryQueryRPC emptyPaging;
  emptyPaging.pagingInfo = some(PagingInfoRPC{});
  HistoryQueryRPC pageZero;
  pageZero.pagingInfo = some(PagingInfoRPC{some<uint64_t>(0), {}, some(PagingDirection::FORWARD)});
  struct Case {
    const char* what;
    HistoryRPC rpc;
    std::string hex;
  };
  // Zero and empty values are written when present: page size 0 is 0800, while an absent one
  // leaves nothing in 2200. The code 429 leaves as ad03, 0x2d + 3 * 128. Times are zigzag coded,
  // so -1 becomes 01 and 1 becomes 02.
  const Case cases[] = {
      {"empty envelope", HistoryRPC{}, "0a00"},
      {"429 rejection", withResponse("abc", tooMany), "0a036162631a0320ad03"},
      {"error NONE is written", withResponse("", {}), "0a001a022000"},
      {"start time -1", withQuery(start), "0a0172120228" "01"},
      {"start time 1", withQuery(startOne), "0a0172120228" "02"},
      {"empty paging", withQuery(emptyPaging), "0a017212022200"},
      {"page size 0 forward", withQuery(pageZero), "0a0172120622040800" "1801"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(hexOf(encode(c.rpc)), c.hex);
    auto back = decodeHistoryRPC(bytesOf(c.hex));
    ASSERT_TRUE(back.isOk()) << toString(back.error());
    EXPECT_EQ(back.value(), c.rpc);
  }
  // Encoded on its own the paging record has no envelope: 20 is 0x14 in field 1, the absent cursor
  // (field 2) leaves no bytes, and FORWARD is 1 in field 3.
  EXPECT_EQ(hexOf(encode(PagingInfoRPC{some<uint64_t>(20), {}, some(PagingDirection::FORWARD)})),
            "08141801");
}

// A reply framed in place for its stream is the `HistoryRPC` of its id and
// response behind its varint length, byte for byte, within the room reserved
// for it; its messages are let go of as they are written.
TEST(LegacyStoreCodec, FramesAreTheEncodingBehindItsLength) {
  HistoryResponseRPC tooMany;
  tooMany.error = HistoryResponseErrorRPC::TOO_MANY_REQUESTS;
  HistoryResponseRPC page;
  for (uint8_t i = 0; i < 3; ++i) {
    RavoMessage m;
    // Filling each payload with its own index makes messages swapped or repeated while framing
    // change the bytes.
    m.payload.assign(100'000, i);
    m.contentTopic = "/app/1/chat/proto";
    m.timestamp = i;
    page.messages.push_back(m);
  }
  PagingInfoRPC paging;
  paging.cursor = some(PagingIndexRPC{"/ravo/2/rs/1/0", 5, 6, {}});
  page.pagingInfo = some(paging);
  struct Case {
    const char* name;
    std::string id;
    HistoryResponseRPC response;
    std::string prefix;
  };
  // The prefix is the length of the encoding as a varint. With no id that is 0a00 and 1a022000, 6
  // bytes; for the page, e0 aa 12 is 0x60 + 0x2a * 128 + 0x12 * 16384 = 300384.
  const Case cases[] = {
      {"429 rejection", "abc", tooMany, "0a"},
      {"no id", "", {}, "06"},
      {"a page", std::string(200, 'r'), page, "e0 aa 12"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string prefix = c.prefix;
    std::erase(prefix, ' ');
    const std::string encoded = hexOf(encode(withResponse(c.id, c.response)));
    // The case is const, so framing cannot empty its response, and the bound below is still
    // computed over all the messages.
    const Bytes frame = encodeFrame(c.id, c.response);
    EXPECT_EQ(toHex(frame), prefix + encoded);
    EXPECT_LE(frame.size(), frameBound(c.id, c.response));
  }
}

TEST(LegacyStoreCodec, DecodingRulesAndRejections) {
  // A query inside a query field, to nest the cases below: 12 <len> <bytes>.
  auto inQuery = [](const std::string& queryHex) {
    // The length is written as one raw byte, which is a correct varint only below 128. The longest
    // case, the 33-byte digest, makes a query of 45 bytes.
    return "0a0172" + toHex(Bytes{0x12, static_cast<uint8_t>(queryHex.size() / 2)}) + queryHex;
  };
  // A paging field 4 holding a cursor field 2 with `cursorHex`.
  auto withCursor = [&](const std::string& cursorHex) {
    std::string paging = "12" + toHex(Bytes{static_cast<uint8_t>(cursorHex.size() / 2)}) + cursorHex;
    return inQuery("22" + toHex(Bytes{static_cast<uint8_t>(paging.size() / 2)}) + paging);
  };
  const std::string digest20 = "0a14" + std::string(40, 'a');
  // Zigzag values again: field 2 holds 02, a receiver time of 1, and field 3 holds 04, a sender
  // time of 2.
  const std::string times = "1002" "1804";
  struct Case {
    const char* what;
    std::string hex;
    std::string expected;
  };
  // The bad message sits in a response that does carry its error field (2000), so the refusal must
  // come from the message and pass out through the response. A digest of 33 bytes is one more than
  // the cursor holds.
  const Case cases[] = {
      {"no request id", "12022200", "MissingRequiredField request_id"},
      {"response without error", "0a001a00", "MissingRequiredField error"},
      {"a cursor without topic", withCursor(digest20 + times), "MissingRequiredField pubsub_topic"},
      {"a cursor without digest", withCursor(times + "2200"), "MissingRequiredField digest"},
      {"a digest of 33 bytes", withCursor("0a21" + std::string(66, 'b') + times + "2200"),
       "IncorrectBlob"},
      {"direction 2", inQuery("22021802"), "IncorrectBlob"},
      {"a filter without topic", inQuery("1a00"), "MissingRequiredField content_topic"},
      {"a bad message", "0a001a04" "12002000", "MissingRequiredField payload"},
      {"a truncated field", "0a05ab", "MessageIncomplete"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(errorOf(decodeHistoryRPC(bytesOf(c.hex))), c.expected);
  }
  // A 20-byte digest is zero-filled; an empty topic is a topic.
  auto cursor = decodeHistoryRPC(bytesOf(withCursor(digest20 + times + "2200")));
  ASSERT_TRUE(cursor.isOk()) << errorOf(cursor);
  const auto& c = cursor.value().query.value().pagingInfo.value().cursor.value();
  std::array<uint8_t, 32> want{};
  std::fill_n(want.begin(), 20, 0xaa);
  EXPECT_EQ(c.digest, want);
  EXPECT_EQ(c.receiverTime, 1);
  EXPECT_EQ(c.senderTime, 2);
  EXPECT_EQ(c.pubsubTopic, "");
  // Code 7 reads as INVALID_CURSOR.
  EXPECT_EQ(decodeHistoryRPC(bytesOf("0a001a022007")).value().response.value().error,
            HistoryResponseErrorRPC::INVALID_CURSOR);
  // The last of a repeated single field wins; field 2 with wire type 0 is skipped.
  auto twice = decodeHistoryRPC(bytesOf("0a01610a0162" "1005"));
  ASSERT_TRUE(twice.isOk());
  EXPECT_EQ(twice.value().requestId, "b");
  EXPECT_TRUE(twice.value().query.isErr());
  // Content filters and messages collect in order.
  HistoryQueryRPC q;
  // The repeated "a" must survive: filters are kept as a list, not merged.
  q.contentFilters = {{"a"}, {"b"}, {"a"}};
  HistoryResponseRPC r;
  r.messages.resize(2);
  // This message has an empty payload. As a message without a payload field is refused, it comes
  // back only if the encoder writes the empty field.
  r.messages[0].contentTopic = "x";
  r.messages[1].payload = {1};
  for (const auto& rpc : {withQuery(q), withResponse("z", r)}) {
    auto back = decodeHistoryRPC(encode(rpc).buffer);
    ASSERT_TRUE(back.isOk());
    EXPECT_EQ(back.value(), rpc);
  }
}

TEST(LegacyStoreCodec, ParseMapsUnknownCodesToInvalidCursor) {
  // Codes are matched exactly: 430, right next to 429, falls to INVALID_CURSOR just like 7.
  const std::pair<uint32_t, HistoryResponseErrorRPC> cases[] = {
      {0, HistoryResponseErrorRPC::NONE},
      {1, HistoryResponseErrorRPC::INVALID_CURSOR},
      {429, HistoryResponseErrorRPC::TOO_MANY_REQUESTS},
      {503, HistoryResponseErrorRPC::SERVICE_UNAVAILABLE},
      {7, HistoryResponseErrorRPC::INVALID_CURSOR},
      {430, HistoryResponseErrorRPC::INVALID_CURSOR},
  };
  for (auto [code, expected] : cases) EXPECT_EQ(legacy_store::parse(code), expected) << code;
}

// protoc, fed the records' schema, encodes the text form of each record to
// exactly our bytes, and reads every reply we write.
TEST(LegacyStoreCodec, ProtocAgrees) {
  RAVO_REQUIRE(haveProtoc(), "protoc not installed");
  TempDir dir;
  auto protocEncode = [&](const std::string& text) {
    // The stream is a temporary that closes at the end of this statement, so the text is written
    // out before protoc starts.
    std::ofstream(dir.file("in.txt")) << text;
    const std::string records = testdataPath("../interop/records");
    auto r = runCommand("protoc --proto_path=" + records + " --encode=ravo.HistoryRPC " + records +
                        "/legacy_store.proto < " + dir.file("in.txt") + " > " + dir.file("out.bin"));
    EXPECT_EQ(r.status, 0) << r.output;
    std::ifstream in(dir.file("out.bin"), std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
  };
  HistoryQueryRPC full;
  full.pubsubTopic = some<PubsubTopic>("/ravo/2/rs/0/1");
  full.contentFilters = {{"/a/1/b/proto"}, {"/c/1/d/proto"}};
  std::array<uint8_t, 32> digest{};
  digest[0] = 0xab;
  full.pagingInfo = some(PagingInfoRPC{some<uint64_t>(20),
                                       some(PagingIndexRPC{"/t", -7, 9, digest}),
                                       some(PagingDirection::BACKWARD)});
  full.startTime = some<node::Timestamp>(-3);
  full.endTime = some<node::Timestamp>(1'700'000'000'000'000'000);
  std::string digestEscaped = "\\xab" + std::string();
  // One \xab and 31 times \x00 make up the 32 bytes of the digest.
  for (int i = 1; i < 32; ++i) digestEscaped += "\\x00";
  HistoryResponseRPC reply;
  RavoMessage m;
  m.payload = {1, 2};
  m.contentTopic = "/a/1/b/proto";
  m.timestamp = 5;
  reply.messages = {m};
  reply.pagingInfo = some(PagingInfoRPC{some<uint64_t>(1), {}, some(PagingDirection::FORWARD)});
  reply.error = HistoryResponseErrorRPC::SERVICE_UNAVAILABLE;
  // The texts spell out zero and empty fields, such as version: 0 and direction: 0 (BACKWARD),
  // because protoc leaves out what the text does not name, while our encoder writes them.
  struct Row {
    HistoryRPC rpc;
    std::string text;
  } rows[] = {
      {HistoryRPC{}, "request_id: \"\""},
      {withQuery(full),
       "request_id: \"r\" query { pubsub_topic: \"/ravo/2/rs/0/1\" content_filters { "
       "content_topic: \"/a/1/b/proto\" } content_filters { content_topic: \"/c/1/d/proto\" } "
       "paging_info { page_size: 20 cursor { digest: \"" +
           digestEscaped +
           "\" receiver_time: 9 sender_time: -7 pubsub_topic: \"/t\" } direction: 0 } start_time: "
           "-3 end_time: 1700000000000000000 }"},
      {withResponse("id", reply),
       "request_id: \"id\" response { messages { payload: \"\\001\\002\" content_topic: "
       "\"/a/1/b/proto\" version: 0 timestamp: 5 meta: \"\" proof: \"\" ephemeral: false } "
       "paging_info { page_size: 1 direction: 1 } error: 503 }"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(hexOf(encode(row.rpc)), toHex(protocEncode(row.text)));
    auto bytes = encode(row.rpc).buffer;
    // Raw decoding needs no schema; some output means protoc could split our bytes into fields.
    std::string raw = protoc("", "--decode_raw", std::string(bytes.begin(), bytes.end()));
    EXPECT_FALSE(raw.empty());
  }
}

}  // namespace
}  // namespace ravo::testing
