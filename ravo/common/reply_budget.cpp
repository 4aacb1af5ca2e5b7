#include "ravo/common/reply_budget.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "foundation/quillspire/log.h"
#include "ravo/common/rate_limit/service_metrics.h"

namespace ravo {

RAVO_LOG_TOPICS("ravo service");

// ---- the room ----

ReplyRoom::ReplyRoom(ReplyRoom&& other) noexcept
    : budget_(std::move(other.budget_)), claim_(std::move(other.claim_)) {}

ReplyRoom& ReplyRoom::operator=(ReplyRoom&& other) noexcept {
  if (this != &other) {
    release();
    budget_ = std::move(other.budget_);
    claim_ = std::move(other.claim_);
  }
  return *this;
}

ReplyRoom::~ReplyRoom() {
  release();
}

bool ReplyRoom::resize(int64_t bytes) {
  if (!held()) return true;
  bytes = std::max<int64_t>(bytes, 0);
  if (!budget_->accountTakes(*claim_, bytes)) return false;
  const int64_t delta = bytes - claim_->bytes;
  budget_->change(*claim_, delta, bytes);
  if (delta < 0) budget_->serveWaiting();
  return true;
}

void ReplyRoom::release() {
  if (!claim_) return;
  Rc<ReplyBudget> budget = std::move(budget_);
  Rc<ReplyClaim> claim = std::move(claim_);
  if (claim->granted) {
    budget->change(*claim, -claim->bytes, 0);
    claim->granted = false;
  } else if (claim->queued) {
    budget->leave(*claim);
  } else {
    return;
  }
  budget->serveWaiting();
}

// ---- the budget ----

ReplyBudget::ReplyBudget(int64_t perAddress, int64_t total, int64_t smallReply,
                         size_t waitersPerAddress, size_t waitersTotal)
    : perAddress(perAddress),
      total(total),
      smallReply(smallReply),
      waitersPerAddress(waitersPerAddress),
      waitersTotal(waitersTotal) {}

size_t ReplyBudget::waitingFrom(const std::string& source) const {
  auto it = addresses_.find(source);
  return it == addresses_.end() ? 0 : it->second.waiting;
}

int64_t ReplyBudget::heldBy(const std::string& source) const {
  auto it = addresses_.find(source);
  return it == addresses_.end() ? 0 : it->second.held;
}

bool ReplyBudget::addressAllows(const std::string& source, int64_t bytes, int64_t held) const {
  auto it = addresses_.find(source);
  if (it == addresses_.end() || it->second.held == 0) return true;
  if (it->second.held + bytes > perAddress) return false;
  if (it->second.charged && !sourceAccount->fits(*it->second.charged, held)) {
    sourceAccount->refused(*it->second.charged, "light_replies", held);
    return false;
  }
  return true;
}

bool ReplyBudget::totalAllows(int64_t bytes) const {
  return bytes <= smallReply || held_ == 0 || held_ + bytes <= total;
}

bool ReplyBudget::accountTakes(const ReplyClaim& claim, int64_t held) {
  if (!sourceAccount || held <= claim.charged) return true;
  Address& address = addresses_[claim.source];
  if (!address.charged) address.charged = sourceAccount->shareOf(claim.source);
  const SourceAccount::Share& share = *address.charged;
  if (address.accounted == claim.charged && sourceAccount->takesAlone(share, held)) return true;
  // What the claim is charged now, but for its part taken alone, makes way.
  if (sourceAccount->fits(share, held - (claim.charged - claim.alone))) return true;
  sourceAccount->refused(share, "light_replies", held);
  return false;
}

void ReplyBudget::change(ReplyClaim& claim, int64_t delta, int64_t held) {
  if (delta == 0 && held == claim.charged) return;
  claim.bytes += delta;
  held_ += delta;
  Address& address = addresses_[claim.source];
  address.held += delta;
  if (sourceAccount && held != claim.charged) {
    if (!address.charged) address.charged = sourceAccount->shareOf(claim.source);
    SourceAccount& account = *sourceAccount;
    account.charge(*address.charged, -claim.charged, -claim.alone);
    address.accounted -= claim.charged;
    // Alone when the address's other replies charge nothing and the reply is
    // larger than a share of the account, which has no room for it: the only
    // reply of an address, however large, is answered.
    claim.alone =
        held > 0 && address.accounted == 0 && account.takesAlone(*address.charged, held) ? held : 0;
    claim.charged = held;
    address.accounted += held;
    account.charge(*address.charged, held, claim.alone);
  }
  settle(claim.source);
  if (delta != 0) incGauge(serviceReplyBytesHeld(), {}, static_cast<double>(delta));
}

void ReplyBudget::grant(ReplyClaim& claim, int64_t bytes) {
  claim.bytes = 0;
  change(claim, bytes, std::min(claim.holds, bytes));
  claim.granted = true;
  addresses_[claim.source].served = ++grants_;
  settle(claim.source);
}

void ReplyBudget::leave(const ReplyClaim& claim) {
  auto it = std::find_if(waiting_.begin(), waiting_.end(),
                         [&](const Rc<ReplyClaim>& c) { return c.get() == &claim; });
  if (it == waiting_.end()) return;
  waiting_.erase(it);
  --addresses_[claim.source].waiting;
  settle(claim.source);
}

bool ReplyBudget::makeWaitingRoom(const ReplyClaim& claim) {
  const size_t own = waitingFrom(claim.source);
  if (own >= waitersPerAddress) return false;
  if (waiting_.size() < waitersTotal) return true;
  // The newest refusable waiter of the address with the most waiting, if it
  // would still have at least as many as the newcomer's.
  size_t victim = waiting_.size();
  size_t most = own + 1;
  for (size_t i = waiting_.size(); i-- > 0;) {
    const ReplyClaim& c = *waiting_[i];
    if (!c.refusable || c.source == claim.source) continue;
    const size_t n = addresses_.at(c.source).waiting;
    if (n > most) {
      most = n;
      victim = i;
    }
  }
  if (victim == waiting_.size()) return false;
  Rc<ReplyClaim> out = waiting_[victim];
  waiting_.erase(waiting_.begin() + static_cast<std::ptrdiff_t>(victim));
  out->queued = false;
  out->refused = true;
  --addresses_[out->source].waiting;
  settle(out->source);
  refused(*out);
  out->waiter.complete();
  return true;
}

void ReplyBudget::refused(const ReplyClaim& claim) {
  incCounter(serviceReplyWaitsRefused(), {claim.service});
  if (logged_.first("refused " + claim.source))
    RAVO_INFO("Refusing requests of an address whose waiters for reply room are at their bound",
              (address, claim.source), (service, claim.service),
              (waitingFromAddress, waitingFrom(claim.source)), (waiting, waiting_.size()),
              (perAddress, waitersPerAddress), (total, waitersTotal));
}

void ReplyBudget::settle(const std::string& source) {
  auto it = addresses_.find(source);
  if (it != addresses_.end() && it->second.held == 0 && it->second.waiting == 0 &&
      it->second.accounted == 0)
    addresses_.erase(it);
}

void ReplyBudget::serveWaiting() {
  // The waiter whose address holds the least among those its share lets in
  // (and that are small, when `smallOnly`); among equals, the one whose
  // address was served longest ago, then the oldest.
  auto next = [&](bool smallOnly) {
    size_t best = waiting_.size();
    const Address* bestAddress = nullptr;
    for (size_t i = 0; i < waiting_.size(); ++i) {
      const ReplyClaim& c = *waiting_[i];
      if (smallOnly && c.bytes > smallReply) continue;
      if (!addressAllows(c.source, c.bytes, c.holds)) continue;
      const Address& a = addresses_.at(c.source);
      if (!bestAddress || a.held < bestAddress->held ||
          (a.held == bestAddress->held && a.served < bestAddress->served)) {
        best = i;
        bestAddress = &a;
      }
    }
    return best;
  };
  for (;;) {
    size_t best = next(false);
    if (best == waiting_.size()) return;
    // The total holds it back, and so every large one behind it; small ones
    // pass.
    if (!totalAllows(waiting_[best]->bytes)) best = next(true);
    if (best == waiting_.size()) return;
    Rc<ReplyClaim> claim = waiting_[best];
    waiting_.erase(waiting_.begin() + static_cast<std::ptrdiff_t>(best));
    claim->queued = false;
    --addresses_[claim->source].waiting;
    grant(*claim, claim->bytes);
    claim->waiter.complete();
  }
}

Future<ReplyRoom, CancelOnly> ReplyBudget::reserve(std::string source, int64_t bytes,
                                                   std::string_view service, Wait wait,
                                                   int64_t held) {
  Rc<ReplyBudget> self(this);
  ReplyRoom room;
  room.budget_ = self;
  room.claim_ = makeRc<ReplyClaim>();
  Rc<ReplyClaim> claim = room.claim_;
  claim->source = std::move(source);
  claim->refusable = wait == Wait::refusable;
  // Room past the whole is granted once nothing else holds any, whatever its
  // size: a reservation for the page of a configuration's largest message
  // size is counted as a quarter of the largest size, so that the sums it
  // joins never overflow.
  bytes = std::clamp<int64_t>(bytes, 0, std::numeric_limits<int64_t>::max() / 4);
  claim->holds = held < 0 ? bytes : std::min(held, bytes);
  // A small one is not queued behind the waiters the total holds back.
  const bool mayPass = waiting_.empty() || bytes <= smallReply;
  if (mayPass && addressAllows(claim->source, bytes, claim->holds) && totalAllows(bytes)) {
    grant(*claim, bytes);
    co_return std::move(room);
  }
  if (claim->refusable) {
    claim->service = std::string(service);
    if (!makeWaitingRoom(*claim)) {
      refused(*claim);
      co_return ReplyRoom{};
    }
  }
  claim->bytes = bytes;
  claim->queued = true;
  claim->waiter = Waiter::init("ReplyBudget.reserve");
  waiting_.push_back(claim);
  ++addresses_[claim->source].waiting;
  incCounter(serviceReplyRoomWaits(), {service});
  if (logged_.first("wait " + claim->source))
    RAVO_INFO("Replies to an address wait for room in the reply budget", (address, claim->source),
              (service, service), (held, held_), (heldByAddress, heldBy(claim->source)),
              (perAddress, perAddress), (total, total));
  serveWaiting();
  Waiter granted = claim->waiter;
  // Cancelled here, the room leaves the queue (or gives back what it was
  // granted meanwhile) as it is destroyed.
  co_await granted;
  if (claim->refused) co_return ReplyRoom{};
  co_return std::move(room);
}

void ReplyBudget::timedOut(ReplyStep step, const std::string& source, std::string_view service,
                           Duration timeout) {
  incCounter(serviceReplyTimeouts(), {service, enumName(step)});
  if (!logged_.first(enumName(step) + " " + source)) return;
  switch (step) {
    case ReplyStep::room:
      RAVO_INFO("Resetting streams whose reply finds no room in time", (address, source),
                (service, service), (timeout, toString(timeout)), (perAddress, perAddress),
                (total, total));
      break;
    case ReplyStep::write:
      RAVO_INFO("Resetting streams whose reply is not taken in time", (address, source),
                (service, service), (timeout, toString(timeout)));
      break;
    case ReplyStep::close:
      RAVO_INFO("Resetting streams whose peer does not end them in time", (address, source),
                (service, service), (timeout, toString(timeout)));
      break;
  }
}

}  // namespace ravo
