// `InboundSlots`: how many inbound requests of one service (the streams of a
// sync protocol, the dial-back attempts of an AutoNAT server) are served at
// once, per peer, per source address and in all, so that a peer asking
// without end holds at most its own few and leaves the others' room. Peer ids
// cost nothing, so the requests of every peer id from one address
// (`sourceAddressOf`) share that address's few as well. A request that finds
// no slot is refused by its service at once; its initiator tries again later.
//
// Belongs to the event loop of the service that holds it. A `Slot` keeps its
// table alive and gives its place back when it is destroyed, however the
// request holding it ends.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>

#include "foundation/rc.h"
#include "libp2p/peerid.h"

namespace ravo {

class InboundSlots : public RcObject {
 public:
  InboundSlots(size_t perPeer, size_t perAddress, size_t total)
      : perPeer_(perPeer), perAddress_(perAddress), total_(total) {}

  class Slot {
   public:
    Slot(Slot&& o) noexcept
        : slots_(std::move(o.slots_)), peer_(std::move(o.peer_)), address_(std::move(o.address_)) {}
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    Slot& operator=(Slot&&) = delete;
    ~Slot();

   private:
    friend class InboundSlots;
    Slot(Rc<InboundSlots> slots, PeerId peer, std::string address)
        : slots_(std::move(slots)), peer_(std::move(peer)), address_(std::move(address)) {}
    Rc<InboundSlots> slots_;
    PeerId peer_;
    std::string address_;
  };

  // A slot, or why there is none: the label of the refusal's metric.
  struct Acquired {
    std::optional<Slot> slot;
    // "peer_share", "address_share" or "full"; null with a slot.
    const char* refused = nullptr;
  };
  // A slot for one more stream of `peer` from `address`, unless the peer, its
  // address or all peers hold theirs already.
  Acquired acquire(const PeerId& peer, const std::string& address);
  size_t inUse() const { return used_; }
  size_t heldFrom(const std::string& address) const;

 private:
  void release(const PeerId& peer, const std::string& address);

  size_t perPeer_;
  size_t perAddress_;
  size_t total_;
  size_t used_ = 0;
  std::unordered_map<PeerId, size_t> byPeer_;
  std::unordered_map<std::string, size_t> byAddress_;
};

}  // namespace ravo
