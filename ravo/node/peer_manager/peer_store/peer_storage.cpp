/*
 * Base bodies that fail with an error result, so an operation a subclass leaves out cannot pass
 * for a successful one.
 */
#include "ravo/node/peer_manager/peer_store/peer_storage.h"

namespace ravo {

StorageResult PeerStorage::put(const RemotePeerInfo&) {
  return err(std::string("Unimplemented"));
}

StorageResult PeerStorage::remove(const PeerId&) {
  return err(std::string("Unimplemented"));
}

StorageResult PeerStorage::getAll(const OnData&) {
  return err(std::string("Unimplemented"));
}

}  // namespace ravo
