// The delivery monitors' test world: a virtual clock whose sleeps end when the
// test moves it on, a scripted store client (`queryToAny` answered by a small
// in-memory store that pages as a real one does, or by a script of errors and
// silence), a lightpush client that records its republishes and tells its
// observers as the real one does, and a recorder of the feedback calls.
//
// Belongs to the test's loop; the test keeps each piece alive while a monitor
// uses it.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "dravent/loop_support.h"
#include "ravo/node/delivery_monitor/delivery_callback.h"
#include "ravo/node/ports/lightpush_ports.h"
#include "ravo/node/ports/store_ports.h"

namespace ravo::testing {

constexpr node::Timestamp T0 = 1'800'000'000'000'000'000;
constexpr node::Timestamp Sec = 1'000'000'000;
const PubsubTopic TopicA = "/ravo/2/rs/1/0";
const PubsubTopic TopicB = "/ravo/2/rs/1/1";
const ContentTopic Chat = "/app/1/chat/proto";

inline RavoMessage message(const std::string& payload, node::Timestamp timestamp = T0,
                           const ContentTopic& contentTopic = Chat) {
  RavoMessage m;
  m.payload.assign(payload.begin(), payload.end());
  m.contentTopic = contentTopic;
  m.timestamp = timestamp;
  return m;
}

inline std::string payloadOf(const RavoMessage& m) {
  return std::string(m.payload.begin(), m.payload.end());
}

// Wall time under the test's hand; a sleep ends when the clock passes its end.
struct VirtualClock {
  struct Sleep {
    node::Timestamp due;
    Duration length;
    Future<void, CancelOnly> done;
  };
  node::Timestamp now = T0;
  std::vector<Sleep> sleeps;

  DeliveryClock clock() {
    return [this] { return now; };
  }
  DeliverySleep sleeper() {
    return [this](Duration d) {
      sleeps.push_back({now + d.nanos(), d, Future<void, CancelOnly>::init("virtual sleep")});
      return sleeps.back().done;
    };
  }
  // The lengths of the sleeps not ended yet, in the order asked.
  std::vector<Duration> running() const {
    std::vector<Duration> out;
    for (const auto& s : sleeps)
      if (!s.done.finished()) out.push_back(s.length);
    return out;
  }
  // Moves on by `d`, ending each sleep due on the way at its own time.
  void advance(Duration d) {
    const node::Timestamp target = now + d.nanos();
    for (;;) {
      steps(5);
      Sleep* next = nullptr;
      for (auto& s : sleeps)
        if (!s.done.finished() && s.due <= target && (!next || s.due < next->due)) next = &s;
      if (!next) break;
      now = next->due;
      next->done.complete();
    }
    now = target;
    steps(5);
  }
};

// A store node's rows behind `queryToAny`: hash lookups and window queries
// answered page by page, `maxPage` rows at most (fewer when the request asks
// for fewer), each page but the last with the hash of its last row as cursor.
struct MiniStore {
  std::vector<RavoMessageKeyValue> rows;
  uint64_t maxPage = 100;

