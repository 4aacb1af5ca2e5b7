/*
 * Picks a service peer, trying the peer manager before discovery, so discovery runs only when no
 * peer for the codec is already known.
 */
#include "ravo/ravo_api/rest/service_peer.h"

namespace ravo {

Future<Result<Rc<RemotePeerInfo>, MissingServicePeer>> findServicePeer(
    Rc<RavoNode> node, std::string codec, std::optional<DiscoveryHandler> discovery,
    HttpCode missingStatus) {
  if (auto selected = node->peerManager->selectPeer(codec)) co_return ok(*selected);
  if (!discovery)
    co_return err(
        MissingServicePeer{missingStatus, "No suitable service peer & no discovery method"});
  auto found = co_await (*discovery)();
  // A failed discovery gives 500 and sets `discoveryFailed`; one that finds nobody gives the
  // caller's `missingStatus`.
  if (found.isErr()) co_return err(MissingServicePeer{HttpCode::Http500, found.error(), true});
  if (!found.value())
    co_return err(MissingServicePeer{missingStatus, "No suitable service peer & none discovered"});
  co_return ok(*found.value());
}

}  // namespace ravo
