/*
 * Works out which stored messages never arrived by push and hands them to the delivery callback.
 * The link passes subscription changes into `topicsInterest` and pushes into `recentReceivedMsgs_`
 * and `latest_`; the check loop reads the first and the last, and the prune loop trims the
 * received entries. A check collects hashes topic by topic, subtracts those in `latest_`, then
 * fetches the rest with their data. Its store queries suspend, so pushes and subscription changes
 * can run in the middle of a check, which is why it copies some state first and reads other state
 * late.
 */
#include "ravo/node/delivery_monitor/recv_monitor.h"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "foundation/quillspire/log.h"

namespace ravo {

// What the filter client holds: a forwarder to the monitor while it lives.
struct RecvMonitor::Link : SubscriptionObserver {
  // Not owning. Once the monitor's destructor has set it to null, late calls from the filter
  // client do nothing.
  RecvMonitor* monitor = nullptr;
  void onSubscribe(const std::string& pubsubTopic,
                   const std::vector<std::string>& contentTopics) override {
    if (monitor) monitor->onSubscribe(pubsubTopic, contentTopics);
  }
  void onUnsubscribe(const std::string& pubsubTopic,
                     const std::vector<std::string>& contentTopics) override {
    if (monitor) monitor->onUnsubscribe(pubsubTopic, contentTopics);
  }
};

RecvMonitor::RecvMonitor() = default;

RecvMonitor::~RecvMonitor() {
  // The filter client and its push handler may hold the link longer than the monitor lives, so the
  // pointer must be cleared here or they would call into freed memory.
  if (link_) link_->monitor = nullptr;
}

Rc<RecvMonitor> RecvMonitor::create(Rc<RavoStoreClientPort> storeClient,
                                    Rc<RavoFilterClientPort> filterClient,
                                    RecvMonitorSettings settings, DeliveryClock clock) {
  Rc<RecvMonitor> monitor(new RecvMonitor());
  monitor->storeClient_ = std::move(storeClient);
  monitor->settings_ = settings;
  monitor->clock_ = clock ? std::move(clock) : DeliveryClock(getNowInNanosecondTime);
  // The first window starts at creation, so the first check reaches back no further than this
  // moment less the margin.
  monitor->startTimeToCheck = monitor->clock_();
  monitor->link_ = makeRc<Link>();
  monitor->link_->monitor = monitor.get();
  if (filterClient) {
    filterClient->addSubscrObserver(monitor->link_);
    // The handler captures the link, not the monitor; capturing an `Rc` to the monitor would let
    // the filter client keep it alive and its destructor would not run.
    Rc<Link> link = monitor->link_;
    filterClient->registerPushHandler([link](PubsubTopic pubsubTopic, RavoMessage msg) {
      if (link->monitor) link->monitor->onMessagePushed(pubsubTopic, msg);
      return Future<void>::completedVoid();
    });
  }
  return monitor;
}

// ---- what the filter client tells ----

void RecvMonitor::onSubscribe(const std::string& pubsubTopic,
                              const std::vector<std::string>& contentTopics) {
  if (stopped_) return;
  RAVO_DEBUG("onSubscribe", (pubsubTopic, pubsubTopic), (contentTopics, contentTopics));
  auto& held = topicsInterest[pubsubTopic];
  held.insert(held.end(), contentTopics.begin(), contentTopics.end());
}

void RecvMonitor::onUnsubscribe(const std::string& pubsubTopic,
                                const std::vector<std::string>& contentTopics) {
  if (stopped_) return;
  RAVO_DEBUG("onUnsubscribe", (pubsubTopic, pubsubTopic), (contentTopics, contentTopics));
  auto it = topicsInterest.find(pubsubTopic);
  if (it == topicsInterest.end()) {
    RAVO_ERROR("onUnsubscribe unsubscribing from wrong topic", (pubsubTopic, pubsubTopic),
               (contentTopics, contentTopics));
    return;
  }
  // Removes every copy of a topic, so the list does not count subscriptions: with {a, a, b} held,
  // one unsubscribe from a leaves {b}.
  std::erase_if(it->second, [&](const ContentTopic& t) {
    return std::find(contentTopics.begin(), contentTopics.end(), t) != contentTopics.end();
  });
  // An entry without content topics would still get its own store query at each check, so it goes
  // with its last topic.
  if (it->second.empty()) topicsInterest.erase(it);
}

void RecvMonitor::onMessagePushed(const PubsubTopic& pubsubTopic, const RavoMessage& msg) {
  if (stopped_) return;
  // Makes room before adding, so the count stays within the limit. The floor of 1 matters for a
  // limit of 0: an empty deque would otherwise satisfy 0 >= 0 and `dropOldest` would read the
  // front of nothing.
  if (recentReceivedMsgs_.size() >= std::max<size_t>(settings_.maxReceived, 1)) dropOldest();
  RavoMessageHash hash = computeMessageHash(pubsubTopic, msg);
  // Tells two pushes of the same hash apart, which the hash alone cannot do when the older entry
  // is dropped.
  const uint64_t seq = nextSeq_++;
  recentReceivedMsgs_.push_back(Received{RecvMessage{hash, clock_()}, seq});
  latest_.set(hash, seq);
}

// ---- loops ----

Future<void> RecvMonitor::msgChecker(DeliverySleep sleep) {
  // Held in the coroutine frame, so the monitor outlives each suspension even if its other owners
  // let go.
  Rc<RecvMonitor> self(this);
  for (;;) {
    // Sleeps first, so with the defaults the first check comes 300 seconds after the loop starts,
    // when there is a window worth asking about.
    co_await sleep(settings_.checkPeriod);
    co_await checkMessages();
  }
}

Future<void> RecvMonitor::loopPruneOldMessages(DeliverySleep sleep) {
  Rc<RecvMonitor> self(this);
  for (;;) {
    pruneOldMessages();
    co_await sleep(settings_.prunePeriod);
  }
}

void RecvMonitor::pruneOldMessages() {
  // With the default 420 seconds and a clock at 1000 s the cutoff is 580 s: an entry that arrived
  // at 580 s goes, one from 581 s stays. Looking only at the front is enough because entries stand
  // in arrival order.
  const node::Timestamp cutoff = clock_() - settings_.keepReceived.nanos();
  while (!recentReceivedMsgs_.empty() && recentReceivedMsgs_.front().msg.rxTime <= cutoff)
    dropOldest();
}

void RecvMonitor::dropOldest() {
  const Received& oldest = recentReceivedMsgs_.front();
  // Must run before `pop_front`, which destroys the entry `oldest` refers to. If a hash was pushed
  // as entries 3 and 7, dropping 3 leaves it known through 7; dropping 7 later forgets it.
  latest_.eraseIfLatest(oldest.msg.msgHash, oldest.seq);
  recentReceivedMsgs_.pop_front();
}

// ---- the check ----

Future<void> RecvMonitor::checkMessages() {
  Rc<RecvMonitor> self(this);
  // Fixed before the first query, so all topics share one window end however long the stores take
  // to answer.
  endTimeToCheck = clock_();
  const node::Timestamp margin = settings_.windowMargin.nanos();
  const node::Timestamp earliest = endTimeToCheck - settings_.maxLookBack.nanos();
  // Changes made while the queries wait count from the next check.
  const auto interest = topicsInterest;
  std::vector<RavoMessageHash> inStore;
  std::map<PubsubTopic, node::Timestamp> failed;
  for (const auto& topic : interest) {
    // Named, not bound: clang 14 lets no lambda (the log records') reach a binding.
    const PubsubTopic& pubsubTopic = topic.first;
    const std::vector<ContentTopic>& contentTopics = topic.second;
    // A topic whose earlier query failed resumes from its own start. With checks at 300, 600 and
    // 900 s and a failure at 600, the check at 900 asks that topic for 295 to 905 s and the others
    // for 595 to 905 s.
    auto kept = pendingWindows_.find(pubsubTopic);
    const node::Timestamp start =
        std::max(kept == pendingWindows_.end() ? startTimeToCheck : kept->second, earliest);
    StoreQueryRequest request;
    // Hashes are enough to find the difference; message data is fetched later, for the missed ones
    // only.
    request.includeData = false;
    request.pubsubTopic = some(pubsubTopic);
    // A topic subscribed twice is asked for once.
    for (const auto& t : contentTopics)
      if (std::find(request.contentTopics.begin(), request.contentTopics.end(), t) ==
          request.contentTopics.end())
        request.contentTopics.push_back(t);
    request.startTime = some(start - margin);
    request.endTime = some(endTimeToCheck + margin);
    // Kept apart from `inStore` until the whole query succeeds. If a later page fails, the earlier
    // pages are discarded too, and the next check asks for the window again.
    std::vector<RavoMessageHash> found;
    auto answered = co_await queryPages(storeClient_, std::move(request), settings_.paging,
                                        [&found](StoreQueryResponse& page) {
                                          for (const auto& entry : page.messages)
                                            found.push_back(entry.messageHash);
                                        });
    if (answered.isErr()) {
      RAVO_ERROR("msgChecker failed to get remote msgHashes", (pubsubTopic, pubsubTopic),
                 (cTopics, contentTopics), (error, toString(answered.error())));
      // Keeps the start without the margin, which is subtracted anew at each query; storing the
      // widened value would move the window back a little further after each failure.
      failed[pubsubTopic] = start;
      continue;
    }
    inStore.insert(inStore.end(), found.begin(), found.end());
  }
  // Replaces the whole map, so topics that answered this time, or are no longer subscribed, lose
  // their old start.
  pendingWindows_ = std::move(failed);
  // Pushes that came while the queries waited count as received.
  std::vector<RavoMessageHash> missed;
  // `latest_` is read only now, after the last topic's query. Reading it earlier would report
  // messages whose push arrived during the wait.
  for (const auto& h : inStore)
    if (!latest_.contains(h)) missed.push_back(h);
  if (!missed.empty()) {
    auto fetched = co_await getMissingMsgsFromStore(std::move(missed));
    if (fetched.isOk()) {
      for (auto& [hash, msg] : fetched.value())
        performDeliveryFeedback(DeliverySuccess::UNSUCCESSFUL, DeliveryDirection::RECEIVING,
                                MissedComment, hash, std::move(msg));
    } else {
      RAVO_ERROR("failed to retrieve missing messages: ", (error, fetched.error()));
    }
  }
  // Takes the end fixed at the beginning, not the present time; otherwise the time spent in
  // queries would fall between two windows.
  startTimeToCheck = endTimeToCheck;
}

Future<Result<std::vector<std::pair<RavoMessageHash, RavoMessage>>, std::string>>
RecvMonitor::getMissingMsgsFromStore(std::vector<RavoMessageHash> hashes) {
  // The caller may be cancelled or drop its reference while the store answers; this one keeps
  // `storeClient_` and the settings valid.
  Rc<RecvMonitor> self(this);
  // Each asked hash is reported once; what the store adds unasked, never.
  std::unordered_set<RavoMessageHash> asked(hashes.begin(), hashes.end());
  StoreQueryRequest request;
  request.includeData = true;
  request.messageHashes = std::move(hashes);
  std::vector<std::pair<RavoMessageHash, RavoMessage>> out;
  auto answered = co_await queryPages(
      storeClient_, std::move(request), settings_.paging, [&](StoreQueryResponse& page) {
        for (auto& entry : page.messages) {
          // `erase` both tests and marks as done. With A and B asked and a page of A, C, A, the
          // first A is taken, C was not asked for, and the second A finds nothing left to erase.
          if (asked.erase(entry.messageHash) == 0) continue;
          // An entry the store returned without data is still reported, under its hash and with an
          // empty message.
          out.emplace_back(entry.messageHash,
                           entry.message.isOk() ? std::move(entry.message.value()) : RavoMessage{});
        }
      });
  // Messages gathered from pages before the failing one are dropped with `out`; the caller gets
  // either the full run or an error.
  if (answered.isErr()) co_return err("getMissingMsgsFromStore: " + toString(answered.error()));
  co_return ok(std::move(out));
}

void RecvMonitor::performDeliveryFeedback(DeliverySuccess success, DeliveryDirection dir,
                                          std::string_view comment, const RavoMessageHash& hash,
                                          RavoMessage msg) {
  // Without a callback the outcome is only logged and the message is discarded.
  if (!deliveryCb_) {
    RAVO_DEBUG("deliveryCb is nil in performDeliveryFeedback", (success, success), (dir, dir),
               (comment, comment), (msg_hash, to0xHex(hash)));
    return;
  }
  RAVO_DEBUG("recv monitor performDeliveryFeedback", (success, success), (dir, dir),
             (comment, comment), (msg_hash, shortLog(hash)));
  deliveryCb_(success, dir, std::string(comment), hash, std::move(msg));
}

}  // namespace ravo
