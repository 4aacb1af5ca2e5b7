/*
 * Counts streams per peer and in total; a Slot's destructor undoes what acquire added.
 */
#include "ravo/ravo_store_sync/inbound_slots.h"

namespace ravo {

InboundSlots::Slot::~Slot() {
  if (slots_) slots_->release(peer_);
}

std::optional<InboundSlots::Slot> InboundSlots::acquire(const PeerId& peer) {
  if (used_ >= total_) return std::nullopt;
  size_t& mine = byPeer_[peer];
  if (mine >= perPeer_) {
    // The lookup above made an entry; with a share of 0 it would stay behind at zero.
    if (mine == 0) byPeer_.erase(peer);
    return std::nullopt;
  }
  ++mine;
  ++used_;
  return Slot(Rc<InboundSlots>(this), peer);
}

void InboundSlots::release(const PeerId& peer) {
  --used_;
  if (auto it = byPeer_.find(peer); it != byPeer_.end() && --it->second == 0) byPeer_.erase(it);
}

}  // namespace ravo
