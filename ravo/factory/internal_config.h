// The node factory's network steps: `networkConfiguration` turns the
// endpoint, discv5 and WebSocket settings of a `RavoConf` into a `NetConfig`
// (asking NAT for an external address, resolving the node's DNS name when no
// external IP is known, applying the ports shift), `dnsResolve` looks one name
// up through the configured name servers, and `enrConfiguration` signs the
// node's own record from the configuration and a `NetConfig`.
//
// NAT set-up may block for seconds while it talks to a gateway, so it runs on
// a helper thread of its own and the loop waits at most `NatSetupTimeout` for
// it. When the limit passes the node goes on without an external address or
// port (a Warn record says so); the helper thread is left to finish by itself
// and its answer is dropped. Whatever a `NatSetup` touches must therefore
// stay valid until every call of it has returned, also after the loop gave up
// on it (the library's is process-wide).
//
// The procedures run on the node's event loop; the resolvers they make belong
// to it and end with each lookup.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "discovery/eth/p2p/discoveryv5/enr.h"
#include "dravent/dravent.h"
#include "libp2p/crypto/rng.h"
#include "libp2p/nameresolving/nameresolver.h"
#include "ravo/common/utils/nat.h"
#include "ravo/factory/ravo_conf.h"
#include "ravo/node/net_config.h"

namespace ravo {

inline constexpr Duration NatSetupTimeout = seconds(10);
inline constexpr uint16_t DnsNameServerPort = 53;

// `setupNat`'s shape; called on a helper thread.
using NatSetup = std::function<Result<NatAnswer, std::string>(
    std::string_view natConf, std::string_view clientId, uint16_t tcpPort, uint16_t udpPort)>;
// A resolver that asks these name servers (port included).
using NameResolverMaker = std::function<Rc<NameResolver>(std::vector<TransportAddress> servers)>;

// What the network steps reach outside the process through. Empty members are
// the library's: `setupNat` over the NAT port-mapping layer, and a
// `DnsResolver` with a generator of its own.
struct NetworkPorts {
  NatSetup nat{};
  NameResolverMaker resolver{};
};

// The first address of the name, as IP address text; "Could not resolve IP
// from DNS: empty response" when there is none. The resolver's own failures
// are raised.
Future<Result<std::string, std::string>> dnsResolve(std::string domain,
                                                    std::vector<IpAddress> nameServers,
                                                    NameResolverMaker resolver = {});

// "failed to setup NAT: " and NAT's text; `dnsResolve`'s error text as it is;
// "Could not update extIp to resolved DNS IP: " and the failure's message;
// or `NetConfig::init`'s text. The ports shift wraps past 65535.
Future<Result<NetConfig, std::string>> networkConfiguration(
    uint16_t clusterId, EndpointConf endpointConf, Opt<Discv5Conf> discv5Conf,
    Opt<WebSocketConf> webSocketConf, uint8_t ravoFlags, std::vector<IpAddress> dnsAddrsNameServers,
    uint16_t portsShift, std::string clientId, NetworkPorts ports = {});

// The node's record, sequence number 1, signed with `conf.nodeKey`: address
// and ports of `netConfig`, "ravo2", "multiaddrs" (also when empty) and the
// relay-sharding field of the cluster and `subscribeShards`. "could not
// initialize ENR with shards" when the shards do not fit a sharding field;
// the record layer's text (logged first) when signing fails.
Result<Record, std::string> enrConfiguration(const RavoConf& conf, const NetConfig& netConfig);

}  // namespace ravo
