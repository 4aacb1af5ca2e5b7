/*
 * Keeps each message once, in an arrival list, and points to it from a hash index and from the
 * lists of its pubsub and content topics. Adding links a message into all of these before
 * evicting; remove undoes the links, and eviction, clearing and unsubscribing all end there. The
 * links are raw pointers and list iterators, which hold because std::list and std::unordered_map
 * do not move their elements, even on a rehash.
 */
#include "ravo/ravo_api/message_cache.h"

#include <functional>

namespace ravo {
namespace {

std::string_view bytesView(const Bytes& b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// Equal messages must hash equally, since addMessage compares only messages found under the same
// hash. The mixing depends on order, so swapping the payload and meta bytes normally changes the
// result.
size_t identityHash(const RavoMessage& m) {
  size_t h = 0;
  auto mix = [&h](size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
  std::hash<std::string_view> text;
  mix(text(bytesView(m.payload)));
  mix(text(m.contentTopic));
  mix(text(bytesView(m.meta)));
  mix(std::hash<uint64_t>{}(m.version));
  mix(std::hash<int64_t>{}(m.timestamp));
  mix(m.ephemeral ? 1 : 2);
  mix(text(bytesView(m.proof)));
  return h;
}

}  // namespace

void MessageCache::subscribe(Topics& topics, std::string_view name) {
  auto it = topics.find(name);
  if (it == topics.end())
    it = topics.emplace(std::string(name), Topic{std::string(name), false, {}}).first;
  // Also set on a topic that existed only through its messages, which keeps unfile from erasing it
  // once its list is empty.
  it->second.subscribed = true;
}

void MessageCache::pubsubSubscribe(std::string_view topic) {
  subscribe(pubsubTopics_, topic);
}
void MessageCache::contentSubscribe(std::string_view topic) {
  subscribe(contentTopics_, topic);
}

bool MessageCache::isPubsubSubscribed(std::string_view topic) const {
  return pubsubTopics_.find(topic) != pubsubTopics_.end();
}
bool MessageCache::isContentSubscribed(std::string_view topic) const {
  return contentTopics_.find(topic) != contentTopics_.end();
}

void MessageCache::unsubscribe(View view, std::string_view name) {
  auto it = view.topics.find(name);
  if (it == view.topics.end()) return;
  // The topic's messages lose this filing; those that no other topic files
  // leave with it.
  std::list<Stored*> messages = std::move(it->second.messages);
  view.topics.erase(it);
  for (Stored* s : messages) {
    (s->*view.filing).topic = nullptr;
    // The filing was cleared first, so remove does not reach into the erased topic. A message
    // still filed under its other topic stays stored.
    if (!s->pubsub.topic && !s->content.topic) remove(*s);
  }
}

void MessageCache::pubsubUnsubscribe(std::string_view topic) {
  unsubscribe(pubsubView(), topic);
}
void MessageCache::contentUnsubscribe(std::string_view topic) {
  unsubscribe(contentView(), topic);
}

void MessageCache::file(Topics& topics, std::string_view name, Stored& s, Filing& filing) {
  auto it = topics.find(name);
  if (it == topics.end())
    it = topics.emplace(std::string(name), Topic{std::string(name), false, {}}).first;
  Topic& t = it->second;
  filing.topic = &t;
  filing.at = t.messages.insert(t.messages.end(), &s);
}

void MessageCache::unfile(Topics& topics, Filing& filing) {
  Topic* t = filing.topic;
  if (!t) return;
  t->messages.erase(filing.at);
  filing.topic = nullptr;
  // The erase destroys the Topic, so neither t nor any pointer to it may be used afterwards.
  if (!t->subscribed && t->messages.empty()) topics.erase(t->name);
}

void MessageCache::remove(Stored& s) {
  unfile(pubsubTopics_, s.pubsub);
  unfile(contentTopics_, s.content);
  // Several messages can share a hash, so the entry is matched by address and only that one is
  // erased.
  auto [from, to] = byHash_.equal_range(s.hash);
  for (auto it = from; it != to; ++it) {
    if (it->second == &s) {
      byHash_.erase(it);
      break;
    }
  }
  // Destroys the message itself, so it comes last: the steps above still read its filings and
  // hash.
  arrivals_.erase(s.self);
}

void MessageCache::addMessage(std::string_view pubsubTopic, const RavoMessage& msg) {
  if (capacity_ == 0) return;
  const size_t hash = identityHash(msg);
  auto [from, to] = byHash_.equal_range(hash);
  for (auto it = from; it != to; ++it)
    if (it->second->msg == msg) return;
  // Either topic is enough, and message-only topics count. With only pubsub topic P subscribed, a
  // message on P with content topic C files C too; a later message on Q with content topic C is
  // then accepted.
  if (!isPubsubSubscribed(pubsubTopic) && !isContentSubscribed(msg.contentTopic)) return;

  // Filed before the eviction, so that evicting the last message of a topic
  // followed only through its messages does not unfollow the topic that the
  // new message is filed under.
  Stored& s = arrivals_.emplace_back(Stored{msg, hash, {}, {}, {}});
  s.self = std::prev(arrivals_.end());
  byHash_.emplace(hash, &s);
  file(pubsubTopics_, pubsubTopic, s, s.pubsub);
  file(contentTopics_, msg.contentTopic, s, s.content);
  // Each call adds at most one message, so one removal restores the limit: at capacity 2, a third
  // message makes the size 3 and the earliest leaves.
  if (arrivals_.size() > capacity_) remove(arrivals_.front());
}

Result<std::vector<RavoMessage>, std::string> MessageCache::collect(View view,
                                                                    std::string_view name,
                                                                    bool clear) {
  if (view.topics.empty()) return err("not subscribed to any " + std::string(view.noneText));
  auto it = view.topics.find(name);
  if (it == view.topics.end()) return err("not subscribed to this " + std::string(view.thisText));
  std::vector<RavoMessage> out;
  out.reserve(it->second.messages.size());
  if (!clear) {
    for (const Stored* s : it->second.messages) out.push_back(s->msg);
    return ok(std::move(out));
  }
  // Removing the last message of a topic followed only through its messages
  // erases the topic itself, so the list is taken before the removals.
  std::vector<Stored*> taken(it->second.messages.begin(), it->second.messages.end());
  // The message is moved out before remove, which works because remove uses the stored hash and
  // never the message's fields. It also leaves its other topic, so collecting by pubsub topic
  // takes it from the content topic as well.
  for (Stored* s : taken) {
    out.push_back(std::move(s->msg));
    remove(*s);
  }
  return ok(std::move(out));
}

Result<std::vector<RavoMessage>, std::string> MessageCache::getMessages(
    std::string_view pubsubTopic, bool clear) {
  return collect(pubsubView(), pubsubTopic, clear);
}

Result<std::vector<RavoMessage>, std::string> MessageCache::getAutoMessages(
    std::string_view contentTopic, bool clear) {
  return collect(contentView(), contentTopic, clear);
}

// The index and the topics point into the arrival list, so all four containers must be emptied
// together.
void MessageCache::reset() {
  byHash_.clear();
  arrivals_.clear();
  pubsubTopics_.clear();
  contentTopics_.clear();
}

}  // namespace ravo
