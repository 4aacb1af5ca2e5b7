#include "library/ravo_thread_requests/requests/discovery_request.h"

#include "dravent/asyncfutures.h"
#include "foundation/quillspire/log.h"
#include "foundation/quillspire/output.h"
#include "library/ravo_thread_requests/dispatch.h"
#include "ravo/node/api/peer_exchange_api.h"

namespace ravo::library {

namespace {

// Logged under the failed operation's name, then answered.
RequestResult failed(DiscoveryOp op, std::string text) {
  switch (op) {
    case DiscoveryOp::GET_BOOTSTRAP_NODES:
      RAVO_ERROR("GET_BOOTSTRAP_NODES failed", (error, text));
      break;
    case DiscoveryOp::UPDATE_DISCV5_BOOTSTRAP_NODES:
      RAVO_ERROR("UPDATE_DISCV5_BOOTSTRAP_NODES failed", (error, text));
      break;
    case DiscoveryOp::START_DISCV5:
      RAVO_ERROR("START_DISCV5 failed", (error, text));
      break;
    case DiscoveryOp::STOP_DISCV5:
      RAVO_ERROR("STOP_DISCV5 failed", (error, text));
      break;
    case DiscoveryOp::PEER_EXCHANGE:
      RAVO_ERROR("PEER_EXCHANGE failed", (error, text));
      break;
  }
  return err(std::move(text));
}

Future<RequestResult> bootstrapNodes(const DiscoveryRequest& req, Ravo& ravo) {
  constexpr DiscoveryOp kWhat = DiscoveryOp::GET_BOOTSTRAP_NODES;
  IpAddress nameServer;
  try {
    nameServer = parseIpAddress(req.nameDnsServer);
  } catch (const ValueError&) {
    co_return failed(kWhat, "invalid name server address");
  }
  const auto& retrieve = ravo.env.services.retrieveDynamicBootstrapNodes;
  if (!retrieve)
    co_return failed(kWhat,
                     "failed discovering peers from DNS: DNS discovery is not available in this "
                     "build");
  auto walk = retrieve(req.enrTreeUrl, {nameServer}, ravo.rng);
  if (req.timeout > ZeroDuration && !co_await withTimeout(walk, req.timeout))
    co_return failed(kWhat, "dns discovery timed out");
  auto peers = co_await walk;
  if (peers.isErr()) co_return failed(kWhat, "failed discovering peers from DNS: " + peers.error());
  std::string joined;
  for (const auto& peer : peers.value()) {
    for (const auto& addr : peer->addrs) {
      if (!joined.empty()) joined += ",";
      joined += toString(addr) + "/p2p/" + toString(*peer);
    }
  }
  co_return ok(std::move(joined));
}

// The discv5 service, or why there is none.
Result<Rc<Discv5Port>, std::string> discv5Of(const Ravo& ravo) {
  if (ravo.ravoDiscv5) return ok(ravo.ravoDiscv5);
  if (!ravo.env.services.setupDiscoveryV5)
    return err(std::string("discv5 is not available in this build"));
  return err(std::string("discv5 is not running on this node"));
}

}  // namespace

Future<RequestResult> process(DiscoveryRequest& req, NodeSlot& slot) {
  if (!slot.ravo) co_return err(std::string(kNodeNotInitialized));
  Ravo& ravo = *slot.ravo;
  switch (req.operation) {
    case DiscoveryOp::GET_BOOTSTRAP_NODES: {
      auto res = co_await bootstrapNodes(req, ravo);
      co_return res;
    }
    case DiscoveryOp::UPDATE_DISCV5_BOOTSTRAP_NODES: {
      auto discv5 = discv5Of(ravo);
      if (discv5.isErr()) co_return failed(req.operation, discv5.error());
      // The service reads the JSON array itself, all or nothing.
      auto updated = discv5.value()->updateBootstrapRecords(std::string_view(req.nodes));
      if (updated.isErr())
        co_return failed(req.operation, "error in updateDiscv5BootstrapNodes: " + updated.error());
      co_return ok(std::string("discovery request processed correctly"));
    }
    case DiscoveryOp::START_DISCV5: {
      auto discv5 = discv5Of(ravo);
      if (discv5.isErr()) co_return failed(req.operation, discv5.error());
      auto started = co_await discv5.value()->start();
      if (started.isErr()) co_return failed(req.operation, started.error());
      co_return ok(std::string("discv5 started correctly"));
    }
    case DiscoveryOp::STOP_DISCV5: {
      auto discv5 = discv5Of(ravo);
      if (discv5.isErr()) co_return failed(req.operation, discv5.error());
      co_await discv5.value()->stop();
      co_return ok(std::string("discv5 stopped correctly"));
    }
    case DiscoveryOp::PEER_EXCHANGE: {
      auto fetched = co_await fetchPeerExchangePeers(ravo.node, req.numPeers);
      if (fetched.isErr())
        co_return failed(req.operation, replaceInvalidUtf8(toString(fetched.error())));
      co_return ok(std::to_string(fetched.value()));
    }
  }
  RAVO_ERROR("discovery request not handled");
  co_return err(std::string("discovery request not handled"));
}

}  // namespace ravo::library
