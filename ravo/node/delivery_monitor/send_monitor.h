// `SendMonitor`: confirms that the messages the node publishes reach a store
// node's history. It hears of every message the relay or the lightpush client
// published (it is their publish observer), and every check period asks a
// store, by message hash, which of those it holds: stored ones are reported
// SUCCESSFUL and forgotten; those not stored yet are pushed again through the
// lightpush client while that can still help; those still unconfirmed a
// minute after they were recorded are reported UNSUCCESSFUL and forgotten.
//
// Ages run on the local clock from the moment a message was recorded, never
// from its publisher-chosen time stamp (one far in the past would be given up
// at once, one in the future never checked). A node with a relay does not
// republish through it: the relay's seen cache refuses the same message for
// longer than the minute a message is watched, so such a message just waits.
//
// Bounds: at most `maxPending` messages are watched; recording one more
// reports the oldest UNSUCCESSFUL and drops it. A check sends the pending
// hashes in batches of `hashBatch`, each paged as store_check.h says. Settling
// does not depend on a callback: without one, outcomes are Debug records.
//
// Belongs to the node's loop; nothing locks. The subjects hold the monitor
// only through a link its destructor clears, so a subject never keeps it
// alive and it may hold the lightpush client; the relay it knows through the
// relay's own `handle()`. The check loop holds the monitor while it runs; its
// owner (the delivery monitor) keeps it in a task set and cancels it on stop.
#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <unordered_map>
#include <vector>

#include "dravent/futures.h"
#include "foundation/results.h"
#include "ravo/node/delivery_monitor/delivery_callback.h"
#include "ravo/node/delivery_monitor/not_delivered_storage/not_delivered_storage.h"
#include "ravo/node/delivery_monitor/publish_observer.h"
#include "ravo/node/delivery_monitor/store_check.h"
#include "ravo/node/ports/lightpush_ports.h"
#include "ravo/node/ports/store_ports.h"
#include "ravo/ravo_relay/protocol.h"

namespace ravo {

struct SendMonitorSettings {
  Duration checkPeriod = seconds(3);
  // A message is checked once it was recorded longer ago than this...
  Duration checkAfter = seconds(3);
  // ...and given up once longer ago than this.
  Duration giveUpAfter = seconds(60);
  size_t maxPending = 10'000;
  size_t hashBatch = 100;
  StorePaging paging;
};

// A message as it was published.
struct DeliveryInfo {
  PubsubTopic pubsubTopic;
  RavoMessage msg;
};

class SendMonitor : public PublishObserver {
 public:
  // "Could not create SendMonitor. ravoRelay or ravoLightpushClient should be
  // set" when both are null (no file is made), or the not-delivered storage's
  // text. Registers with the subjects given.
  static Result<Rc<SendMonitor>, std::string> create(
      Rc<RavoStoreClientPort> storeClient, Rc<RavoRelay> relay,
      Rc<RavoLightPushClientPort> lightpushClient,
      const std::string& storagePath = std::string(NotDeliveredDbPath),
      SendMonitorSettings settings = {}, DeliveryClock clock = {});
  ~SendMonitor() override;

  // Records a message not watched yet (nothing while stopped).
  void onMessagePublished(const PubsubTopic& pubsubTopic, const RavoMessage& msg) override;

  void setDeliveryFeedback(DeliveryFeedbackCallback cb) { deliveryCb_ = std::move(cb); }
  // Recording resumes at a start and ends at a stop; until the first start the
  // monitor records but nothing checks.
  void startSendMonitor() { stopped_ = false; }
  void stopSendMonitor() { stopped_ = true; }

  // The check loop: a cycle at once, then one every check period; ends only
  // when cancelled (or when a cycle raises, which the owner logs).
  Future<void> checkIfMessagesStored(DeliverySleep sleep);
  // One cycle: discard what is too old, check the rest in the store, report,
  // republish what is not stored yet.
  Future<void> processMessages();

  size_t pendingCount() const { return publishedMessages_.size(); }
  bool isPending(const RavoMessageHash& hash) const { return publishedMessages_.contains(hash); }

  Rc<NotDeliveredStorage> notDeliveredStorage;

 private:
  struct Entry {
    RavoMessageHash hash;
    DeliveryInfo info;
    node::Timestamp recordedAt = 0;
  };
  using Order = std::list<Entry>;
  struct Checked {
    std::vector<RavoMessageHash> publishedCorrectly;
    std::vector<RavoMessageHash> notYetPublished;
  };
  struct Link;

  SendMonitor();

  Future<Result<Checked, std::string>> checkMsgsInStore(std::vector<RavoMessageHash> hashes);
  // Reports and forgets each of `hashes` still watched.
  void performFeedbackAndCleanup(const std::vector<RavoMessageHash>& hashes,
                                 DeliverySuccess success, std::string_view comment);
  Future<void> republish(std::vector<RavoMessageHash> hashes);

  Rc<RavoStoreClientPort> storeClient_;
  Rc<RavoRelay::Link> relay_;
  Rc<RavoLightPushClientPort> lightpushClient_;
  DeliveryFeedbackCallback deliveryCb_;
  SendMonitorSettings settings_;
  DeliveryClock clock_;
  bool stopped_ = false;
  Rc<Link> link_;
  // In the order recorded, which is also the order of age.
  Order order_;
  std::unordered_map<RavoMessageHash, Order::iterator> publishedMessages_;
};

}  // namespace ravo
