#include "ravo/ravo_api/rest/relay/types.h"

#include <gtest/gtest.h>

#include "ravo/ravo_api/rest/serdes.h"

namespace ravo {
namespace {

RelayRavoMessage relayMsg(std::string payload, std::optional<std::string> contentTopic = {}) {
  RelayRavoMessage m;
  m.payload = std::move(payload);
  m.contentTopic = std::move(contentTopic);
  return m;
}

// The record read from `json`, or the reader's diagnostic.
Result<RelayRavoMessage, std::string> read(const std::string& json) {
  try {
    return ok(decodeJson<RelayRavoMessage>(json));
  } catch (const JsonReaderError& e) {
    return err(std::string(e.name()) + " " + e.formatMsg("body"));
  }
}

TEST(RelayRavoMessage, ReaderTable) {
  struct Case {
    std::string json;
    std::string error;  // a part of the diagnostic; empty: read
  };
  const std::vector<Case> cases = {
      {R"({"payload":"aGk=","contentTopic":"/a/1/b/proto"})", ""},
      {R"({"contentTopic":"/a/1/b/proto","timestamp":0,"payload":"aGk="})", ""},
      {R"({"payload":"aGk=","contentTopic":"/t","timestamp":-5})", ""},
      {R"({"payload":"aGk=","contentTopic":"/t","version":4294967295})", ""},
      {R"({"payload":"aGk=","contentTopic":"/t","version":4294967296})", "IntOverflowError"},
      {R"({"payload":"aGk=","contentTopic":"/t","version":-1})", "IntOverflowError"},
      {R"({"payload":"aGk=","contentTopic":"/t","version":1.5})", "invalid integer value"},
      {R"({"payload":"aGk=","contentTopic":"/t","version":"1"})", "number expected"},
      {R"({"version":1})", "Field `payload` is missing or empty"},
      {R"({"payload":"   ","contentTopic":"/t"})", "Field `payload` is missing or empty"},
      {R"({"payload":"aGk="})", "Field `contentTopic` is missing or empty"},
      {R"({"payload":"aGk=","contentTopic":" \t\r\n"})",
       "Field `contentTopic` is missing or empty"},
      {R"({"payload":"aGk=","contentTopic":"/t","meta":null})", "string expected"},
      {R"({"payload":"aGk=","contentTopic":"/t","ephemeral":"true"})", "boolean value expected"},
      {R"({"Payload":"aGk=","contentTopic":"/t"})", "UnexpectedField"},
      {R"({"payload":"aGk=","payload":"aGk=","contentTopic":"/t"})",
       "Multiple `payload` fields found"},
      {R"({"payload":"aGk=","contentTopic":"/t",})", "ValueError"},
      {R"(["payload"])", "'{' expected"},
      // Base64 is not the reader's concern.
      {R"({"payload":"%%","contentTopic":"/t","meta":"%%","proof":"%%"})", ""},
  };
  for (const auto& c : cases) {
    auto r = read(c.json);
    if (c.error.empty()) {
      EXPECT_TRUE(r.isOk()) << c.json << ": " << (r.isErr() ? r.error() : "");
    } else {
      ASSERT_TRUE(r.isErr()) << c.json;
      EXPECT_NE(r.error().find(c.error), std::string::npos) << c.json << ": " << r.error();
    }
  }
}

TEST(RelayRavoMessage, ReadsOnlyTheMembersGiven) {
  auto r = read(R"({"payload":"aGk=","contentTopic":"/a/1/b/proto"})");
  ASSERT_TRUE(r.isOk());
  EXPECT_EQ(r.value(), relayMsg("aGk=", "/a/1/b/proto"));

  r = read(R"({"proof":"cA==","ephemeral":true,"meta":"bQ==","timestamp":-5,"version":4294967295,)"
           R"("contentTopic":"/t","payload":"aGk="})");
  ASSERT_TRUE(r.isOk());
  RelayRavoMessage full = relayMsg("aGk=", "/t");
  full.version = 4294967295u;
  full.timestamp = -5;
  full.meta = "bQ==";
  full.ephemeral = true;
  full.proof = "cA==";
  EXPECT_EQ(r.value(), full);
}

TEST(RelayRavoMessage, ToRavoMessage) {
  const int64_t before = getNowInNanosecondTime();
  auto m = toRavoMessage(relayMsg("aGk=", "/t"));
  ASSERT_TRUE(m.isOk());
  EXPECT_EQ(m.value().payload, (Bytes{'h', 'i'}));
  EXPECT_EQ(m.value().contentTopic, "/t");
  EXPECT_EQ(m.value().version, 0u);
  EXPECT_TRUE(m.value().meta.empty());
  EXPECT_TRUE(m.value().proof.empty());
  EXPECT_FALSE(m.value().ephemeral);
  EXPECT_GE(m.value().timestamp, before);
  EXPECT_LE(m.value().timestamp, getNowInNanosecondTime());

  RelayRavoMessage zero = relayMsg("aGk=", "/t");
  zero.timestamp = 0;
  EXPECT_GE(toRavoMessage(zero).value().timestamp, before);
  RelayRavoMessage negative = relayMsg("aGk=", "/t");
  negative.timestamp = -5;
  negative.version = 4294967295u;
  EXPECT_EQ(toRavoMessage(negative).value().timestamp, -5);
  EXPECT_EQ(toRavoMessage(negative).value().version, 4294967295u);

  EXPECT_EQ(toRavoMessage(relayMsg("aGk=")).value().contentTopic, "/ravo/2/default-content/proto");
  EXPECT_EQ(toRavoMessage(relayMsg("aGk=", "/t"), 3).value().version, 3u);

  for (int field = 0; field < 3; ++field) {
    RelayRavoMessage bad = relayMsg("aGk=", "/t");
    (field == 0 ? bad.payload : field == 1 ? bad.meta.emplace() : bad.proof.emplace()) = "%%";
    auto r = toRavoMessage(bad);
    ASSERT_TRUE(r.isErr()) << field;
    EXPECT_EQ(r.error(), "Incorrect base64 string");
  }
}

TEST(RelayRavoMessage, Writer) {
  RavoMessage m;
  m.payload = {'h', 'i'};
  m.contentTopic = "/t";
  m.timestamp = -5;
  m.version = 2;
  auto json = encodeIntoJsonBytes(toRelayRavoMessage(m));
  ASSERT_TRUE(json.isOk());
  EXPECT_EQ(fromBytes(json.value()),
            R"({"payload":"aGk=","contentTopic":"/t","version":2,"timestamp":-5,)"
            R"("ephemeral":false,"proof":""})");

  m.meta = {'m'};
  m.proof = {'p'};
  m.ephemeral = true;
  m.payload.clear();
  json = encodeIntoJsonBytes(std::vector<RelayRavoMessage>{toRelayRavoMessage(m)});
  EXPECT_EQ(fromBytes(json.value()),
            R"([{"payload":"","contentTopic":"/t","version":2,"timestamp":-5,"meta":"bQ==",)"
            R"("ephemeral":true,"proof":"cA=="}])");
  EXPECT_EQ(fromBytes(encodeIntoJsonBytes(std::vector<RelayRavoMessage>{}).value()), "[]");

  // What the writer writes, the reader reads back (for a non-empty payload).
  m.payload = {1, 2, 3};
  const RelayRavoMessage rm = toRelayRavoMessage(m);
  EXPECT_EQ(read(fromBytes(encodeIntoJsonBytes(rm).value())).value(), rm);
}

}  // namespace
}  // namespace ravo
