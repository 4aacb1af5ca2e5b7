/*
 * Keeps the main id at the front of `codecs`, and gives protocols a default start and stop that
 * set `started` and return finished futures.
 */
#include "libp2p/protocols/protocol.h"

namespace ravo {

const std::string& LPProtocol::codec() const {
  RAVO_ASSERT(!codecs.empty(), "Codecs sequence was empty!");
  return codecs.front();
}

void LPProtocol::setCodec(std::string id) {
  codecs.insert(codecs.begin(), std::move(id));
}

Future<void, CancelOnly> LPProtocol::start() {
  started = true;
  return Future<void, CancelOnly>::completedVoid();
}

Future<void, Raises<>> LPProtocol::stop() {
  started = false;
  return Future<void, Raises<>>::completedVoid();
}

}  // namespace ravo