  void add(const PubsubTopic& topic, const RavoMessage& m, bool withData = true) {
    rows.push_back({computeMessageHash(topic, m), withData ? ok(m) : Opt<RavoMessage>(),
                    ok(topic)});
  }
  StoreQueryResult answer(const StoreQueryRequest& r) const {
    std::vector<const RavoMessageKeyValue*> matching;
    for (const auto& row : rows) {
      if (!r.messageHashes.empty() &&
          std::find(r.messageHashes.begin(), r.messageHashes.end(), row.messageHash) ==
              r.messageHashes.end())
        continue;
      if (r.pubsubTopic.isOk() && row.pubsubTopic.get("") != r.pubsubTopic.value()) continue;
      if (row.message.isOk()) {
        const RavoMessage& m = row.message.value();
        if (!r.contentTopics.empty() &&
            std::find(r.contentTopics.begin(), r.contentTopics.end(), m.contentTopic) ==
                r.contentTopics.end())
          continue;
        if (r.startTime.isOk() && m.timestamp < r.startTime.value()) continue;
        if (r.endTime.isOk() && m.timestamp > r.endTime.value()) continue;
      }
      matching.push_back(&row);
    }
    size_t from = 0;
    if (r.paginationCursor.isOk())
      for (size_t i = 0; i < matching.size(); ++i)
        if (matching[i]->messageHash == r.paginationCursor.value()) from = i + 1;
    const size_t limit = std::min<uint64_t>(maxPage, r.paginationLimit.get(20));
    StoreQueryResponse page;
    page.statusCode = 200;
    for (size_t i = from; i < matching.size() && page.messages.size() < limit; ++i) {
      RavoMessageKeyValue kv = *matching[i];
      if (!r.includeData) kv.message = {};
      page.messages.push_back(std::move(kv));
    }
    if (from + page.messages.size() < matching.size())
      page.paginationCursor = ok(page.messages.back().messageHash);
    return ok(std::move(page));
  }
};

// The store client as the monitors reach it. `script` answers first when set
// (none: the `held` rows answer); a script answer of std::nullopt is silence,
// a pending answer the asker cancels.
class ScriptedStore : public RavoStoreClientPort {
 public:
  MiniStore held;
  std::function<std::optional<StoreQueryResult>(const StoreQueryRequest&, size_t n)> script;
  std::vector<StoreQueryRequest> asked;
  std::vector<Future<StoreQueryResult>> silent;

  Future<StoreQueryResult> query(StoreQueryRequest request, Rc<RemotePeerInfo>) override {
    return queryToAny(std::move(request));
  }
  Future<StoreQueryResult> queryToAny(StoreQueryRequest request) override {
    asked.push_back(request);
    if (!script) return Future<StoreQueryResult>::completedWith(held.answer(request));
    auto a = script(request, asked.size() - 1);
    if (a) return Future<StoreQueryResult>::completedWith(std::move(*a));
    silent.push_back(Future<StoreQueryResult>::init("silent store"));
    return silent.back();
  }
};

// Records each `publishToAny` and, on the success it answers, tells the
// observers as the real client does.
class RecordingLightpush : public RavoLightPushClientPort {
 public:
  std::vector<std::string> pushed;  // "<topic> <payload>"
  PushResult answer = ok(uint32_t{1});
  std::vector<Rc<PublishObserver>> observers;

  Future<PushResult> publish(Opt<PubsubTopic>, RavoMessage, Rc<RemotePeerInfo>) override {
    co_return answer;
  }
  Future<PushResult> publishWithConn(PubsubTopic, RavoMessage, Rc<Connection>, PeerId) override {
    co_return answer;
  }
  Future<PushResult> publishToAny(PubsubTopic topic, RavoMessage msg) override {
    pushed.push_back(topic + " " + payloadOf(msg));
    if (answer.isOk()) tell(topic, msg);
    return Future<PushResult>::completedWith(answer);
  }
  void addPublishObserver(Rc<PublishObserver> observer) override {
    observers.push_back(std::move(observer));
  }
  void tell(const PubsubTopic& topic, const RavoMessage& msg) {
    for (const auto& o : observers) o->onMessagePublished(topic, msg);
  }
};

struct FeedbackCall {
  DeliverySuccess success;
  DeliveryDirection dir;
  std::string comment;
  RavoMessageHash hash;
  RavoMessage msg;
};

struct FeedbackLog {
  std::vector<FeedbackCall> calls;
  DeliveryFeedbackCallback callback() {
    return [this](DeliverySuccess s, DeliveryDirection d, std::string c, RavoMessageHash h,
                  RavoMessage m) { calls.push_back({s, d, std::move(c), h, std::move(m)}); };
  }
  // "<success> <payload>" per call, in order.
  std::vector<std::string> outcomes() const {
    std::vector<std::string> out;
    for (const auto& c : calls) out.push_back(toString(c.success) + " " + payloadOf(c.msg));
    return out;
  }
};

}  // namespace ravo::testing
