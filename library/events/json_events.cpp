/*
 * Builds the JSON text of the node's events and the callbacks that raise them on a context. A
 * notification reaches one of the callbacks, which passes raiseEvent an event name and a function
 * that builds the text. Except for the fixed not-responding text, the builders share one helper
 * that opens and closes the object around the members they write.
 */
#include "library/events/json_events.h"

#include "foundation/quillspire/output.h"
#include "library/events/json_message.h"
#include "library/ravo_context.h"
#include "ravo/ravo_core/message/digest.h"

namespace ravo::library {

namespace {

template <class F>
std::string jsonObject(F&& members) {
  // `out` is read only after endObject, when the object is complete.
  auto out = memoryOutput();
  BasicJsonWriter<> w(out);
  w.beginObject();
  members(w);
  w.endObject();
  return out.getOutput();
}

}  // namespace

std::string messageEventJson(std::string_view pubsubTopic, const RavoMessage& msg) {
  return jsonObject([&](BasicJsonWriter<>& w) {
    w.writeMember("pubsubTopic", replaceInvalidUtf8(pubsubTopic));
    // The hash is taken over the topic as received, not over the cleaned text written above, so
    // replaced bytes do not alter it.
    w.writeMember("messageHash", to0xHex(computeMessageHash(pubsubTopic, msg)));
    // Only the name is written here; writeJsonMessage then supplies the nested object as its
    // value.
    w.writeName("ravoMessage");
    writeJsonMessage(w, msg);
    w.writeMember("eventType", std::string_view("message"));
  });
}

std::string topicHealthEventJson(std::string_view pubsubTopic, TopicHealth health) {
  return jsonObject([&](BasicJsonWriter<>& w) {
    w.writeMember("pubsubTopic", replaceInvalidUtf8(pubsubTopic));
    w.writeMember("topicHealth", toString(health));
    w.writeMember("eventType", std::string_view("relay_topic_health_change"));
  });
}

std::string connectionEventJson(std::string_view peerId, PeerEventKind kind) {
  return jsonObject([&](BasicJsonWriter<>& w) {
    w.writeMember("peerId", replaceInvalidUtf8(peerId));
    w.writeMember("peerEvent", kind);
    w.writeMember("eventType", std::string_view("connection_change"));
  });
}

std::string notRespondingEventJson() {
  return R"({"eventType":"ravo_not_responding"})";
}

RavoRelayHandler onReceivedMessage(RavoContext& ctx) {
  return [&ctx](PubsubTopic topic, RavoMessage msg) -> Future<void> {
    // The inner function refers to this call's `topic` and `msg`, so it must not be kept beyond
    // the call.
    ctx.raiseEvent("onReceivedMessage", [&] { return messageEventJson(topic, msg); });
    co_return;
  };
}

TopicHealthChangeHandler onTopicHealthChange(RavoContext& ctx) {
  return [&ctx](std::string topic, TopicHealth health) -> Future<void> {
    ctx.raiseEvent("onTopicHealthChange", [&] { return topicHealthEventJson(topic, health); });
    co_return;
  };
}

std::function<Future<void>(PeerId, PeerEventKind)> onConnectionChange(RavoContext& ctx) {
  return [&ctx](PeerId peer, PeerEventKind kind) -> Future<void> {
    ctx.raiseEvent("onConnectionChange", [&] { return connectionEventJson(toString(peer), kind); });
    co_return;
  };
}

}  // namespace ravo::library
