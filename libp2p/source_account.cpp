/*
 * Keeps the running sums of what each source address holds and of the whole, and reports them as
 * metrics. Rooms get a share from `shareOf` and pass it to `charge`, which moves the share, the
 * totals and the holder count together; `refused` records a refusal and arms the wake-up that the
 * next negative charge fires.
 */
#include "libp2p/source_account.h"

#include <algorithm>
#include <cstdlib>

#include "foundation/metrics.h"
#include "foundation/quillspire/log.h"

namespace ravo {

RAVO_LOG_TOPICS("libp2p");

namespace {

Gauge& heldBytesGauge() {
  static std::shared_ptr<Gauge> g = newGauge(
      "libp2p_source_account_held_bytes",
      "bytes the peers of all source addresses make the node hold over its rooms together");
  return *g;
}

Counter& refusals() {
  static std::shared_ptr<Counter> c = newCounter(
      "libp2p_source_account_refused",
      "charges refused because the address's share, or the whole, of what peers make the node "
      "hold over all rooms was full; by the room that charged",
      {"room", "bound"});
  return *c;
}

constexpr int64_t PublishStep = 256 << 10;

}  // namespace

Rc<SourceAccount::Share> SourceAccount::shareOf(const std::string& source) {
  if (auto it = shares_.find(source); it != shares_.end()) return it->second;
  // A share that only the map refers to and that holds no bytes can be dropped. The next sweep
  // waits until the map has doubled: with 40 left it comes at 80, with 10 at 64.
  if (shares_.size() >= sweepAt_) {
    std::erase_if(shares_,
                  [](const auto& e) { return e.second->rcCount() == 1 && e.second->bytes == 0; });
    sweepAt_ = std::max<size_t>(64, 2 * shares_.size());
  }
  auto share = makeRc<Share>();
  share->source = source;
  shares_.emplace(source, share);
  return share;
}

void SourceAccount::charge(Share& share, int64_t bytes, int64_t alone) {
  const bool held = share.bytes > share.alone;
  share.bytes += bytes;
  share.alone += alone;
  total_ += bytes;
  alone_ += alone;
  // Adds 1, 0 or -1 as the address starts or stops holding bytes that count against the whole. An
  // item taken alone raises both sums equally, so it makes no holder.
  holders_ += (share.bytes > share.alone) - held;
  RAVO_ASSERT(share.bytes >= share.alone && share.alone >= 0 && total_ >= alone_ && alone_ >= 0,
              "source account given back more than it held");
  // A total of zero is published at once, so the gauge does not stay at a remainder below one
  // step.
  publish(total_ == 0);
  if (bytes < 0 && refusedSinceFree_) {
    refusedSinceFree_ = false;
    for (const auto& event : wakeOnFree_) event->fire();
  }
}

void SourceAccount::wakeOnFree(Rc<AsyncEvent> event) {
  // Drops the same event, so that it is not listed twice, and events that nobody but this list
  // still holds.
  std::erase_if(wakeOnFree_, [&](const Rc<AsyncEvent>& e) {
    return e.get() == event.get() || e->rcCount() == 1;
  });
  wakeOnFree_.push_back(std::move(event));
}

int64_t SourceAccount::of(const std::string& source) const {
  auto it = shares_.find(source);
  return it == shares_.end() ? 0 : it->second->bytes;
}

void SourceAccount::refused(const Share& share, const char* room, int64_t bytes) {
  // When both bounds are exceeded, the address's is the one named.
  const char* bound =
      share.bytes - share.alone + bytes > limits_.bytesPerAddress ? "address" : "total";
  refusedSinceFree_ = true;
  incCounter(refusals(), {room, bound});
  if (!logged_.first(share.source)) return;
  RAVO_INFO(
      "Refusing what an address's peers would make the node hold past its share over all rooms",
      (address, share.source), (room, room), (bound, bound), (held, share.bytes),
      (perAddress, limits_.bytesPerAddress), (total, total_), (whole, limits_.bytes));
}

void SourceAccount::publish(bool now) {
  // The gauge receives differences: after 200 KiB nothing is sent yet, and 100 KiB more sends all
  // 300.
  const int64_t change = total_ - published_;
  if (!now && std::llabs(change) < PublishStep) return;
  if (change != 0) incGauge(heldBytesGauge(), {}, static_cast<double>(change));
  published_ = total_;
}

const DeclareAtLoad declared{[] {
  heldBytesGauge();
  refusals();
}};

}  // namespace ravo
