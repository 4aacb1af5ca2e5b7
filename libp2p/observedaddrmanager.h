// `ObservedAddrManager`: what the node believes its public address to be. A
// node behind a NAT cannot see the address others reach it under; every
// identify answer reports one observation of it (the address the answering
// peer sees this node's connection come from). The manager keeps the latest
// observations and lets them vote: an address, or an IP address alone, reported
// at least `minCount` times among them is believed. AutoNAT and hole punching
// read the result through the peer store.
//
// One vote per reporting host: an observation may name the address of the peer
// that reported it, and a later report from the same IP address replaces that
// host's earlier one. Without that, a few peers behind one address, reconnecting
// often enough, could outvote everybody else and decide what the node announces.
//
// Belongs to the node's event loop; every operation runs to completion without
// suspending, so nothing locks.
#pragma once

#include <cstddef>
#include <deque>
#include <vector>

#include "foundation/rc.h"
#include "foundation/results.h"
#include "libp2p/multiaddress.h"
#include "libp2p/multicodec.h"

namespace ravo {

class ObservedAddrManager : public RcObject {
 public:
  // One report: the address seen, and the IP part (first component) of the
  // reporter's address when that is known.
  struct Observation {
    MultiAddress address;
    Opt<MultiAddress> reporterIp;
  };

  // The observations, oldest first; equal addresses stay, each is a vote.
  std::deque<Observation> observations;
  // The most observations kept.
  size_t maxSize = 10;
  // The votes an address needs to be believed.
  size_t minCount = 3;

  static Rc<ObservedAddrManager> create(size_t maxSize = 10, size_t minCount = 3);

  // Records what a peer reported. `reporter` is the remote address of the
  // connection the report came on: a report from an IP address that already has
  // one in the list replaces it. Always true.
  bool addObservation(const MultiAddress& observedAddr, const Opt<MultiAddress>& reporter = none());

  // The believed IP part (a single first component) of the family `proto`;
  // observations that differ only in their port vote together.
  Opt<MultiAddress> getMostObservedProtocol(MultiCodec proto) const;
  // The believed whole observation (IP and transport) of the family `proto`.
  Opt<MultiAddress> getMostObservedProtoAndPort(MultiCodec proto) const;
  // The believed IPv4 observation, then the IPv6 one; each only when there is one.
  std::vector<MultiAddress> getMostObservedProtosAndPorts() const;
  // `listenAddr` with its first component replaced by the believed public IP of
  // its family, so that it keeps its transport and port; unchanged when no IP
  // of that family is believed or the address does not split.
  MultiAddress guessDialableAddr(const MultiAddress& listenAddr) const;

  // The observed addresses, oldest first.
  std::vector<MultiAddress> observedIPsAndPorts() const;
};

}  // namespace ravo
