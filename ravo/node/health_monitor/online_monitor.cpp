/*
 * Runs a loop that settles the node's online flag and passes it to the observers. A cycle takes
 * the peer store's count of connected peers first and falls back to a DNS probe when it is zero;
 * the result goes into `online` and then to the observers. The loop looks at each cycle's outcome
 * itself, so a failure is logged and cancellation alone ends it.
 */
#include "ravo/node/health_monitor/online_monitor.h"

#include <algorithm>

#include "dravent/asyncfutures.h"
#include "foundation/quillspire/log.h"
#include "libp2p/nameresolving/dnsresolver.h"
#include "ravo/node/peer_manager/ravo_peer_store.h"

namespace ravo {

Future<void, Raises<>> monitorTask(Future<void> loop, std::string what) {
  co_await awaitFinished(loop);
  if (loop.cancelled()) throw CancelledError();
  if (loop.failed())
    RAVO_ERROR("monitor task failed", (task, what), (error, errorMsg(loop.error())));
}

Rc<OnlineMonitor> OnlineMonitor::init(std::vector<IpAddress> dnsNameServers, HmacDrbgRef rng,
                                      OnlineMonitorEnv env) {
  return Rc<OnlineMonitor>(new OnlineMonitor(std::move(dnsNameServers), std::move(rng),
                                             std::move(env)));
}

void OnlineMonitor::addOnlineStateObserver(Rc<OnOnlineStateChange> observer) {
  if (std::find(onlineStateObservers.begin(), onlineStateObservers.end(), observer) ==
      onlineStateObservers.end())
    onlineStateObservers.push_back(std::move(observer));
}

void OnlineMonitor::startOnlineMonitor() {
  tasks_.add(monitorTask(networkConnectivityLoop(), "online monitor loop"));
}

Future<void, Raises<>> OnlineMonitor::stopOnlineMonitor() {
  Rc<OnlineMonitor> self(this);
  co_await tasks_.cancelAndWaitAll();
}

Future<void> OnlineMonitor::networkConnectivityLoop() {
  Rc<OnlineMonitor> self(this);
  for (;;) {
    auto cycle = updateOnlineState();
    co_await awaitFinished(cycle);
    if (cycle.cancelled()) throw CancelledError();
    // An address error of the resolver, or a failing replacement probe: the
    // next cycle may well succeed, and `online` keeps its value meanwhile.
    if (cycle.failed())
      RAVO_ERROR("Failed to update the online state", (error, errorMsg(cycle.error())));
    // The pause begins when the cycle has ended: one that took 3 s puts the next start 8 s after
    // its own.
    if (env_.sleep)
      co_await env_.sleep(OnlineCheckInterval);
    else
      co_await sleepAsync(OnlineCheckInterval);
  }
}

Future<void> OnlineMonitor::updateOnlineState() {
  Rc<OnlineMonitor> self(this);
  if (onlineStateObservers.empty()) {
    RAVO_TRACE("No online state observers registered, cannot notify about online state change");
    co_return;
  }
  // Without a peer store the count is 0, so the probe decides every cycle.
  const size_t connected = peerStore ? countConnectedPeers(*peerStore) : 0;
  bool flag = connected >= 1;
  if (!flag) {
    if (env_.probe)
      flag = co_await env_.probe(dnsNameServers);
    else
      flag = co_await checkInternetConnectivity(dnsNameServers);
  }
  // Set before the observers are called, so one that asks `amIOnline` gets the flag it was just
  // handed. A probe that throws does not reach this line.
  online = flag;
  // Those registered when the probe returned; a copy, since an observer may
  // register another.
  auto observers = onlineStateObservers;
  for (const auto& observer : observers) (*observer)(flag);
}

Future<bool> OnlineMonitor::checkInternetConnectivity(std::vector<IpAddress> nameServerIps) {
  Rc<OnlineMonitor> self(this);
  std::vector<TransportAddress> servers;
  for (const auto& ip : nameServerIps) servers.push_back(initTAddress(ip, ProbeNameServerPort));
  auto resolver = makeRc<DnsResolver>(std::move(servers), rng_);
  // Port 0 will do because the addresses are counted and not dialled. Leaving the family open lets
  // an IPv6 answer alone count as online.
  auto addresses = co_await resolver->resolveIp(env_.probeHost, 0, SocketDomain{AF_UNSPEC});
  co_return !addresses.empty();
}

}  // namespace ravo
