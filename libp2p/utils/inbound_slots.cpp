/*
 * Admits requests against three limits, per peer, per address and in total, and hands each
 * admitted one a `Slot` whose destructor lowers the same counts through `release`.
 */
#include "libp2p/utils/inbound_slots.h"

namespace ravo {

InboundSlots::Slot::~Slot() {
  // A `Slot` that was moved from no longer holds the table, so a place is given back once.
  if (slots_) slots_->release(peer_, address_);
}

InboundSlots::Acquired InboundSlots::acquire(const PeerId& peer, const std::string& address) {
  if (used_ >= total_) return {std::nullopt, "full"};
  auto mine = byPeer_.find(peer);
  if (mine != byPeer_.end() && mine->second >= perPeer_) return {std::nullopt, "peer_share"};
  // A peer without an entry passes the test above, so a share of 0 needs its own.
  if (perPeer_ == 0) return {std::nullopt, "peer_share"};
  auto from = byAddress_.find(address);
  if ((from != byAddress_.end() && from->second >= perAddress_) || perAddress_ == 0)
    return {std::nullopt, "address_share"};
  // Counts change only after every check has passed, so a refusal has nothing to undo.
  ++byPeer_[peer];
  ++byAddress_[address];
  ++used_;
  return {Slot(Rc<InboundSlots>(this), peer, address), nullptr};
}

size_t InboundSlots::heldFrom(const std::string& address) const {
  auto it = byAddress_.find(address);
  return it == byAddress_.end() ? 0 : it->second;
}

void InboundSlots::release(const PeerId& peer, const std::string& address) {
  --used_;
  // Entries that reach 0 are erased, which keeps the maps from growing with every peer ever seen.
  if (auto it = byPeer_.find(peer); it != byPeer_.end() && --it->second == 0) byPeer_.erase(it);
  if (auto it = byAddress_.find(address); it != byAddress_.end() && --it->second == 0)
    byAddress_.erase(it);
}

}  // namespace ravo
