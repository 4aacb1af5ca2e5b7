/*
 * Pins the JSON text of the events handed to a host as complete strings, so a change in key order,
 * spacing or number format fails here. The expected texts are raw string literals compared with
 * what the event builders return. The last test feeds malformed UTF-8 instead and searches for
 * fragments.
 */
#include "library/events/json_events.h"

#include <gtest/gtest.h>

#include "ravo/ravo_core/message/digest.h"

namespace ravo::library {
namespace {

TEST(JsonEvents, MessageEventIsByteExact) {
  RavoMessage msg;
  // These bytes are "AQID" in Base64. The meta and proof fields stay unset and must still appear,
  // as empty strings.
  msg.payload = {1, 2, 3};
  msg.contentTopic = "/app/1/chat/proto";
  msg.version = 2;
  // Must print as plain digits, with no exponent.
  msg.timestamp = 1700000000000000000;
  msg.ephemeral = true;
  // Computed here rather than written out, so the test fixes where the hash appears and not its
  // value.
  std::string hash = to0xHex(computeMessageHash("/ravo/2/rs/0/0", msg));
  EXPECT_EQ(
      messageEventJson("/ravo/2/rs/0/0", msg),
      R"({"pubsubTopic":"/ravo/2/rs/0/0","messageHash":")" + hash +
          R"(","ravoMessage":{"payload":"AQID","contentTopic":"/app/1/chat/proto","version":2,)"
          R"("timestamp":1700000000000000000,"ephemeral":true,"meta":"","proof":""},)"
          R"("eventType":"message"})");
}

TEST(JsonEvents, OtherEventsAreByteExact) {
  struct Case {
    std::string got, want;
  } cases[] = {
      {topicHealthEventJson("/ravo/2/rs/0/0", TopicHealth::UNHEALTHY),
       R"({"pubsubTopic":"/ravo/2/rs/0/0","topicHealth":"UnHealthy","eventType":"relay_topic_health_change"})"},
      {topicHealthEventJson("t", TopicHealth::SUFFICIENTLY_HEALTHY),
       R"({"pubsubTopic":"t","topicHealth":"SufficientlyHealthy","eventType":"relay_topic_health_change"})"},
      {connectionEventJson("16Uiu2", PeerEventKind::Identified),
       R"({"peerId":"16Uiu2","peerEvent":"Identified","eventType":"connection_change"})"},
      {connectionEventJson("p", PeerEventKind::Left),
       R"({"peerId":"p","peerEvent":"Left","eventType":"connection_change"})"},
      {notRespondingEventJson(), R"({"eventType":"ravo_not_responding"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(JsonEvents, InvalidUtf8FromTheNetworkBecomesReplacementCharacters) {
  RavoMessage msg;
  // 0xff can't occur in UTF-8, and the 0xc3 below opens a two-byte sequence that the end of the
  // string cuts off.
  msg.contentTopic = "c\xff";
  std::string text = messageEventJson("/t\xc3", msg);
  EXPECT_NE(text.find(R"("pubsubTopic":"/t)"
                      "\xef\xbf\xbd"
                      R"(")"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("contentTopic":"c)"
                      "\xef\xbf\xbd"
                      R"(")"),
            std::string::npos)
      << text;
  // A continuation byte with no lead byte before it.
  EXPECT_NE(topicHealthEventJson("\x80", TopicHealth::UNHEALTHY).find("\xef\xbf\xbd"),
            std::string::npos);
}

}  // namespace
}  // namespace ravo::library
