/*
 * Keeps each backoff in two structures at once, a nested map by topic and peer for lookups and a
 * list in order of setting for eviction. Entries are added in put and removed through drop, which
 * keeps the two in step, so new code should go through them as well. set and extend end in put,
 * while both forms of expire collect what has ended and hand it to drop.
 */
#include "libp2p/protocols/pubsub/gossipsub/backoff.h"

#include <vector>

#include "foundation/quillspire/log.h"

namespace ravo {

RAVO_LOG_TOPICS("libp2p gossipsub");

Counter& backoffsEvicted() {
  static std::shared_ptr<Counter> c =
      newCounter("libp2p_gossipsub_backoffs_evicted",
                 "backoffs dropped before their end to make room for newer ones");
  return *c;
}

void BackoffTable::set(const std::string& topic, const PeerId& peer, Moment until) {
  put(topic, peer, until);
}

void BackoffTable::extend(const std::string& topic, const PeerId& peer, Moment until) {
  // A backoff ending at 100 stays as it is when 80 or 100 is asked for, keeping its age too; 120
  // replaces it and makes it the newest entry.
  if (auto current = this->until(topic, peer); current && *current >= until) return;
  put(topic, peer, until);
}

std::optional<Moment> BackoffTable::until(const std::string& topic, const PeerId& peer) const {
  auto table = byTopic_.find(topic);
  if (table == byTopic_.end()) return std::nullopt;
  auto entry = table->second.find(peer);
  if (entry == table->second.end()) return std::nullopt;
  return entry->second;
}

size_t BackoffTable::entriesOf(const std::string& topic) const {
  auto table = byTopic_.find(topic);
  return table == byTopic_.end() ? 0 : table->second.size();
}

void BackoffTable::put(const std::string& topic, const PeerId& peer, Moment until) {
  Key key{topic, peer};
  // Erasing first does two jobs: a rewritten entry evicts nobody, and its key goes back in at the
  // end as the newest.
  if (!age_.erase(key) && most_ > 0 && age_.size() >= most_) {
    // A copy, since drop erases the very entry a reference would point to.
    const Key oldest = age_.begin()->first;
    drop(oldest.topic, oldest.peer);
    incCounter(backoffsEvicted());
    if (evictionsLogged_.first(toString(peer)))
      RAVO_DEBUG("backoff table full, dropping the oldest backoff", (peer, shortLog(peer)),
                 (topic, topic), (dropped, shortLog(oldest.peer)), (most, most_));
  }
  byTopic_[topic][peer] = until;
  age_.getOrPut(std::move(key));
}

void BackoffTable::drop(const std::string& topic, const PeerId& peer) {
  age_.erase(Key{topic, peer});
  auto table = byTopic_.find(topic);
  if (table == byTopic_.end()) return;
  table->second.erase(peer);
  if (table->second.empty()) byTopic_.erase(table);
}

void BackoffTable::expire(Moment now) {
  // Names are copied first because dropping a topic's last entry erases it from the map being
  // walked.
  std::vector<std::string> topicsNow;
  topicsNow.reserve(byTopic_.size());
  for (const auto& [topic, table] : byTopic_) topicsNow.push_back(topic);
  for (const auto& topic : topicsNow) expire(topic, now);
}

void BackoffTable::expire(const std::string& topic, Moment now) {
  auto table = byTopic_.find(topic);
  if (table == byTopic_.end()) return;
  std::vector<PeerId> ended;
  for (const auto& [peer, end] : table->second)
    if (end <= now) ended.push_back(peer);
  // A copy: the topic's key may go with its last entry.
  const std::string name = topic;
  for (const auto& peer : ended) drop(name, peer);
}

namespace {
const DeclareAtLoad declared{[] { backoffsEvicted(); }};
}  // namespace

}  // namespace ravo
