// DNS node-list discovery: reads a signed node list ("enrtree://" URL) over
// DNS TXT lookups and turns its node records into peers for the caller to
// hand to the peer manager. The tree format, its signature and the walk over
// its entries are the tree client's (discovery/dnsdisc/client.h); lookups go
// through the node's `DnsResolver`.
//
// Nothing is kept between calls: each `retrieveDynamicBootstrapNodes` builds
// its own resolver, `RavoDnsDiscovery` and tree, and every `findPeers` reads
// the whole tree again. Cancelling a call cancels the lookup in flight, and
// the call ends cancelled; it is not counted as a failed read.
//
// Runs on the node's loop. A `RavoDnsDiscovery` is a value; its resolver
// callback holds what it looks names up with (the glue's holds its
// `DnsResolver`), so the object may be copied and dropped freely.
#pragma once

#include <string>
#include <vector>

#include "discovery/dnsdisc/client.h"
#include "dravent/dravent.h"
#include "dravent/transports/common.h"
#include "foundation/results.h"
#include "libp2p/crypto/rng.h"
#include "ravo/ravo_core/peers.h"

namespace ravo {

using DnsDiscoveryResult = Result<std::vector<RemotePeerInfoRef>, std::string>;

struct RavoDnsDiscovery {
  Client client;
  Resolver resolver;

  // "Failed to create client" when `locationUrl` is not a tree link.
  static Result<RavoDnsDiscovery, std::string> init(std::string locationUrl, Resolver resolver);
};

// The peers of the tree's node records, in tree order; a record that does not
// convert is logged, counted and skipped. "Node discovery failed" when the
// tree cannot be read.
Future<DnsDiscoveryResult> findPeers(RavoDnsDiscovery discovery);

// The peers listed under `dnsDiscoveryUrl`, asking each of `dnsAddrsNameServers`
// on port 53 in turn, with query ids drawn from `rng`. An empty or unusable URL
// gives an empty list, not an error; the only error is `findPeers`'. The
// application's DNS node-list port is this function with the node's generator
// bound.
Future<DnsDiscoveryResult> retrieveDynamicBootstrapNodes(std::string dnsDiscoveryUrl,
                                                         std::vector<IpAddress> dnsAddrsNameServers,
                                                         HmacDrbgRef rng);

}  // namespace ravo
