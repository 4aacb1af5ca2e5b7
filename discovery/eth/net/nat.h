// NAT port mapping: behind a home router, the node asks the gateway for the
// public address (UPnP IGD through miniupnpc, NAT-PMP through libnatpmp) and
// has its TCP and UDP ports forwarded, and a renewal thread of its own keeps
// the forwardings alive until the library goes away, when they are removed.
//
// `NatLayer` is the interface the node's NAT set-up calls; `defaultNatLayer` is
// this build's layer, the free functions below. Implementations are called
// from the thread that sets up a node and must be safe for calls from several
// such threads. Everything here blocks the calling thread (UPnP discovery asks
// for a 200 ms wait, which miniupnpc stretches to a second per search type; a
// silent NAT-PMP gateway holds a request for libnatpmp's whole retransmission
// schedule): run it off any event loop.
//
// State: the mechanism that last found an address and the mapped ports are
// process-wide, and one renewal thread per process renews the mapping made by
// the one successful `redirectPorts`. The gateway handles (miniupnpc's device
// list and IGD, libnatpmp's socket) belong to the thread that made them: each
// thread discovers the gateway for itself and keeps its handles until it ends,
// so `redirectPorts` must run on a thread whose `getExternalIP` succeeded.
//
// Removal: a destructor function of this module runs `stopNatThread` when the
// process exits or the shared object holding it is unloaded with `dlclose`.
// Nothing here raises or writes a log line on its normal paths: every failure
// is an absent result, and the caller decides what to log.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "dravent/transports/common.h"
#include "foundation/enums.h"

namespace ravo {

enum class NatStrategy : uint8_t { NatAny, NatUpnp, NatPmp, NatNone };
RAVO_ENUM_NAMES(NatStrategy, NatAny, NatUpnp, NatPmp, NatNone)

class NatLayer {
 public:
  virtual ~NatLayer() = default;
  // The external address, or nothing; remembers the gateway for the mapping.
  // May raise recoverable errors. `quiet` silences the layer's own logs.
  virtual std::optional<IpAddress> getExternalIP(NatStrategy strategy, bool quiet) = 0;
  // (external TCP port, external UDP port) of the mappings, or nothing when
  // mapping failed. May raise recoverable errors.
  virtual std::optional<std::pair<uint16_t, uint16_t>> redirectPorts(
      uint16_t tcpPort, uint16_t udpPort, std::string_view description) = 0;
};

// The port-mapping layer below; it neither raises nor logs.
NatLayer& defaultNatLayer();

// NatAny and NatUpnp try UPnP first; NatAny and NatPmp then NAT-PMP, except
// after a UPnP gateway named an external address that does not parse. On
// success the mechanism becomes `natStrategy()`. NatNone sends nothing.
std::optional<IpAddress> getExternalIP(NatStrategy strategy);

// The mechanism that last found an external address; NatNone until one did.
NatStrategy natStrategy();

// One mapping pass over `natStrategy()`'s mechanism with this thread's handles:
// TCP, then UDP, each public port asked to be the same as the private one.
// UPnP answers the requested ports; NAT-PMP the public ports the gateway chose.
// Nothing when a request fails (a TCP mapping already made stays); (0, 0)
// under NatNone, mapping nothing.
std::optional<std::pair<uint16_t, uint16_t>> doPortMapping(uint16_t tcpPort, uint16_t udpPort,
                                                           std::string_view description);

// `doPortMapping`, then, on success, the renewal thread and the removal at
// exit. A thread that cannot be created leaves the mapping in place, without
// renewal or removal. A second call after one that started the thread is a
// defect: the process holds one mapping.
std::optional<std::pair<uint16_t, uint16_t>> redirectPorts(uint16_t tcpPort, uint16_t udpPort,
                                                           std::string_view description);

// Ends the renewal thread (within one polling sleep and any mapping in
// progress) and deletes both mappings through a gateway found anew on the
// calling thread. Runs by itself at exit or unload; any later call, one
// before a renewal thread started and one in a forked child do nothing. Safe
// from any thread.
void stopNatThread();

// For tests: the renewal interval (1,200 s) and the renewal thread's polling
// sleep (1,000 ms). Set before `redirectPorts`.
void setNatRenewalTiming(std::chrono::milliseconds renewalInterval,
                         std::chrono::milliseconds pollingSleep);

}  // namespace ravo
