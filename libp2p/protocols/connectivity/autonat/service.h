// `AutonatService`: tells the node whether it can be reached from outside. At
// a fixed interval it asks a few of the peers to which the node holds outgoing
// connections to dial it back (the AutoNAT v1 client), keeps their last
// answers in a window of `maxQueueSize`, derives from the window a verdict and
// a confidence, exports the confidences as a gauge, reports every change
// through the status callback and, while the node is `Reachable`, maps its
// non-public announced addresses onto the addresses other peers observe.
//
// `ReachabilityService` is what the node's glue sees of it (and of the
// version 2 service): a switch service with a replaceable status callback.
//
// Belongs to the switch's loop. The caller keeps the switch alive from
// `setup` to `stop`; the switch, which holds the service among its services,
// does. The loop and every probe, also those started for newly joined peers,
// belong to the service: `stop` cancels and awaits them all. What a remote
// peer can make it hold: nothing beyond the one probe per pass in flight.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "dravent/loopclock.h"
#include "dravent/taskset.h"
#include "libp2p/connmanager.h"
#include "libp2p/crypto/rng.h"
#include "libp2p/crypto/shuffle.h"
#include "libp2p/protocols/connectivity/autonat/client.h"
#include "libp2p/protocols/connectivity/autonat/types.h"
#include "libp2p/switch.h"

namespace ravo {

class ReachabilityService : public Service {
 public:
  // Replaces the handler; the service calls it from its own tasks.
  virtual void statusAndConfidenceHandler(StatusAndConfidenceHandler handler) = 0;
};

// The verdicts in the order they are tested: `Reachable` wins a tie.
inline constexpr NetworkReachability reachabilityPriority[] = {NetworkReachability::Reachable,
                                                               NetworkReachability::NotReachable};

// The window of the last answers and the verdict derived from it, shared by
// both versions' services. Never holds `Unknown`.
struct ReachabilityWindow {
  int64_t maxQueueSize = 3;
  double minConfidence = 0.7;
  std::deque<NetworkReachability> answers;
  NetworkReachability networkReachability = NetworkReachability::Unknown;
  Opt<double> confidence;

  // Records an answer and recomputes the verdict; `Unknown` is dropped. True
  // when the verdict or its confidence changed. `share` is told each verdict's
  // share of the window (for the gauge).
  bool record(NetworkReachability answer,
              const std::function<void(NetworkReachability, double)>& share);
  // "[Reachable, NotReachable]".
  std::string answersText() const;
};

// `maxQueueSize` below 1: every share would divide by it.
void checkMaxQueueSize(int64_t maxQueueSize);

// The loop, gates, window, callback and address mapper that both versions'
// services share; a version adds only the probe of one peer and its gauge.
class AutonatServiceBase : public ReachabilityService {
 public:
  void statusAndConfidenceHandler(StatusAndConfidenceHandler handler) override;
  const StatusAndConfidenceHandler& statusHandler() const { return handler_; }

  Future<bool, Raises<CancelledError, LPError>> setup(Rc<Switch> sw) override;
  // One probing pass.
  Future<void, Raises<CancelledError, LPError>> run(Rc<Switch> sw) override;
  // Cancels the loop and every probe and waits for them, removes the handler
  // and the address mapper, then refreshes the announced addresses. The
  // verdict and the window stay for a later `setup`.
  Future<bool, CancelOnly> stop(Rc<Switch> sw) override;

  // One probe of a peer; its answer, recorded unless `Unknown`, and the
  // addresses refreshed. Fails only when the status callback or the refresh
  // does.
  Future<NetworkReachability> askPeer(Rc<Switch> sw, PeerId peerId);
  // The window's step plus the gauge; true on a change.
  bool handleAnswer(NetworkReachability answer);
  // The addresses to announce for `addrs`.
  std::vector<MultiAddress> mapAddresses(const PeerStore& store,
                                         const std::vector<MultiAddress>& addrs) const;

  NetworkReachability networkReachability() const { return window_.networkReachability; }
  Opt<double> confidence() const { return window_.confidence; }
  const std::deque<NetworkReachability>& answers() const { return window_.answers; }
  int64_t maxQueueSize() const { return window_.maxQueueSize; }
  double minConfidence() const { return window_.minConfidence; }
  size_t tasksRunning() const { return tasks_.running(); }

  HmacDrbgRef rng;
  Opt<Duration> scheduleInterval;
  bool askNewConnectedPeers = false;
  int64_t numPeersToAsk = 3;
  bool enableAddressMapper = true;
  LoopClock clock;

 protected:
  // `v2` picks the log texts and topics of the version 2 service.
  explicit AutonatServiceBase(bool v2) : v2_(v2) {}
  // `ValueError` "maxQueueSize must be at least 1" for a smaller window.
  void configure(HmacDrbgRef rng, Opt<Duration> scheduleInterval, bool askNewConnectedPeers,
                 int64_t numPeersToAsk, int64_t maxQueueSize, double minConfidence,
                 bool enableAddressMapper, LoopClock clock);
  // The request to one peer that passed the gates, and what its answer says.
  virtual Future<NetworkReachability> probe(Rc<Switch> sw, PeerId peerId) = 0;
  // The gauge series of `r`.
  virtual void setShare(NetworkReachability r, double share) = 0;

 private:
  Future<void, Raises<>> schedule(Duration interval);
  Future<void> askConnectedPeers(Rc<Switch> sw);
  Future<void, Raises<>> probeJoined(PeerId peerId);
  Future<void> callHandler();

  const bool v2_;
  Switch* sw_ = nullptr;
  ReachabilityWindow window_;
  StatusAndConfidenceHandler handler_;
  PeerEventHandler newConnectedPeerHandler_;
  TaskSet tasks_;
};

class AutonatService : public AutonatServiceBase {
 public:
  AutonatService() : AutonatServiceBase(false) {}
  // `ValueError` "maxQueueSize must be at least 1" for a smaller window.
  static Rc<AutonatService> create(Rc<AutonatClient> client, HmacDrbgRef rng,
                                   Opt<Duration> scheduleInterval, bool askNewConnectedPeers,
                                   int64_t numPeersToAsk, int64_t maxQueueSize,
                                   double minConfidence, Duration dialTimeout,
                                   bool enableAddressMapper, LoopClock clock = realLoopClock());

  Rc<AutonatClient> autonatClient;
  Duration dialTimeout = seconds(30);

 protected:
  Future<NetworkReachability> probe(Rc<Switch> sw, PeerId peerId) override;
  void setShare(NetworkReachability r, double share) override;
};

// True when the connection manager has at least 2 free incoming slots: a
// dial-back needs one, and one stays for everybody else.
bool hasEnoughIncomingSlots(const Switch& sw);
bool doesPeerHaveIncomingConn(const Switch& sw, const PeerId& peerId);

}  // namespace ravo
