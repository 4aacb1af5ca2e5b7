/*
 * Grants a reservation only when it fits both the address's share and the total, and reverses the
 * same bookkeeping when the Held is destroyed.
 */
#include "ravo/ravo_store_sync/answer_room.h"

#include "ravo/ravo_store_sync/protocols_metrics.h"

namespace ravo {

AnswerRoom::Held::~Held() {
  // A moved-from Held has no room left, so a reservation is given back once.
  if (room_) room_->giveBack(address_, bytes_);
}

std::optional<AnswerRoom::Held> AnswerRoom::tryTake(const std::string& address, size_t bytes) {
  const size_t mine = heldFrom(address);
  // Clamping keeps the unsigned subtraction from wrapping after an oversized answer: share 100
  // with 150 held leaves 0.
  const bool fitsAddress = mine == 0 || bytes <= perAddress_ - std::min(mine, perAddress_);
  const bool fitsAll = held_ == 0 || bytes <= total_ - std::min(held_, total_);
  if (!fitsAddress || !fitsAll) return std::nullopt;
  byAddress_[address] += bytes;
  held_ += bytes;
  incGauge(reconciliationUnreadAnswerBytes(), {}, static_cast<double>(bytes));
  return Held(Rc<AnswerRoom>(this), address, bytes);
}

size_t AnswerRoom::heldFrom(const std::string& address) const {
  auto it = byAddress_.find(address);
  return it == byAddress_.end() ? 0 : it->second;
}

void AnswerRoom::giveBack(const std::string& address, size_t bytes) {
  held_ -= bytes;
  if (auto it = byAddress_.find(address); it != byAddress_.end() && (it->second -= bytes) == 0)
    byAddress_.erase(it);
  incGauge(reconciliationUnreadAnswerBytes(), {}, -static_cast<double>(bytes));
  freed_->fire();
  freed_->clear();
}

}  // namespace ravo
