// The node's events as the JSON texts a host reads: a message on a subscribed
// topic, a relay topic's health change, a peer's connection change and the
// not-responding event. Each text is one compact object, "eventType" last.
// Texts from the network pass through `replaceInvalidUtf8`, so every event is
// valid UTF-8.
//
// Also the three callbacks that turn the node's notifications into events on a
// context's event callback. They run on the context's worker thread; the
// context must outlive them.
#pragma once

#include <string>
#include <string_view>

#include "libp2p/connmanager.h"
#include "libp2p/peerid.h"
#include "ravo/ravo_core/message/codec.h"
#include "ravo/ravo_relay/protocol.h"
#include "ravo/ravo_relay/topic_health.h"

namespace ravo::library {

class RavoContext;

std::string messageEventJson(std::string_view pubsubTopic, const RavoMessage& msg);
std::string topicHealthEventJson(std::string_view pubsubTopic, TopicHealth health);
std::string connectionEventJson(std::string_view peerId, PeerEventKind kind);
std::string notRespondingEventJson();

RavoRelayHandler onReceivedMessage(RavoContext& ctx);
TopicHealthChangeHandler onTopicHealthChange(RavoContext& ctx);
std::function<Future<void>(PeerId, PeerEventKind)> onConnectionChange(RavoContext& ctx);

}  // namespace ravo::library
