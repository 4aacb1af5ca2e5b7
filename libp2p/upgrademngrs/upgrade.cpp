#include "libp2p/upgrademngrs/upgrade.h"

namespace ravo {

Future<Rc<Muxer>, UpgradeErrors> Upgrade::upgrade(Rc<Connection>, Opt<PeerId>) {
  raiseAssert("[Upgrade.upgrade] abstract method not implemented!");
}

}  // namespace ravo
