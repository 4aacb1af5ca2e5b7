/*
 * Builds the send and receive monitors and runs their three loops as one unit. Starting switches
 * the monitors on before their loops are added to tasks_; stopping switches them off first, then
 * cancels the loops and waits for them. The loops share one sleep function, and running_ guards
 * against a second start.
 */
#include "ravo/node/delivery_monitor/delivery_monitor.h"

#include <utility>

#include "dravent/asyncfutures.h"
#include "foundation/errors.h"
#include "foundation/quillspire/log.h"

namespace ravo {

RAVO_LOG_TOPICS("ravo node delivery_monitor");

namespace {

// A loop of the monitor: a failure ends it with an Error record, never raised
// into the runtime; cancellation passes.
Future<void, Raises<>> logged(Future<void> loop, std::string what) {
  co_await awaitFinished(loop);
  // Cancellation is tested first and rethrown, so an ordinary stop is not logged as a failure.
  if (loop.cancelled()) throw CancelledError();
  if (loop.failed())
    RAVO_ERROR("delivery monitor loop failed", (loop, what), (error, errorMsg(loop.error())));
}

}  // namespace

Result<Rc<DeliveryMonitor>, std::string> DeliveryMonitor::create(
    Rc<RavoStoreClientPort> storeClient, Rc<RavoRelay> relay,
    Rc<RavoLightPushClientPort> lightpushClient, Rc<RavoFilterClientPort> filterClient,
    DeliveryMonitorOptions options) {
  // The send monitor comes first because only its creation can fail. It gets a copy of
  // storeClient, which is moved into the receive monitor afterwards.
  auto send = SendMonitor::create(storeClient, std::move(relay), std::move(lightpushClient),
                                  options.storagePath, options.send, options.clock);
  if (send.isErr()) return err(send.error());
  Rc<DeliveryMonitor> monitor(new DeliveryMonitor());
  monitor->sendMonitor = send.value();
  monitor->recvMonitor = RecvMonitor::create(std::move(storeClient), std::move(filterClient),
                                             options.recv, options.clock);
  // Calling an empty std::function would throw, so the default is filled in once here.
  monitor->sleep_ = options.sleep ? std::move(options.sleep) : DeliverySleep(sleepAsync);
  return ok(monitor);
}

DeliveryMonitor::~DeliveryMonitor() {
  // A destructor cannot await, so the loops are cancelled without waiting for them to end.
  tasks_.cancelAll();
}

void DeliveryMonitor::startDeliveryMonitor() {
  if (running_) return;
  running_ = true;
  sendMonitor->startSendMonitor();
  recvMonitor->startRecvMonitor();
  tasks_.add(logged(sendMonitor->checkIfMessagesStored(sleep_), "send check"));
  tasks_.add(logged(recvMonitor->msgChecker(sleep_), "receive check"));
  tasks_.add(logged(recvMonitor->loopPruneOldMessages(sleep_), "receive prune"));
}

Future<void> DeliveryMonitor::stopDeliveryMonitor() {
  // The local reference keeps the object alive while the coroutine waits, even if the caller drops
  // its own.
  Rc<DeliveryMonitor> self(this);
  running_ = false;
  sendMonitor->stopSendMonitor();
  recvMonitor->stopRecvMonitor();
  co_await noCancel(tasks_.cancelAndWaitAll());
}

void DeliveryMonitor::setDeliveryFeedback(DeliveryFeedbackCallback cb) {
  sendMonitor->setDeliveryFeedback(cb);
  recvMonitor->setDeliveryFeedback(std::move(cb));
}

DeliveryMonitorFactory deliveryMonitorFactory(DeliveryMonitorOptions options) {
  return
      [options](
          Rc<RavoStoreClientPort> storeClient, Rc<RavoRelay> relay,
          Rc<RavoLightPushClientPort> lightpushClient,
          Rc<RavoFilterClientPort> filterClient) -> Result<Rc<DeliveryMonitorPort>, std::string> {
        // The captured options are copied for each monitor, so the factory can be called more than
        // once.
        auto made =
            DeliveryMonitor::create(std::move(storeClient), std::move(relay),
                                    std::move(lightpushClient), std::move(filterClient), options);
        if (made.isErr()) return err(made.error());
        return ok(Rc<DeliveryMonitorPort>(made.value()));
      };
}

}  // namespace ravo
