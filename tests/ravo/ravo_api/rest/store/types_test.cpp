// The store v3 route's hash texts and the JSON form of a page.
#include "ravo/ravo_api/rest/store/types.h"

#include <gtest/gtest.h>

#include "ravo/ravo_api/rest/serdes.h"

namespace ravo::rest {
namespace {

// One byte repeated 32 times, so the expected hex text is a single pair of digits repeated.
RavoMessageHash hashOf(uint8_t b) {
  RavoMessageHash h;
  h.data.fill(b);
  return h;
}

// The error text shows which step refused a row: the hex reader reports odd length and foreign
// characters, the hash parser a wrong number of bytes. The prefix may be 0x or 0X, or absent.
TEST(RestStoreHashes, CursorTexts) {
  const std::string digits(64, 'a');
  struct Row {
    std::string text;
    std::string error;  // empty: the hash of 0xaa bytes
  };
  // Lengths are counted in bytes without the prefix, so 62 digits give 31 and 66 give 33.
  // Sixty-three digits already fail as an odd count, while 63 and a "g" are even and get as far as
  // the bad character.
  const Row rows[] = {
      {digits, ""},
      {"0x" + digits, ""},
      {"0X" + std::string(64, 'A'), ""},
      {"0x", "ravo message hash parsing error: invalid hash length: 0"},
      {std::string(63, 'a'),
       "Exception converting hex string to bytes: hex string must have even length"},
      {std::string(62, 'a'), "ravo message hash parsing error: invalid hash length: 31"},
      {std::string(66, 'a'), "ravo message hash parsing error: invalid hash length: 33"},
      {std::string(63, 'a') + "g",
       "Exception converting hex string to bytes: g is not a hexadecimal character"},
      // Decoded a second time, "+" kept.
      {"%61" + std::string(63, 'a'), ""},
      {std::string(63, 'a') + "+",
       "Exception converting hex string to bytes: + is not a hexadecimal character"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    auto r = parseHash(some(row.text));
    if (row.error.empty()) {
      ASSERT_TRUE(r.isOk()) << r.error();
      // Two layers: the outer result says whether the text parsed, the inner one whether there was
      // a hash at all.
      EXPECT_EQ(r.value().value(), hashOf(0xaa));
    } else {
      ASSERT_TRUE(r.isErr());
      EXPECT_EQ(r.error(), row.error);
    }
  }
  // A missing text and an empty one are both "no hash" and not errors, whereas a bare "0x" is an
  // error of length 0.
  EXPECT_FALSE(parseHash(none()).value().isOk());
  EXPECT_FALSE(parseHash(some(std::string())).value().isOk());
}

TEST(RestStoreHashes, Lists) {
  const std::string a(64, 'a'), b = "0x" + std::string(64, 'b');
  // The empty items between the two commas and after the last one are skipped.
  auto r = parseHashes(some(a + ",," + b + ","));
  ASSERT_TRUE(r.isOk()) << r.error();
  EXPECT_EQ(r.value(), (std::vector<RavoMessageHash>{hashOf(0xaa), hashOf(0xbb)}));
  // The escape is decoded before the text is split, so %2C separates items just as a plain comma
  // does.
  EXPECT_EQ(parseHashes(some(a + "%2C" + b)).value().size(), 2u);
  // "12" is one byte long. One bad item fails the whole list, including the good hashes around it.
  EXPECT_EQ(parseHashes(some(a + ",12," + b)).error(),
            "ravo message hash parsing error: invalid hash length: 1");
  EXPECT_TRUE(parseHashes(none()).value().empty());
  EXPECT_TRUE(parseHashes(some(std::string(","))).value().empty());
}

TEST(RestStoreTypes, ThePagesJsonForm) {
  RavoMessage full;
  full.payload = {1, 2};
  full.contentTopic = "/app/1/c/proto";
  full.meta = {3};
  full.version = 2;
  // Negative, to show that the timestamp is written as a signed number.
  full.timestamp = -9;
  full.ephemeral = true;
  full.proof = {4};
  RavoMessage bare;
  bare.contentTopic = "/app/1/c/proto";
  StoreQueryResponse page;
  page.requestId = "r";
  page.statusCode = 200;
  page.statusDesc = "OK";
  // Three degrees of absence: all members set, a message whose optional members are empty and
  // which has no topic, and a hash alone.
  page.messages = {RavoMessageKeyValue{hashOf(1), some(full), some(std::string("/t"))},
                   RavoMessageKeyValue{hashOf(2), some(bare), none()},
                   RavoMessageKeyValue{hashOf(3), none(), none()}};
  page.paginationCursor = some(hashOf(0xab));
  auto json = encodeIntoJsonBytes(toStoreQueryResponseRest(toHex(page)));
  ASSERT_TRUE(json.isOk());
  auto hex = [](uint8_t b) { return "0x" + toHex(hashOf(b).data); };
  // Bytes are written in base64, so {1, 2} is "AQI=". The bare message loses its empty meta and
  // proof but keeps an empty payload, version 0, timestamp 0 and ephemeral false. The whole text
  // is compared, so the order of members counts too.
  EXPECT_EQ(
      std::string(json.value().begin(), json.value().end()),
      R"({"requestId":"r","statusCode":200,"statusDesc":"OK","messages":[{"messageHash":")" +
          hex(1) +
          R"(","message":{"payload":"AQI=","contentTopic":"/app/1/c/proto","meta":"Aw==",)"
          R"("version":2,"timestamp":-9,"ephemeral":true,"proof":"BA=="},"pubsubTopic":"/t"},)"
          R"({"messageHash":")" +
          hex(2) +
          R"(","message":{"payload":"","contentTopic":"/app/1/c/proto","version":0,)"
          R"("timestamp":0,"ephemeral":false}},{"messageHash":")" +
          hex(3) + R"("}],"paginationCursor":")" + hex(0xab) + R"("})");
  // A default response still writes its four fixed members, with an empty array for the messages;
  // the cursor alone is left out.
  json = encodeIntoJsonBytes(toStoreQueryResponseRest(toHex(StoreQueryResponse{})));
  EXPECT_EQ(std::string(json.value().begin(), json.value().end()),
            R"({"requestId":"","statusCode":0,"statusDesc":"","messages":[]})");
}

}  // namespace
}  // namespace ravo::rest
