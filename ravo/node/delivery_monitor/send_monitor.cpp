/*
 * Follows each published message from its announcement to a stored or not stored verdict. The link
 * brings announcements to `onMessagePublished`, which records them in `order_`, sorted by age, and
 * indexes them by hash in `publishedMessages_`; the two must always change together. Each cycle
 * sorts the entries by age, gives up the oldest, asks the store about the rest, then settles or
 * republishes them. Because the store and push calls suspend, the later steps carry hashes rather
 * than iterators and look each one up again.
 */
#include "ravo/node/delivery_monitor/send_monitor.h"

#include <unordered_set>
#include <utility>

#include "dravent/asyncfutures.h"
#include "foundation/errors.h"
#include "foundation/quillspire/log.h"

namespace ravo {

// What the subjects hold: a forwarder to the monitor while it lives.
struct SendMonitor::Link : PublishObserver {
  SendMonitor* monitor = nullptr;
  // Does nothing once the monitor is gone, so the relay and the lightpush client may keep the link
  // as long as they like.
  void onMessagePublished(const PubsubTopic& pubsubTopic, const RavoMessage& msg) override {
    if (monitor) monitor->onMessagePublished(pubsubTopic, msg);
  }
};

namespace {

std::vector<std::string> shortForms(const std::vector<RavoMessageHash>& hashes) {
  std::vector<std::string> out;
  out.reserve(hashes.size());
  for (const auto& h : hashes) out.push_back(shortLog(h));
  return out;
}

// A push error record in its generic text form.
std::string errorText(const ErrorStatus& status) {
  // A description of "no peer" gives `(code: ..., desc: some("no peer"))`; without one the text
  // ends in `none(string)`. The dots are printed as they stand, so the code itself is not in the
  // log.
  std::string desc =
      status.desc.isOk() ? "some(\"" + status.desc.value() + "\")" : std::string("none(string)");
  return "(code: ..., desc: " + desc + ")";
}

}  // namespace

Result<Rc<SendMonitor>, std::string> SendMonitor::create(
    Rc<RavoStoreClientPort> storeClient, Rc<RavoRelay> relay,
    Rc<RavoLightPushClientPort> lightpushClient, const std::string& storagePath,
    SendMonitorSettings settings, DeliveryClock clock) {
  if (!relay && !lightpushClient)
    return err(std::string(
        "Could not create SendMonitor. ravoRelay or ravoLightpushClient should be set"));
  // Opened before anything is registered, so a storage failure returns with no subject holding a
  // link.
  auto storage = NotDeliveredStorage::create(storagePath);
  if (storage.isErr()) return err(storage.error());
  Rc<SendMonitor> monitor(new SendMonitor());
  monitor->notDeliveredStorage = storage.value();
  monitor->storeClient_ = std::move(storeClient);
  monitor->lightpushClient_ = std::move(lightpushClient);
  monitor->settings_ = settings;
  monitor->clock_ = clock ? std::move(clock) : DeliveryClock(getNowInNanosecondTime);
  monitor->link_ = makeRc<Link>();
  monitor->link_->monitor = monitor.get();
  if (relay) {
    monitor->relay_ = relay->handle();
    // The relay and the lightpush client share one link, so a message announced by both is watched
    // once, by its hash.
    relay->addPublishObserver(monitor->link_);
  }
  if (monitor->lightpushClient_) monitor->lightpushClient_->addPublishObserver(monitor->link_);
  return ok(monitor);
}

SendMonitor::SendMonitor() = default;

SendMonitor::~SendMonitor() {
  if (link_) link_->monitor = nullptr;
}

void SendMonitor::onMessagePublished(const PubsubTopic& pubsubTopic, const RavoMessage& msg) {
  if (stopped_) return;
  RAVO_DEBUG("onMessagePublished");
  RavoMessageHash hash = computeMessageHash(pubsubTopic, msg);
  // A successful republish announces the same message again. Returning here keeps the first
  // `recordedAt`; a fresh entry would restart the age at each push and the message would never be
  // given up.
  if (publishedMessages_.contains(hash)) return;
  // The emptiness test covers a `maxPending` of 0, where there is no front to drop. The hash is
  // copied into the argument vector, so it stays valid while the entry is erased.
  if (publishedMessages_.size() >= settings_.maxPending && !order_.empty())
    performFeedbackAndCleanup({order_.front().hash}, DeliverySuccess::UNSUCCESSFUL,
                              NotPublishedComment);
  order_.push_back(Entry{hash, DeliveryInfo{pubsubTopic, msg}, clock_()});
  // List iterators survive the insertion and removal of other entries, which is what allows the
  // index to store them; a vector or deque would not give that guarantee.
  publishedMessages_.emplace(hash, std::prev(order_.end()));
}

Future<void> SendMonitor::checkIfMessagesStored(DeliverySleep sleep) {
  Rc<SendMonitor> self(this);
  for (;;) {
    co_await processMessages();
    co_await sleep(settings_.checkPeriod);
  }
}

Future<void> SendMonitor::processMessages() {
  Rc<SendMonitor> self(this);
  const node::Timestamp now = clock_();
  // With the defaults and a clock at 100 s, `checkBefore` is 97 s and `giveUpBefore` 40 s. An
  // entry from 39 s is discarded, one from 40 s is still checked, and one from 97 s waits for a
  // later cycle.
  const node::Timestamp checkBefore = now - settings_.checkAfter.nanos();
  const node::Timestamp giveUpBefore = now - settings_.giveUpAfter.nanos();
  // The one walk over the table, which nothing changes while it runs; the
  // steps after it, which wait, work on hashes and look each one up again.
  std::vector<RavoMessageHash> toDiscard, toValidate;
  for (const Entry& e : order_) {
    if (e.recordedAt < giveUpBefore)
      toDiscard.push_back(e.hash);
    else if (e.recordedAt < checkBefore)
      toValidate.push_back(e.hash);
  }
  // Done before the store is asked, so giving up does not depend on a store answering.
  performFeedbackAndCleanup(toDiscard, DeliverySuccess::UNSUCCESSFUL, NotPublishedComment);
  if (toValidate.empty()) co_return;
  auto checked = co_await checkMsgsInStore(std::move(toValidate));
  // A failed query says nothing about any message, so all stay watched and are asked for again
  // next cycle, until they grow too old.
  if (checked.isErr()) co_return;
  performFeedbackAndCleanup(checked.value().publishedCorrectly, DeliverySuccess::SUCCESSFUL,
                            PublishedComment);
  co_await republish(std::move(checked.value().notYetPublished));
}

Future<Result<SendMonitor::Checked, std::string>> SendMonitor::checkMsgsInStore(
    std::vector<RavoMessageHash> hashes) {
  Rc<SendMonitor> self(this);
  std::unordered_set<RavoMessageHash> stored;
  // A batch of 0 would never advance `from` and the loop would not end.
  const size_t batch = std::max<size_t>(settings_.hashBatch, 1);
  for (size_t from = 0; from < hashes.size(); from += batch) {
    StoreQueryRequest request;
    request.includeData = false;
    // The last batch may be short: 250 hashes in batches of 100 run as 0 to 100, 100 to 200 and
    // 200 to 250.
    const size_t to = std::min(hashes.size(), from + batch);
    request.messageHashes.assign(hashes.begin() + static_cast<std::ptrdiff_t>(from),
                                 hashes.begin() + static_cast<std::ptrdiff_t>(to));
    auto answered = co_await queryPages(storeClient_, std::move(request), settings_.paging,
                                        [&stored](StoreQueryResponse& page) {
                                          for (const auto& entry : page.messages)
                                            stored.insert(entry.messageHash);
                                        });
    if (answered.isErr()) {
      RAVO_ERROR("checkMsgsInStore failed to get remote msgHashes", (hashes, shortForms(hashes)),
                 (error, toString(answered.error())));
      // One failing batch voids the whole check. A partial set would make the hashes not yet asked
      // for look unstored and have them pushed again for nothing.
      co_return err(std::string());
    }
  }
  Checked checked;
  // Walks the hashes asked for, not those returned, so a hash the store adds on its own has no
  // effect.
  for (const auto& h : hashes)
    (stored.contains(h) ? checked.publishedCorrectly : checked.notYetPublished).push_back(h);
  co_return ok(std::move(checked));
}

void SendMonitor::performFeedbackAndCleanup(const std::vector<RavoMessageHash>& hashes,
                                            DeliverySuccess success, std::string_view comment) {
  if (hashes.empty()) return;
  const DeliveryDirection dir = DeliveryDirection::PUBLISHING;
  // Only logs; the loop below still removes the entries, so the table empties without a callback
  // too.
  if (!deliveryCb_)
    RAVO_DEBUG("deliveryCb is nil in performFeedbackAndCleanup", (success, success), (dir, dir),
               (comment, comment), (hashes, shortForms(hashes)));
  for (const auto& hash : hashes) {
    auto it = publishedMessages_.find(hash);
    // The entry may have been settled while a store query was waiting, for example dropped to make
    // room for a newer message.
    if (it == publishedMessages_.end()) continue;
    // Forgotten before the callback runs: it may publish again.
    RavoMessage msg = std::move(it->second->info.msg);
    // The list entry goes first because its iterator is read from the index entry, which the next
    // line destroys.
    order_.erase(it->second);
    publishedMessages_.erase(it);
    if (!deliveryCb_) continue;
    RAVO_DEBUG("send monitor performFeedbackAndCleanup", (success, success), (dir, dir),
               (comment, comment), (msg_hash, shortLog(hash)));
    deliveryCb_(success, dir, std::string(comment), hash, std::move(msg));
  }
}

Future<void> SendMonitor::republish(std::vector<RavoMessageHash> hashes) {
  Rc<SendMonitor> self(this);
  for (const auto& hash : hashes) {
    auto it = publishedMessages_.find(hash);
    if (it == publishedMessages_.end()) continue;
    // A copy, since the entry can be erased while the push below is waiting.
    const DeliveryInfo info = it->second->info;
    if (relay_ && relay_->relay) {
      RAVO_DEBUG("not stored yet; the relay refuses a message it has seen, so it waits",
                 (msgHash, to0xHex(hash)), (pubsubTopic, info.pubsubTopic));
      // Nothing is sent, but the entry stays watched and the next cycle asks the store about it
      // again.
      continue;
    }
    if (!lightpushClient_) continue;
    RAVO_DEBUG("trying to publish again with ravoLightpushClient", (msgHash, to0xHex(hash)),
               (pubsubTopic, info.pubsubTopic));
    // Pushes run one after another. Success is not reported here: the entry remains until a store
    // confirms it or it grows too old.
    auto pushing = lightpushClient_->publishToAny(info.pubsubTopic, info.msg);
    co_await awaitFinished(pushing);
    // Passed on so that cancelling the check loop stops the whole run; the failures below are only
    // logged, and the next hash still gets its turn.
    if (pushing.cancelled()) throw CancelledError();
    if (pushing.failed())
      RAVO_ERROR("could not publish with publishToAny", (error, errorMsg(pushing.error())));
    else if (pushing.value().isErr())
      RAVO_ERROR("could not publish with publishToAny",
                 (error, errorText(pushing.value().error())));
  }
}

}  // namespace ravo
