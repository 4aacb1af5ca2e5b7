// `PeerStorage`: what the peer manager needs of a persistent store of peer
// records: `put` stores or replaces one peer's record, `remove` deletes it,
// `getAll` hands every stored record to a callback. `RavoPeerStorage` keeps
// them in SQLite; without a storage the manager neither loads nor stores peers.
//
// Called only from the node's loop; the operations block it for their work.
#pragma once

#include <functional>
#include <string>

#include "foundation/rc.h"
#include "foundation/results.h"
#include "ravo/ravo_core/peers.h"

namespace ravo {

using StorageResult = Result<void, std::string>;

class PeerStorage : public RcObject {
 public:
  using OnData = std::function<void(Rc<RemotePeerInfo>)>;

  ~PeerStorage() override = default;

  // Each answers "Unimplemented" unless overridden.
  virtual StorageResult put(const RemotePeerInfo& peer);
  // Deletes the peer's record; a peer without one is no error.
  virtual StorageResult remove(const PeerId& peerId);
  // Calls `onData` once per stored record before it returns.
  virtual StorageResult getAll(const OnData& onData);
};

}  // namespace ravo
