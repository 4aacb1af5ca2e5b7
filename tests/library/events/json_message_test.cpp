/*
 * Checks the two steps from a host's message text to a message the node can use. The first step
 * reads JSON into a form whose payload, meta and proof are still Base64 text; the second decodes
 * those three fields. Both return a result that holds either the value or an error text, and the
 * error texts are compared exactly because a host sees them.
 */
#include "library/events/json_message.h"

#include <gtest/gtest.h>

namespace ravo::library {
namespace {

TEST(JsonMessage, ReaderTable) {
  struct Case {
    const char* name;
    std::string text;
    // the failure text, or empty for a message that reads
    std::string error;
    // Rows that leave these out expect the zero values. An optional field of the wrong JSON type,
    // such as version "3" or timestamp 1.5, is ignored rather than refused, while version -1 wraps
    // to 2^32 - 1 = 4294967295.
    uint32_t version = 0;
    // Timestamp text is stricter than the other optional fields: letters fail, and so does
    // 9223372036854775808, which is 2^63 and one past the largest int64.
    int64_t timestamp = 0;
    bool ephemeral = false;
  } cases[] = {
      {"only the required keys", R"({"payload":"","contentTopic":"/a/1/b/c"})", ""},
      {"timestamp as digits", R"({"payload":"","contentTopic":"c","timestamp":"1700000000123"})",
       "", 0, 1700000000123},
      {"timestamp as an integer", R"({"payload":"","contentTopic":"c","timestamp":1700000000123})",
       "", 0, 1700000000123},
      {"negative timestamp text", R"({"payload":"","contentTopic":"c","timestamp":"-5"})", "", 0,
       -5},
      {"timestamp of letters", R"({"payload":"","contentTopic":"c","timestamp":"abc"})",
       "Invalid int64 value in `timestamp`"},
      {"timestamp past int64",
       R"({"payload":"","contentTopic":"c","timestamp":"9223372036854775808"})",
       "Invalid int64 value in `timestamp`"},
      {"float timestamp", R"({"payload":"","contentTopic":"c","timestamp":1.5})", ""},
      {"bool timestamp", R"({"payload":"","contentTopic":"c","timestamp":true})", ""},
      {"version -1", R"({"payload":"","contentTopic":"c","version":-1})", "", 4294967295u},
      {"version as text", R"({"payload":"","contentTopic":"c","version":"3"})", ""},
      {"ephemeral", R"({"payload":"","contentTopic":"c","ephemeral":true})", "", 0, 0, true},
      {"ephemeral as text", R"({"payload":"","contentTopic":"c","ephemeral":"true"})", ""},
      {"no payload", R"({"contentTopic":"c"})", "Missing required field in RavoMessage: payload"},
      {"no content topic", R"({"payload":""})",
       "Missing required field in RavoMessage: contentTopic"},
      {"an array", "[]", "message must be a JSON object"},
      {"a string", R"("x")", "message must be a JSON object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = jsonMessageFromText(c.text);
    // A failed result holds no message, so the field checks below are skipped for it.
    if (!c.error.empty()) {
      ASSERT_TRUE(m.isErr());
      EXPECT_EQ(m.error(), c.error);
      continue;
    }
    ASSERT_TRUE(m.isOk()) << m.error();
    EXPECT_EQ(m.value().version, c.version);
    EXPECT_EQ(m.value().timestamp, c.timestamp);
    EXPECT_EQ(m.value().ephemeral, c.ephemeral);
    // No row supplies meta or proof, so this shows that absent fields read as empty.
    EXPECT_EQ(m.value().meta, "");
    EXPECT_EQ(m.value().proof, "");
  }
}

TEST(JsonMessage, UnparsableTextGivesTheReadersMessage) {
  auto m = jsonMessageFromText("{");
  ASSERT_TRUE(m.isErr());
  // The wording belongs to the JSON parser, so the test asks just that there is some text and that
  // it differs from the one for valid JSON of the wrong type.
  EXPECT_FALSE(m.error().empty());
  EXPECT_NE(m.error(), "message must be a JSON object");
  // Text after a complete object must fail too, even though the object alone would read.
  EXPECT_TRUE(jsonMessageFromText(R"({"payload":"","contentTopic":"c"} x)").isErr());
}

TEST(JsonMessage, ConversionDecodesBase64AndNamesTheBadField) {
  // "AQID" decodes to 1, 2, 3 and "/w==" to the single byte 0xff; the empty proof decodes to no
  // bytes.
  JsonMessage form{"AQID", "/a/1/b/c", 1, 7, true, "/w==", ""};
  auto msg = toRavoMessage(form);
  ASSERT_TRUE(msg.isOk());
  EXPECT_EQ(msg.value().payload, (Bytes{1, 2, 3}));
  EXPECT_EQ(msg.value().meta, (Bytes{0xff}));
  EXPECT_TRUE(msg.value().proof.empty());
  EXPECT_EQ(msg.value().timestamp, 7);
  struct Case {
    JsonMessage form;
    std::string error;
  } bad[] = {
      {{"%%", "c", 0, 0, false, "", ""}, "invalid payload format: Incorrect base64 string"},
      {{"", "c", 0, 0, false, "%%", ""}, "invalid meta format: Incorrect base64 string"},
      {{"", "c", 0, 0, false, "", "%%"}, "invalid proof format: Incorrect base64 string"},
  };
  // Each form has "%%" in one field, so the prefix of the error must name that field.
  for (const auto& b : bad) {
    auto r = toRavoMessage(b.form);
    ASSERT_TRUE(r.isErr());
    EXPECT_EQ(r.error(), b.error);
  }
}

}  // namespace
}  // namespace ravo::library
