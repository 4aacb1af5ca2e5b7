// Rows of both archives' query benchmarks: each filter shape a store query can
// take, once with a value that one row in a thousand carries ("rare": the
// pubsub topic of shard 9, the content topic "/bench/1/rare/proto") and once
// with one that no row carries ("absent"). Without an index serving the
// filter, an absent value walks the whole table.
//
// `add(name, fill)` makes a row from a function that fills a query; `at(f)`
// is the time a fraction f into the table, `cursorAt(i)` a cursor on row i of
// its `n` rows, and `pubsubTopicOf(i)` the pubsub topic of row i.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/results.h"

namespace bench {

template <class Add, class At, class CursorAt, class TopicOf>
void addRareAndAbsentShapes(int64_t n, Add&& add, At&& at, CursorAt&& cursorAt,
                            TopicOf&& pubsubTopicOf) {
  for (bool rare : {true, false}) {
    const std::string kind = rare ? ", rare" : ", absent";
    const std::string pubsub = rare ? "/ravo/2/rs/1/9" : "/ravo/2/rs/1/99";
    const std::string content = rare ? "/bench/1/rare/proto" : "/bench/1/absent/proto";
    add("pubsub topic" + kind, [&](auto& q) { q.pubsubTopic = ravo::some(pubsub); });
    add("pubsub topic, time range" + kind, [&](auto& q) {
      q.pubsubTopic = ravo::some(pubsub);
      q.startTime = ravo::some(at(0.2));
      q.endTime = ravo::some(at(0.8));
    });
    add("pubsub topic, cursor, backward" + kind, [&](auto& q) {
      q.pubsubTopic = ravo::some(pubsub);
      q.cursor = ravo::some(cursorAt(n / 2));
      q.direction = decltype(q.direction)::BACKWARD;
    });
    add("content topic" + kind, [&](auto& q) { q.contentTopics = {content}; });
    add("content topic, time range" + kind, [&](auto& q) {
      q.contentTopics = {content};
      q.startTime = ravo::some(at(0.2));
      q.endTime = ravo::some(at(0.8));
    });
    add("content topic, cursor" + kind, [&](auto& q) {
      q.contentTopics = {content};
      q.cursor = ravo::some(cursorAt(n / 2));
    });
    add("three content topics" + kind, [&](auto& q) {
      q.contentTopics = {content, "/bench/1/absent1/proto", "/bench/1/absent2/proto"};
    });
    add("both topics, time range, backward" + kind, [&](auto& q) {
      // The rare content topic's rows (i % 1000 == 7) lie on shard 7.
      q.pubsubTopic = ravo::some(rare ? pubsubTopicOf(7) : pubsub);
      q.contentTopics = {content};
      q.startTime = ravo::some(at(0.1));
      q.endTime = ravo::some(at(0.9));
      q.direction = decltype(q.direction)::BACKWARD;
    });
  }
}

}  // namespace bench
