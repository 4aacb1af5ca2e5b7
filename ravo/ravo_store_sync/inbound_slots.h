// `InboundSlots`: how many inbound streams of one sync protocol are served at
// once, per peer and in all, so that a peer opening streams without end holds
// at most its own few and leaves the others' room. A stream that finds no slot
// is closed by its service at once; its initiator tries again later.
//
// Belongs to the node's event loop and to the service that serves the
// protocol. A `Slot` keeps its table alive and gives its place back when it is
// destroyed, however the session holding it ends.
#pragma once

#include <cstddef>
#include <optional>
#include <unordered_map>

#include "foundation/rc.h"
#include "libp2p/peerid.h"

namespace ravo {

class InboundSlots : public RcObject {
 public:
  InboundSlots(size_t perPeer, size_t total) : perPeer_(perPeer), total_(total) {}

  class Slot {
   public:
    Slot(Slot&& o) noexcept : slots_(std::move(o.slots_)), peer_(std::move(o.peer_)) {}
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    Slot& operator=(Slot&&) = delete;
    ~Slot();

   private:
    friend class InboundSlots;
    Slot(Rc<InboundSlots> slots, PeerId peer) : slots_(std::move(slots)), peer_(std::move(peer)) {}
    Rc<InboundSlots> slots_;
    PeerId peer_;
  };

  // A slot for one more stream of `peer`, or nullopt when the peer or all
  // peers hold theirs already.
  std::optional<Slot> acquire(const PeerId& peer);
  size_t inUse() const { return used_; }

 private:
  void release(const PeerId& peer);

  size_t perPeer_;
  size_t total_;
  size_t used_ = 0;
  std::unordered_map<PeerId, size_t> byPeer_;
};

}  // namespace ravo
