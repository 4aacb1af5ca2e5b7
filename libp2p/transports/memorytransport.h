// `MemoryTransport`: connects two endpoints inside one process without
// sockets. Its addresses are one memory component, "/memory/" and a name;
// "/memory/*" listens on a fresh random name. Each waiting `accept` registers
// a listener in the process-wide registry (memorymanager), and a dial to the
// address takes it and hands both sides an end of a bridged pair: what one end
// writes the other reads, and closing one closes both. The listener's end is
// inbound, the dialler's outbound. The connections are raw; upgrading them is
// the upgrader's work, as for any transport.
//
// Nothing in the node makes one; tests and embedders do. `stop` closes a
// waiting `accept` ("Listener closed") and every connection the transport
// made.
//
// Belongs to the loop of the thread that made it, and so do its connections:
// using it from another loop is a defect.
#pragma once

#include <string>
#include <vector>

#include "libp2p/crypto/rng.h"
#include "libp2p/transports/memorymanager.h"
#include "libp2p/transports/transport.h"

namespace ravo {

class MemoryTransport : public Transport {
 public:
  MemoryTransport(Rc<Upgrade> upgrade, HmacDrbgRef rng);

  // Records the addresses, "/memory/*" replaced by a random name; nothing
  // when already running.
  Future<void, TransportStartErrors> start(std::vector<MultiAddress> listenAddrs) override;
  // Closes the waiting accept and every connection. Never fails.
  Future<void, Raises<>> stop() override;
  // Waits for one dial to the first address. `MemoryTransportError` when not
  // running, without an address, or when the address is taken.
  Future<Rc<Connection>, TransportConnErrors> accept() override;
  // Works whether or not this transport runs; `hostname` and `peerId` are not
  // used.
  Future<Rc<Connection>, TransportConnErrors> dial(std::string hostname, MultiAddress address,
                                                   Opt<PeerId> peerId = none()) override;
  // Exactly one memory component.
  bool handles(const MultiAddress& address) const override;

  // "/memory/*" as "/memory/" and 20 upper-case hexadecimal digits; any other
  // address unchanged.
  MultiAddress listenAddress(const MultiAddress& address);

  HmacDrbgRef rng;
  // The connections accepted or dialled and not yet seen closed.
  std::vector<Rc<Connection>> connections;
  Opt<MemoryListener> listener;

 private:
  void checkLoop() const;
  void track(Rc<Connection> conn);

  const PDispatcher* loop_;
};

}  // namespace ravo
