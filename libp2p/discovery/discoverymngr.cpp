/*
 * Both methods stop at the call itself with a defect naming them, as neither body is a coroutine;
 * implementations override what they run.
 */
#include "libp2p/discovery/discoverymngr.h"

#include "foundation/errors.h"

namespace ravo {

Future<void, Raises<CancelledError, DiscoveryError>> DiscoveryInterface::request(PeerAttributes) {
  raiseAssert("[DiscoveryInterface.request] abstract method not implemented!");
}

Future<void, Raises<CancelledError, AdvertiseError>> DiscoveryInterface::advertise() {
  raiseAssert("[DiscoveryInterface.advertise] abstract method not implemented!");
}

}  // namespace ravo
