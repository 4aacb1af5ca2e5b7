// `ServiceAddressMapper`: the address mapper a switch service installs in the
// switch's peer info, mapping through one of its members. Its type and owner
// tell it from the other mappers when the service removes it again, so that
// a service takes out exactly what it put in.
//
// A plain value; it keeps its service alive while installed, and runs on the
// loop of the peer info that holds it.
#pragma once

#include <utility>
#include <vector>

#include "libp2p/peerinfo.h"

namespace ravo {

template <class S, std::vector<MultiAddress> (S::*Map)(std::vector<MultiAddress>) const>
struct ServiceAddressMapper {
  Rc<S> owner;

  Future<std::vector<MultiAddress>, Raises<CancelledError>> operator()(
      std::vector<MultiAddress> addrs) const {
    return Future<std::vector<MultiAddress>, Raises<CancelledError>>::completedWith(
        ((*owner).*Map)(std::move(addrs)));
  }
  // Removes every mapper of this kind that `owner` installed, keeping the
  // order of the others.
  static void removeFrom(PeerInfo& info, const S* owner) {
    std::erase_if(info.addressMappers, [owner](const AddressMapper& m) {
      const auto* mine = m.template target<ServiceAddressMapper>();
      return mine && mine->owner.get() == owner;
    });
  }
};

}  // namespace ravo
