/*
 * Turns mesh sizes into grades and tells the relay's handler of changes. The loop runs a pass,
 * sleeps, and finds the relay again through its link. A pass compares each new grade with the one
 * an earlier pass left in `topicsHealth`, and waits for a pending handler before it grades the
 * next topic.
 */
#include "ravo/ravo_relay/topic_health.h"

#include "foundation/quillspire/log.h"
#include "ravo/ravo_relay/protocol.h"

namespace ravo {

RAVO_LOG_TOPICS("ravo relay");

TopicHealth calculateTopicHealth(RavoRelay& relay, const std::string& topic) {
  auto peers = relay.getNumPeersInMesh(topic);
  if (peers.isErr()) {
    RAVO_ERROR("Could not calculate topic health", (topic, topic), (error, peers.error()));
    return TopicHealth::UNHEALTHY;
  }
  // With the relay's `dLow` of 4, three mesh peers are minimally healthy and four sufficiently.
  return gradeTopicHealth(peers.value(), relay.parameters.dLow);
}

Future<void> updateTopicsHealth(Rc<RavoRelay> relay) {
  std::vector<Future<void>> pending;
  for (const auto& topic : relay->topics.keys()) {
    auto recorded = relay->topicsHealth.find(topic);
    // A topic first seen without mesh peers therefore equals its assumed grade: nothing is
    // recorded or reported.
    const TopicHealth old =
        recorded == relay->topicsHealth.end() ? TopicHealth::UNHEALTHY : recorded->second;
    const TopicHealth current = calculateTopicHealth(*relay, topic);
    if (current == old) continue;
    // Recorded before the handler runs: a failing handler is not told twice.
    relay->topicsHealth.insert_or_assign(topic, current);
    if (relay->onTopicHealthChange) {
      // A copy, so that the handler may replace `onTopicHealthChange` while it runs.
      TopicHealthChangeHandler handler = relay->onTopicHealthChange;
      auto told = handler(topic, current);
      if (!told.completed()) pending.push_back(std::move(told));
    }
    if (pending.empty()) continue;
    std::vector<FutureBaseRef> all(pending.begin(), pending.end());
    auto finished = allFutures(all);
    co_await awaitFinished(finished);
    if (finished.cancelled()) {
      for (const auto& f : pending)
        if (f.failed())
          RAVO_WARN("Error in health change handler", (description, errorMsg(f.error())));
      throw CancelledError();
    }
  }
}

Future<void> RavoRelay::topicsHealthLoop(Rc<Link> link) {
  for (;;) {
    if (link->relay == nullptr) co_return;
    auto pass = updateTopicsHealth(Rc<RavoRelay>(link->relay));
    co_await pass;
    co_await sleepAsync(TopicHealthInterval);
  }
}

}  // namespace ravo
