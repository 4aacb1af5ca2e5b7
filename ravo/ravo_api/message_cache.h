// `MessageCache`: the messages that reach the node on topics REST clients
// follow, held until a client collects them by polling. Every stored message is
// filed under its pubsub topic and under its content topic, so either topic
// collects it. Two caches exist per REST server: the relay cache, fed by the
// relay's topic handler, and the filter cache, fed by filter pushes.
//
// The relay feeds `addMessage` for every message of a followed topic, so adding
// costs O(1) in the number of stored messages: a hash over the message's seven
// fields (compared in full on a collision) finds duplicates, each topic keeps
// its messages in arrival order, and one arrival list picks the message to
// evict, the earliest arrived, whatever timestamp its sender chose. Collecting
// costs the number of messages collected.
//
// A topic is followed either because a client subscribed it or only because a
// stored message carried it (a message on a followed pubsub topic files its
// content topic too, and the reverse). A topic of the second kind leaves with
// its last message; a subscribed one stays until it is unsubscribed. A cache of
// capacity 0 stores nothing and its subscribed topics collect as empty.
//
// Belongs to the loop of the thread that made it; no operation waits, so each
// runs whole between the loop's other work. Shared by the REST handlers and the
// topic handler that feeds it, which keep it alive.
#pragma once

#include <cstddef>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "foundation/rc.h"
#include "foundation/results.h"
#include "ravo/ravo_core/message/codec.h"

namespace ravo {

class MessageCache : public RcObject {
 public:
  explicit MessageCache(size_t capacity) : capacity_(capacity) {}

  // Follows the topic as a subscribed one; a topic followed only through its
  // messages becomes subscribed.
  void pubsubSubscribe(std::string_view topic);
  void contentSubscribe(std::string_view topic);
  // True for a topic followed either way.
  bool isPubsubSubscribed(std::string_view topic) const;
  bool isContentSubscribed(std::string_view topic) const;
  // Stops following the topic. Its messages stay while their other topic still
  // files them.
  void pubsubUnsubscribe(std::string_view topic);
  void contentUnsubscribe(std::string_view topic);

  // Stores the message unless an equal one is stored or neither of its topics
  // is followed; at capacity the earliest arrived message leaves first.
  void addMessage(std::string_view pubsubTopic, const RavoMessage& msg);

  // The topic's messages in arrival order, removed from the cache when `clear`
  // holds; or "not subscribed to any pubsub topics" / "not subscribed to this
  // pubsub topic" (content: "... content topics" / "... content topic").
  Result<std::vector<RavoMessage>, std::string> getMessages(std::string_view pubsubTopic,
                                                            bool clear);
  Result<std::vector<RavoMessage>, std::string> getAutoMessages(std::string_view contentTopic,
                                                                bool clear);

  // Forgets every message and topic; the capacity stays.
  void reset();

  size_t capacity() const { return capacity_; }
  size_t size() const { return arrivals_.size(); }

 private:
  struct Stored;
  struct Topic {
    std::string name;
    bool subscribed = false;
    std::list<Stored*> messages;  // arrival order
  };
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const noexcept {
      return std::hash<std::string_view>{}(text);
    }
  };
  using Topics = std::unordered_map<std::string, Topic, TextHash, std::equal_to<>>;
  // One filing of a message under a topic; `topic` is null once that topic is
  // unsubscribed.
  struct Filing {
    Topic* topic = nullptr;
    std::list<Stored*>::iterator at;
  };
  struct Stored {
    RavoMessage msg;
    size_t hash = 0;
    Filing pubsub;
    Filing content;
    std::list<Stored>::iterator self;
  };
  // The two views, so one code path serves both.
  struct View {
    Topics& topics;
    Filing Stored::*filing;
    const char* noneText;
    const char* thisText;
  };
  View pubsubView() { return {pubsubTopics_, &Stored::pubsub, "pubsub topics", "pubsub topic"}; }
  View contentView() {
    return {contentTopics_, &Stored::content, "content topics", "content topic"};
  }

  static void subscribe(Topics& topics, std::string_view name);
  void unsubscribe(View view, std::string_view name);
  Result<std::vector<RavoMessage>, std::string> collect(View view, std::string_view name,
                                                        bool clear);
  // Files `s` under the topic, entering the topic as message-only when it is
  // not followed yet.
  static void file(Topics& topics, std::string_view name, Stored& s, Filing& filing);
  // Takes `s` out of the topic; a message-only topic leaves with its last one.
  static void unfile(Topics& topics, Filing& filing);
  void remove(Stored& s);

  size_t capacity_;
  std::list<Stored> arrivals_;  // earliest first
  std::unordered_multimap<size_t, Stored*> byHash_;
  Topics pubsubTopics_;
  Topics contentTopics_;
};

}  // namespace ravo
