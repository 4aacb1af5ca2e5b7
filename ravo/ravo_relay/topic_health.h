// Topic health: how well the node is connected on each pubsub topic it
// subscribes to, graded by the size of the topic's gossipsub mesh. The relay
// re-grades every subscribed topic in a loop of its own (a pass at once, then
// every 10 s) and tells one handler of each change of grade; the host sees the
// changes as "relay_topic_health_change" events carrying the grade's text form.
//
// The grades and the grading rule are plain values; the pass and the loop
// belong to the relay (protocol.h), on the node's event loop, and keep the
// relay alive only while a pass runs, never while the loop sleeps.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "dravent/asyncfutures.h"
#include "foundation/enums.h"
#include "foundation/rc.h"

namespace ravo {

class RavoRelay;

enum class TopicHealth : uint8_t {
  UNHEALTHY = 0,
  MINIMALLY_HEALTHY = 1,
  SUFFICIENTLY_HEALTHY = 2,
};

// The text forms are the ones hosts read in events, "UnHealthy" included.
inline const auto& ravoEnumEntries(EnumTag<TopicHealth>) {
  static constexpr EnumEntry<TopicHealth> entries[] = {
      {TopicHealth::UNHEALTHY, "UnHealthy"},
      {TopicHealth::MINIMALLY_HEALTHY, "MinimallyHealthy"},
      {TopicHealth::SUFFICIENTLY_HEALTHY, "SufficientlyHealthy"},
  };
  return entries;
}
inline std::string toString(TopicHealth h) {
  return enumName(h);
}

// Told of every change of a topic's grade, one topic after another: a pending
// future holds up the rest of the pass.
using TopicHealthChangeHandler = std::function<Future<void>(std::string pubsubTopic, TopicHealth)>;

inline constexpr Duration TopicHealthInterval = seconds(10);

// No mesh peer: unhealthy; fewer than `dLow`: minimally healthy; otherwise
// sufficiently healthy.
constexpr TopicHealth gradeTopicHealth(int64_t meshPeers, int64_t dLow) {
  if (meshPeers <= 0) return TopicHealth::UNHEALTHY;
  return meshPeers < dLow ? TopicHealth::MINIMALLY_HEALTHY : TopicHealth::SUFFICIENTLY_HEALTHY;
}

// The grade of the topic's current mesh (unhealthy, after an Error record,
// when the mesh size cannot be read).
TopicHealth calculateTopicHealth(RavoRelay& relay, const std::string& topic);

// One pass over the topics subscribed when it starts, in the order of the
// pub/sub core's topic table: each grade that differs from the recorded one is
// recorded first, then reported. Cancelled only from outside; failures of
// handler futures are logged only when the pass is cancelled while waiting.
Future<void> updateTopicsHealth(Rc<RavoRelay> relay);

}  // namespace ravo
