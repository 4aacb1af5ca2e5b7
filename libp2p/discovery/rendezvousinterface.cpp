#include "libp2p/discovery/rendezvousinterface.h"

#include <utility>

#include "dravent/asyncfutures.h"
#include "foundation/quillspire/log.h"

namespace ravo {

RAVO_LOG_TOPICS("libp2p discovery rendezvous");

namespace {

// The name an attribute gives, if it gives one.
Opt<std::string> nameOf(const Rc<BaseAttr>& a) {
  if (ofType<attr::NamespaceName>(a)) return some(to<attr::NamespaceName>(a));
  if (ofType<attr::ServiceName>(a)) return some(to<attr::ServiceName>(a));
  if (ofType<attr::PeerId>(a)) return some(toString(to<attr::PeerId>(a)));
  return none();
}

}  // namespace

Rc<RendezvousInterface> RendezvousInterface::create(Rc<RendezVous> rdv, Duration timeToRequest,
                                                    Duration timeToAdvertise, Duration ttl,
                                                    LoopClock clock) {
  auto ri = makeRc<RendezvousInterface>();
  ri->rdv = std::move(rdv);
  ri->timeToRequest = timeToRequest;
  ri->timeToAdvertise = timeToAdvertise;
  ri->ttl = ttl;
  ri->clock = std::move(clock);
  return ri;
}

Future<void, Raises<CancelledError, DiscoveryError>> RendezvousInterface::request(
    PeerAttributes pa) {
  Rc<RendezvousInterface> self(this);
  Opt<std::string> ns;
  for (const auto& a : pa.attributes) {
    auto name = nameOf(a);
    if (name.isErr()) co_return;
    ns = std::move(name);
  }
  for (;;) {
    auto records = co_await rdv->request(ns, RendezvousInterfaceLimit);
    for (const auto& record : records) {
      PeerAttributes found;
      found.add<attr::PeerId>(record.peerId);
      for (const auto& address : record.addresses) found.add<attr::MultiAddress>(address.address);
      if (ns.isOk()) {
        found.add<attr::ServiceName>(ns.value());
        found.add<attr::NamespaceName>(ns.value());
      }
      if (onPeerFound) onPeerFound(found);
    }
    co_await clock.sleep(timeToRequest);
  }
}

Future<void, Raises<CancelledError, AdvertiseError>> RendezvousInterface::advertise() {
  Rc<RendezvousInterface> self(this);
  for (;;) {
    std::vector<std::string> names;
    for (const auto& a : toAdvertise.attributes)
      if (auto name = nameOf(a); name.isOk()) names.push_back(name.value());
    advertisementUpdated->clear();
    for (const auto& name : names) {
      auto advertising = rdv->advertise(name, ttl);
      co_await awaitFinished(advertising);
      if (advertising.cancelled()) throw CancelledError();
      if (advertising.failed())
        RAVO_DEBUG("RendezVous advertise error: ", (description, errorMsg(advertising.error())));
    }
    auto pause = clock.sleep(timeToAdvertise);
    auto updated = advertisementUpdated->wait();
    auto first = race(pause, updated);
    co_await awaitFinished(first);
    co_await cancelAndWait(pause);
    co_await cancelAndWait(updated);
    if (first.cancelled()) throw CancelledError();
  }
}

}  // namespace ravo
