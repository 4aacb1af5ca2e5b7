/*
 * Checks which messages a bounded cache keeps and which topics it counts as followed. A topic is
 * followed by subscription, or for as long as a stored message is filed under it, and a new
 * message is filed under both its pubsub and its content topic. The hand-written cases take this
 * apart one rule at a time. The last test then runs random operations on the cache and on a simple
 * model side by side and compares the answers, the size and the followed topics as it goes.
 */
#include "ravo/ravo_api/message_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <random>

namespace ravo {
namespace {

RavoMessage msgOf(std::string payload, std::string contentTopic, node::Timestamp ts = 1) {
  RavoMessage m;
  m.payload = Bytes(payload.begin(), payload.end());
  m.contentTopic = std::move(contentTopic);
  m.timestamp = ts;
  return m;
}

std::vector<std::string> payloads(const Result<std::vector<RavoMessage>, std::string>& r) {
  EXPECT_TRUE(r.isOk()) << (r.isErr() ? r.error() : "");
  std::vector<std::string> out;
  if (r.isOk())
    for (const auto& m : r.value()) out.emplace_back(m.payload.begin(), m.payload.end());
  return out;
}

std::string errorOf(const Result<std::vector<RavoMessage>, std::string>& r) {
  return r.isErr() ? r.error() : "<ok>";
}

using Texts = std::vector<std::string>;

TEST(MessageCache, DuplicateAcrossPubsubTopicsIsStoredOnce) {
  MessageCache cache(10);
  cache.pubsubSubscribe("/p/1");
  cache.pubsubSubscribe("/p/2");
  cache.addMessage("/p/1", msgOf("a", "/c/1"));
  cache.addMessage("/p/2", msgOf("a", "/c/1"));
  EXPECT_EQ(cache.size(), 1u);
  // The message stays filed under the topic it first came in on, so the second topic is empty.
  EXPECT_EQ(payloads(cache.getMessages("/p/2", true)), Texts{});
  EXPECT_EQ(payloads(cache.getMessages("/p/1", true)), Texts{"a"});
  // A message differing in one field only is another message.
  cache.addMessage("/p/1", msgOf("a", "/c/1", 2));
  // The first message was collected above, so this pair starts afresh, and its second half is
  // dropped as a duplicate.
  cache.addMessage("/p/1", msgOf("a", "/c/1", 2));
  EXPECT_EQ(payloads(cache.getMessages("/p/1", true)), Texts{"a"});
}

TEST(MessageCache, EvictsTheEarliestArrivalWhateverItsTimestamp) {
  MessageCache cache(3);
  cache.pubsubSubscribe("/p");
  cache.addMessage("/p", msgOf("A", "/c", 900));
  cache.addMessage("/p", msgOf("B", "/c", 5));
  cache.addMessage("/p", msgOf("C", "/c", 1));
  // The fourth arrival exceeds the capacity of 3 and pushes out A, although A has the highest
  // timestamp, 900, and D the lowest.
  cache.addMessage("/p", msgOf("D", "/c", 0));
  EXPECT_EQ(payloads(cache.getMessages("/p", false)), (Texts{"B", "C", "D"}));
  EXPECT_EQ(payloads(cache.getAutoMessages("/c", true)), (Texts{"B", "C", "D"}));
  EXPECT_EQ(payloads(cache.getMessages("/p", true)), Texts{});
}

TEST(MessageCache, ContentTopicFollowedThroughItsMessageLeavesWithIt) {
  MessageCache cache(10);
  cache.pubsubSubscribe("/p");
  cache.contentSubscribe("/sub");
  cache.addMessage("/p", msgOf("a", "/other"));
  EXPECT_TRUE(cache.isContentSubscribed("/other"));
  EXPECT_EQ(payloads(cache.getAutoMessages("/other", true)), Texts{"a"});
  EXPECT_FALSE(cache.isContentSubscribed("/other"));
  // "/sub" is still followed, hence "this content topic"; with no topic left the text would say
  // "any".
  EXPECT_EQ(errorOf(cache.getAutoMessages("/other", true)), "not subscribed to this content topic");
  EXPECT_EQ(payloads(cache.getAutoMessages("/sub", true)), Texts{});
  EXPECT_EQ(payloads(cache.getMessages("/p", true)), Texts{});

  // Collected through the pubsub topic, it leaves the content view too.
  cache.addMessage("/p", msgOf("b", "/other"));
  EXPECT_EQ(payloads(cache.getMessages("/p", true)), Texts{"b"});
  EXPECT_FALSE(cache.isContentSubscribed("/other"));

  // Evicted, likewise.
  MessageCache small(1);
  small.pubsubSubscribe("/p");
  small.addMessage("/p", msgOf("a", "/x"));
  small.addMessage("/p", msgOf("b", "/y"));
  EXPECT_FALSE(small.isContentSubscribed("/x"));
  EXPECT_TRUE(small.isContentSubscribed("/y"));
}

TEST(MessageCache, PubsubTopicFollowedThroughItsMessageTakesItsOtherContentTopics) {
  MessageCache cache(10);
  cache.contentSubscribe("/c");
  // "/p" was never subscribed. It comes to be followed because a message admitted through "/c" is
  // filed under it.
  cache.addMessage("/p", msgOf("a", "/c"));
  // While "/p" files a message, its messages on other content topics are kept.
  cache.addMessage("/p", msgOf("b", "/d"));
  EXPECT_EQ(payloads(cache.getMessages("/p", false)), (Texts{"a", "b"}));
  EXPECT_EQ(payloads(cache.getAutoMessages("/d", true)), Texts{"b"});
  // This takes the last message of "/p", which ends its following, so the next message on "/p" and
  // "/d" matches nothing and is dropped.
  EXPECT_EQ(payloads(cache.getAutoMessages("/c", true)), Texts{"a"});
  EXPECT_FALSE(cache.isPubsubSubscribed("/p"));
  cache.addMessage("/p", msgOf("c", "/d"));
  EXPECT_EQ(cache.size(), 0u);
}

TEST(MessageCache, SubscribingATopicFollowedThroughAMessageKeepsIt) {
  MessageCache cache(10);
  cache.pubsubSubscribe("/p");
  cache.addMessage("/p", msgOf("a", "/c"));
  // Turns a topic held only by its message into a subscribed one, so it outlives the message.
  cache.contentSubscribe("/c");
  EXPECT_EQ(payloads(cache.getMessages("/p", true)), Texts{"a"});
  EXPECT_TRUE(cache.isContentSubscribed("/c"));
  EXPECT_EQ(payloads(cache.getAutoMessages("/c", true)), Texts{});
}

TEST(MessageCache, UnsubscribingOneTopicLeavesTheOtherFiling) {
  MessageCache cache(10);
  cache.pubsubSubscribe("/p");
  cache.contentSubscribe("/c");
  cache.addMessage("/p", msgOf("a", "/c"));
  cache.addMessage("/p", msgOf("b", "/other"));
  // Takes both messages out of "/p" without deleting them: "a" is still filed under "/c" and "b"
  // under "/other". A message goes when its last filing does, as "a" does at the next unsubscribe.
  cache.pubsubUnsubscribe("/p");
  EXPECT_FALSE(cache.isPubsubSubscribed("/p"));
  EXPECT_EQ(cache.size(), 2u);  // "/other" still files "b"
  cache.contentUnsubscribe("/c");
  EXPECT_EQ(errorOf(cache.getAutoMessages("/c", true)), "not subscribed to this content topic");
  EXPECT_EQ(payloads(cache.getAutoMessages("/other", true)), Texts{"b"});
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_EQ(errorOf(cache.getAutoMessages("/other", true)), "not subscribed to any content topics");
  // Unsubscribing what is not followed changes nothing.
  cache.pubsubUnsubscribe("/never");
  cache.contentUnsubscribe("/never");
}

TEST(MessageCache, ErrorTextsResetAndZeroCapacity) {
  MessageCache cache(5);
  EXPECT_EQ(errorOf(cache.getMessages("/p", true)), "not subscribed to any pubsub topics");
  EXPECT_EQ(errorOf(cache.getAutoMessages("/c", true)), "not subscribed to any content topics");
  cache.pubsubSubscribe("/p");
  cache.contentSubscribe("/c");
  EXPECT_EQ(errorOf(cache.getMessages("/q", true)), "not subscribed to this pubsub topic");
  EXPECT_EQ(errorOf(cache.getAutoMessages("/d", true)), "not subscribed to this content topic");
  // Neither topic followed: not stored.
  cache.addMessage("/q", msgOf("a", "/d"));
  EXPECT_EQ(cache.size(), 0u);
  cache.addMessage("/p", msgOf("a", "/c"));
  cache.reset();
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_EQ(cache.capacity(), 5u);
  EXPECT_EQ(errorOf(cache.getMessages("/p", true)), "not subscribed to any pubsub topics");

  MessageCache none(0);
  none.pubsubSubscribe("/p");
  // With no room the message is refused before it can make "/c" followed.
  none.addMessage("/p", msgOf("a", "/c"));
  EXPECT_EQ(none.size(), 0u);
  EXPECT_FALSE(none.isContentSubscribed("/c"));
  EXPECT_EQ(payloads(none.getMessages("/p", true)), Texts{});
}

// The cache's rules written plainly over standard containers, each operation a
// linear scan: the cache must agree with it on every answer.
class ReferenceCache {
 public:
  explicit ReferenceCache(size_t capacity) : capacity_(capacity) {}

