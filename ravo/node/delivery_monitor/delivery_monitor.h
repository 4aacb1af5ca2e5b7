// `DeliveryMonitor`: the node's reliability mode, at the price of some
// bandwidth. It owns the send monitor (published messages confirmed in a
// store, republished, given up after a minute) and the receive monitor
// (messages the filter subscriptions missed, found in a store), and the three
// loops they run: the send check, the receive check and the receive prune.
// Every outcome goes to the one feedback callback `setDeliveryFeedback` sets
// on both monitors (delivery_callback.h).
//
// Created, the monitors are registered with their subjects and record, but
// nothing checks; `startDeliveryMonitor` starts the loops, each in a
// catch-and-log wrapper; `stopDeliveryMonitor` cancels and awaits them, and
// from then on the monitors record nothing (their observers stay registered
// and ignore calls) until the next start.
//
// Belongs to the node's loop; nothing locks. The application keeps it, stops
// it before it stops the node, and keeps the node's clients alive while it
// runs. A monitor dropped while its loops run cancels them.
#pragma once

#include <string>

#include "dravent/taskset.h"
#include "ravo/factory/ports/services.h"
#include "ravo/node/delivery_monitor/recv_monitor.h"
#include "ravo/node/delivery_monitor/send_monitor.h"

namespace ravo {

// What a test changes: where the not-delivered database goes, the periods and
// bounds, the clock and the sleeps.
struct DeliveryMonitorOptions {
  std::string storagePath = std::string(NotDeliveredDbPath);
  SendMonitorSettings send;
  RecvMonitorSettings recv;
  DeliveryClock clock;
  DeliverySleep sleep;
};

class DeliveryMonitor : public DeliveryMonitorPort {
 public:
  // Fails only as the send monitor's creation does (then nothing is made or
  // registered); the receive monitor needs no filter client.
  static Result<Rc<DeliveryMonitor>, std::string> create(
      Rc<RavoStoreClientPort> storeClient, Rc<RavoRelay> relay,
      Rc<RavoLightPushClientPort> lightpushClient, Rc<RavoFilterClientPort> filterClient,
      DeliveryMonitorOptions options = {});
  ~DeliveryMonitor() override;

  // Returns at once; a monitor running already is left as it is.
  void startDeliveryMonitor();
  // Cannot be cancelled; a second stop completes at once.
  Future<void> stopDeliveryMonitor();

  void start() override { startDeliveryMonitor(); }
  Future<void> stop() override { return stopDeliveryMonitor(); }
  void setDeliveryFeedback(DeliveryFeedbackCallback cb) override;

  size_t runningLoops() const { return tasks_.running(); }

  Rc<SendMonitor> sendMonitor;
  Rc<RecvMonitor> recvMonitor;

 private:
  DeliveryMonitor() = default;

  DeliverySleep sleep_;
  bool running_ = false;
  TaskSet tasks_;
};

using DeliveryMonitorFactory = decltype(AppServices::newDeliveryMonitor);

// The application's constructor of the monitor, from the node's clients.
DeliveryMonitorFactory deliveryMonitorFactory(DeliveryMonitorOptions options = {});

}  // namespace ravo
