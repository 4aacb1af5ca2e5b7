/*
 * Wraps a message cache as a relay topic handler and a discv5 port as a discovery handler, each a
 * closure holding its own reference.
 */
#include "ravo/ravo_api/handlers.h"

namespace ravo {

RavoRelayHandler messageCacheHandler(Rc<MessageCache> cache) {
  return [cache](PubsubTopic topic, RavoMessage msg) -> Future<void> {
    cache->addMessage(topic, msg);
    return Future<void>::completedVoid();
  };
}

namespace {

Future<DiscoveryResult> discoverPeer(Rc<Discv5Port> discv5, Capabilities cap, Duration limit) {
  auto lookup = discv5->findRandomPeers();
  if (!co_await withTimeout(lookup, limit))
    co_return err(std::string("discovery process timed out!"));
  // The lookup finished within the limit, so this fetches its records or rethrows its failure into
  // the returned future.
  std::vector<Record> records = co_await lookup;
  for (const Record& record : records) {
    if (!supportsCapability(record, cap)) continue;
    auto peer = toRemotePeerInfo(record);
    // The first capable record decides: if it does not convert, the search ends with that error
    // and later records are not tried.
    if (peer.isErr()) co_return err(peer.error());
    co_return ok(std::optional<RemotePeerInfoRef>(peer.value()));
  }
  co_return ok(std::optional<RemotePeerInfoRef>());
}

}  // namespace

DiscoveryHandler defaultDiscoveryHandler(Rc<Discv5Port> discv5, Capabilities cap, Duration limit) {
  return [discv5, cap, limit]() { return discoverPeer(discv5, cap, limit); };
}

std::optional<DiscoveryHandler> discoveryHandlerOf(const Rc<Discv5Port>& discv5, Capabilities cap) {
  if (!discv5) return std::nullopt;
  return defaultDiscoveryHandler(discv5, cap);
}

}  // namespace ravo
