// `RecvMonitor`: finds the messages that the node's filter subscriptions
// should have brought and did not. It learns the subscriptions from the filter
// client (it is the client's subscription observer), records the hash of every
// message a filter service pushes, and every check period asks a store which
// messages of the subscribed topics it holds for the window since the last
// check (widened by a margin on each side, so consecutive windows overlap).
// Those never received are fetched with their data and reported UNSUCCESSFUL
// as "Missed message". Only filter pushes count as received; successes are
// never reported.
//
// A topic whose window query failed keeps its own window start, at most
// `maxLookBack` before the check, so its next check covers the gap; the others
// move on. Received entries carry the local arrival time (never a pushed time
// stamp, which a service chooses) and are pruned once older than
// `keepReceived`; at most `maxReceived` are kept, the oldest dropped first.
// A check costs a set difference; pruning costs what it removes.
//
// Belongs to the node's loop; nothing locks. The filter client holds the
// monitor only through a link its destructor clears. Both loops hold the
// monitor while they run; their owner (the delivery monitor) keeps them in a
// task set and cancels them on stop.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "dravent/futures.h"
#include "foundation/results.h"
#include "ravo/node/delivery_monitor/delivery_callback.h"
#include "ravo/node/delivery_monitor/latest_table.h"
#include "ravo/node/delivery_monitor/store_check.h"
#include "ravo/node/delivery_monitor/subscriptions_observer.h"
#include "ravo/node/ports/filter_ports.h"
#include "ravo/node/ports/store_ports.h"

namespace ravo {

struct RecvMonitorSettings {
  Duration checkPeriod = seconds(300);
  // Added before the window's start and after its end.
  Duration windowMargin = seconds(5);
  Duration prunePeriod = seconds(60);
  Duration keepReceived = seconds(420);
  Duration maxLookBack = hours(1);
  size_t maxReceived = 100'000;
  StorePaging paging;
};

// A message a filter service pushed, and when it arrived.
struct RecvMessage {
  RavoMessageHash msgHash;
  node::Timestamp rxTime = 0;
};

class RecvMonitor : public SubscriptionObserver {
 public:
  // Registers with the filter client when there is one. Cannot fail.
  static Rc<RecvMonitor> create(Rc<RavoStoreClientPort> storeClient,
                                Rc<RavoFilterClientPort> filterClient,
                                RecvMonitorSettings settings = {}, DeliveryClock clock = {});
  ~RecvMonitor() override;

  // The observer's calls and the push handler's; nothing while stopped.
  void onSubscribe(const std::string& pubsubTopic,
                   const std::vector<std::string>& contentTopics) override;
  void onUnsubscribe(const std::string& pubsubTopic,
                     const std::vector<std::string>& contentTopics) override;
  void onMessagePushed(const PubsubTopic& pubsubTopic, const RavoMessage& msg);

  void setDeliveryFeedback(DeliveryFeedbackCallback cb) { deliveryCb_ = std::move(cb); }
  void startRecvMonitor() { stopped_ = false; }
  void stopRecvMonitor() { stopped_ = true; }

  // The check loop: a check after each check period. The prune loop: a prune
  // at once, then one after each prune period. Both end only when cancelled.
  Future<void> msgChecker(DeliverySleep sleep);
  Future<void> loopPruneOldMessages(DeliverySleep sleep);
  // One check of the window since the last.
  Future<void> checkMessages();
  // Drops the entries that arrived `keepReceived` ago or earlier.
  void pruneOldMessages();

  // What the node is subscribed to through its filter client; a content
  // topic subscribed twice is there twice.
  std::map<PubsubTopic, std::vector<ContentTopic>> topicsInterest;
  node::Timestamp startTimeToCheck = 0;
  node::Timestamp endTimeToCheck = 0;

  size_t receivedCount() const { return recentReceivedMsgs_.size(); }
  bool wasReceived(const RavoMessageHash& hash) const { return latest_.contains(hash); }

 private:
  struct Link;
  struct Received {
    RecvMessage msg;
    uint64_t seq = 0;
  };

  RecvMonitor();

  Future<Result<std::vector<std::pair<RavoMessageHash, RavoMessage>>, std::string>>
  getMissingMsgsFromStore(std::vector<RavoMessageHash> hashes);
  void performDeliveryFeedback(DeliverySuccess success, DeliveryDirection dir,
                               std::string_view comment, const RavoMessageHash& hash,
                               RavoMessage msg);
  void dropOldest();

  Rc<RavoStoreClientPort> storeClient_;
  DeliveryFeedbackCallback deliveryCb_;
  RecvMonitorSettings settings_;
  DeliveryClock clock_;
  bool stopped_ = false;
  Rc<Link> link_;
  // The window start of each topic whose last query failed.
  std::map<PubsubTopic, node::Timestamp> pendingWindows_;
  // In arrival order; `latest_` names each hash's newest entry, so an older
  // entry of a hash pushed again goes without taking the hash along.
  std::deque<Received> recentReceivedMsgs_;
  LatestTable latest_;
  uint64_t nextSeq_ = 0;
};

}  // namespace ravo