  // True marks a subscription and overrides the false that a stored message leaves.
  void subscribe(bool pubsub, const std::string& t) { topics(pubsub)[t] = true; }
  // Works for a topic followed either way. Entries lose their filing on this side, those with no
  // filing left are deleted, and pruning then drops topics of the other side that just lost their
  // last entry.
  void unsubscribe(bool pubsub, const std::string& t) {
    if (!topics(pubsub).erase(t)) return;
    for (auto& e : entries_)
      if (filing(e, pubsub) == t) filing(e, pubsub).reset();
    std::erase_if(entries_, [](const Entry& e) { return !e.pubsub && !e.content; });
    prune();
  }
  bool followed(bool pubsub, const std::string& t) { return topics(pubsub).contains(t); }
  // Duplicates are looked for across the whole cache, without regard to `p`, so a message already
  // held is not filed a second time.
  void add(const std::string& p, const RavoMessage& m) {
    if (capacity_ == 0) return;
    for (const auto& e : entries_)
      if (e.msg == m) return;
    if (!followed(true, p) && !followed(false, m.contentTopic)) return;
    entries_.push_back({m, p, m.contentTopic});
    // `try_emplace` leaves an existing mark alone, so a subscription is not weakened to a topic
    // held by messages.
    topics(true).try_emplace(p, false);
    topics(false).try_emplace(m.contentTopic, false);
    // Entries are in arrival order and one is added at a time, so dropping the front is enough.
    // With capacity 3, the fourth entry goes in and the first goes out. Pruning must follow, since
    // that entry may have been the last of its topic.
    if (entries_.size() > capacity_) entries_.erase(entries_.begin());
    prune();
  }
  Result<std::vector<RavoMessage>, std::string> get(bool pubsub, const std::string& t, bool clear) {
    const std::string kind = pubsub ? "pubsub" : "content";
    if (topics(pubsub).empty()) return err("not subscribed to any " + kind + " topics");
    if (!followed(pubsub, t)) return err("not subscribed to this " + kind + " topic");
    std::vector<RavoMessage> out;
    for (const auto& e : entries_)
      if (filing(e, pubsub) == t) out.push_back(e.msg);
    if (clear) {
      std::erase_if(entries_, [&](const Entry& e) { return filing(e, pubsub) == t; });
      prune();
    }
    return ok(std::move(out));
  }
  size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    RavoMessage msg;
    // Empty once that topic was unsubscribed; an entry with both empty is removed.
    std::optional<std::string> pubsub, content;
  };
  std::map<std::string, bool>& topics(bool pubsub) { return pubsub ? pubsub_ : content_; }
  static std::optional<std::string>& filing(Entry& e, bool pubsub) {
    return pubsub ? e.pubsub : e.content;
  }
  static const std::optional<std::string>& filing(const Entry& e, bool pubsub) {
    return pubsub ? e.pubsub : e.content;
  }
  // Keeps a topic that is subscribed or still files an entry. Needed after each removal of
  // entries.
  void prune() {
    for (bool pubsub : {true, false}) {
      std::erase_if(topics(pubsub), [&](const auto& kv) {
        if (kv.second) return false;
        return std::none_of(entries_.begin(), entries_.end(),
                            [&](const Entry& e) { return filing(e, pubsub) == kv.first; });
      });
    }
  }
  size_t capacity_;
  std::vector<Entry> entries_;
  std::map<std::string, bool> pubsub_, content_;
};

TEST(MessageCache, AgreesWithTheReferenceOverRandomOperations) {
  for (size_t capacity : {size_t{0}, size_t{1}, size_t{3}, size_t{8}}) {
    // A fixed seed for each capacity makes a failing step repeatable.
    std::mt19937 rng(static_cast<unsigned>(capacity) + 7);
    auto pick = [&rng](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
    MessageCache cache(capacity);
    ReferenceCache ref(capacity);
    for (int step = 0; step < 25000; ++step) {
      const bool pubsub = pick(2) == 0;
      const std::string topic = (pubsub ? "/p/" : "/c/") + std::to_string(pick(3));
      const std::string trace = "capacity " + std::to_string(capacity) + " step " +
                                std::to_string(step) + " topic " + topic;
      switch (pick(10)) {
        case 0:
          pubsub ? cache.pubsubSubscribe(topic) : cache.contentSubscribe(topic);
          ref.subscribe(pubsub, topic);
          break;
        case 1:
          pubsub ? cache.pubsubUnsubscribe(topic) : cache.contentUnsubscribe(topic);
          ref.unsubscribe(pubsub, topic);
          break;
        case 2:
        case 3: {
          const bool clear = pick(4) != 0;
          auto got = pubsub ? cache.getMessages(topic, clear) : cache.getAutoMessages(topic, clear);
          auto want = ref.get(pubsub, topic, clear);
          ASSERT_EQ(got.isOk(), want.isOk()) << trace;
          if (got.isOk()) {
            ASSERT_EQ(got.value(), want.value()) << trace;
          } else {
            ASSERT_EQ(got.error(), want.error()) << trace;
          }
          break;
        }
        case 9:
          // One step in ten lands here and one in fifty of those resets: about 50 resets in 25000
          // steps, so the caches have time to fill.
          if (pick(50) == 0) {
            cache.reset();
            ref = ReferenceCache(capacity);
          }
          break;
        default: {
          const std::string p = "/p/" + std::to_string(pick(3));
          // 12 payloads, 3 content topics and 3 timestamps give 108 distinct messages, few enough
          // for duplicates to turn up. The five remaining picks, 4 to 8, lead here, so about half
          // the steps add.
          RavoMessage m = msgOf(std::to_string(pick(12)), "/c/" + std::to_string(pick(3)), pick(3));
          cache.addMessage(p, m);
          ref.add(p, m);
        }
      }
      ASSERT_EQ(cache.size(), ref.size()) << trace;
      ASSERT_EQ(cache.isPubsubSubscribed(topic), ref.followed(true, topic)) << trace;
      ASSERT_EQ(cache.isContentSubscribed(topic), ref.followed(false, topic)) << trace;
    }
  }
}

}  // namespace
}  // namespace ravo
