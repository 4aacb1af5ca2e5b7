#include "ravo/discovery/ravo_dnsdisc.h"

#include <utility>

#include "foundation/metrics.h"
#include "foundation/quillspire/log.h"
#include "libp2p/nameresolving/dnsresolver.h"

namespace ravo {

RAVO_LOG_TOPICS("ravo dnsdisc");

namespace {

// Name servers are asked where servers listen, whatever the caller's list says.
constexpr uint16_t NameServerPort = 53;

Gauge& discoveredGauge() {
  static auto g = newGauge("ravo_dnsdisc_discovered", "number of nodes discovered");
  return *g;
}
Counter& errorsCounter() {
  static auto c = newCounter("ravo_dnsdisc_errors", "number of ravo dnsdisc errors", {"type"});
  return *c;
}
// Declared as the library loads, so that the gauge reads 0 before any read.
[[maybe_unused]] const bool metricsDeclared = (discoveredGauge(), errorsCounter(), true);

// The tree client wants one text per name: the first TXT record's (its
// character-strings joined), or the empty text when there is none.
Future<std::string> firstTxt(Rc<DnsResolver> dnsResolver, std::string domain) {
  RAVO_TRACE("resolving", (domain, domain));
  std::vector<std::string> texts = co_await dnsResolver->resolveTxt(std::move(domain));
  co_return texts.empty() ? std::string() : std::move(texts.front());
}

}  // namespace

Result<RavoDnsDiscovery, std::string> RavoDnsDiscovery::init(std::string locationUrl,
                                                             Resolver resolver) {
  RAVO_DEBUG("init RavoDnsDiscovery", (locationUrl, locationUrl));
  auto link = parseLinkEntry(locationUrl);
  if (link.isErr()) return err(std::string("Failed to create client"));
  RAVO_DEBUG("init success");
  return ok(RavoDnsDiscovery{Client{std::move(link.value()), Tree{}}, std::move(resolver)});
}

Future<DnsDiscoveryResult> findPeers(RavoDnsDiscovery discovery) {
  RAVO_INFO("Finding peers using Ravo DNS discovery");
  Opt<Tree> tree;
  try {
    auto synced = co_await syncTree(discovery.resolver, discovery.client.linkEntry);
    if (synced.isOk()) tree = some(std::move(synced.value()));
  } catch (const CancelledError&) {
    // The caller gave up (a stop, a time limit): not a failed read.
    throw;
  } catch (const CatchableError&) {
    // A resolver that failed rather than answered: a failed read like any other.
  }
  if (tree.isErr()) {
    RAVO_ERROR("Failed to synchronise client tree");
    incCounter(errorsCounter(), {"tree_sync_failure"});
    co_return err(std::string("Node discovery failed"));
  }

  const std::vector<EnrEntry> nodes = getNodes(tree.value());
  if (!nodes.empty())
    RAVO_INFO("Successfully discovered ENR", (count, nodes.size()));
  else
    RAVO_TRACE("No ENR retrieved from client tree");

  std::vector<RemotePeerInfoRef> peers;
  for (const auto& node : nodes) {
    auto peer = toRemotePeerInfo(node.record);
    if (peer.isOk()) {
      peers.push_back(std::move(peer.value()));
      continue;
    }
    RAVO_ERROR("Failed to convert ENR to peer info", (enr, toString(node.record)),
               (error, peer.error()));
    incCounter(errorsCounter(), {"peer_info_failure"});
  }
  if (!peers.empty()) {
    RAVO_INFO("Successfully discovered nodes", (count, peers.size()));
    incGauge(discoveredGauge(), {}, static_cast<double>(peers.size()));
  }
  co_return ok(std::move(peers));
}

Future<DnsDiscoveryResult> retrieveDynamicBootstrapNodes(std::string dnsDiscoveryUrl,
                                                         std::vector<IpAddress> dnsAddrsNameServers,
                                                         HmacDrbgRef rng) {
  if (!dnsDiscoveryUrl.empty()) {
    RAVO_DEBUG("Discovering nodes using Ravo DNS discovery", (url, dnsDiscoveryUrl));
    std::vector<TransportAddress> nameServers;
    for (const auto& ip : dnsAddrsNameServers)
      nameServers.push_back(initTAddress(ip, NameServerPort));
    auto dnsResolver = makeRc<DnsResolver>(std::move(nameServers), std::move(rng));
    Resolver resolver = [dnsResolver](std::string domain) {
      return firstTxt(dnsResolver, std::move(domain));
    };
    auto discovery = RavoDnsDiscovery::init(dnsDiscoveryUrl, std::move(resolver));
    if (discovery.isOk()) co_return co_await findPeers(std::move(discovery.value()));
    RAVO_WARN("Failed to init Ravo DNS discovery");
  }
  RAVO_DEBUG("No method for retrieving dynamic bootstrap nodes specified.");
  co_return ok(std::vector<RemotePeerInfoRef>{});
}

}  // namespace ravo
