#include "libp2p/protocols/pubsub/mcache.h"

#include <algorithm>

#include "foundation/errors.h"

namespace ravo {

namespace {
// Room a slot keeps whatever its last heartbeats needed.
constexpr size_t kKeptCapacity = 1024;
}  // namespace

int64_t heldBytes(const MessageId& msgId, const Message& msg, int64_t overhead) {
  return static_cast<int64_t>(msgId.size()) + byteSize(msg) + overhead;
}

MCache::MCache(int64_t windowSize, int64_t historyLength, int64_t maxEntries, int64_t maxBytes,
               int64_t entryOverhead)
    : history_(static_cast<size_t>(std::max<int64_t>(historyLength, 0))),
      windowSize_(std::max<int64_t>(windowSize, 0)),
      maxEntries_(maxEntries),
      maxBytes_(maxBytes),
      entryOverhead_(std::max<int64_t>(entryOverhead, 0)) {
  RAVO_ASSERT(historyLength >= 1, "a message cache needs at least one history slot");
}

const MCache::Filed* MCache::find(const MessageId& msgId, uint64_t hash) const {
  if (places_.empty()) return nullptr;
  const size_t mask = places_.size() - 1;
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    const Place& p = places_[i];
    if (p.slot == kEmpty) return nullptr;
    if (p.hash == hash) {
      const Filed& f = history_[p.slot][p.pos];
      if (f.msgId == msgId) return &f;
    }
  }
}

void MCache::index(uint64_t hash, uint32_t slot, uint32_t pos) {
  if ((count_ + 1) * 2 > places_.size()) grow();
  const size_t mask = places_.size() - 1;
  size_t i = hash & mask;
  while (places_[i].slot != kEmpty) i = (i + 1) & mask;
  places_[i] = Place{hash, slot, pos};
  ++count_;
}

void MCache::unindex(uint64_t hash, uint32_t slot, uint32_t pos) {
  const size_t mask = places_.size() - 1;
  size_t i = hash & mask;
  while (places_[i].slot != slot || places_[i].pos != pos) {
    RAVO_ASSERT(places_[i].slot != kEmpty, "a filed message is missing from the cache index");
    i = (i + 1) & mask;
  }
  // Backward shift: every later place of the run that may move into the hole
  // does, so no lookup stops early at it.
  size_t hole = i;
  for (size_t j = (i + 1) & mask; places_[j].slot != kEmpty; j = (j + 1) & mask) {
    const size_t home = places_[j].hash & mask;
    // Whether `home` lies cyclically in (hole, j]: then the place stays.
    const bool stays = hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
    if (stays) continue;
    places_[hole] = places_[j];
    hole = j;
  }
  places_[hole] = Place{};
  --count_;
}

void MCache::grow() {
  std::vector<Place> old = std::move(places_);
  places_.assign(std::max<size_t>(64, old.size() * 2), Place{});
  const size_t mask = places_.size() - 1;
  for (const Place& p : old) {
    if (p.slot == kEmpty) continue;
    size_t i = p.hash & mask;
    while (places_[i].slot != kEmpty) i = (i + 1) & mask;
    places_[i] = p;
  }
}

bool MCache::makeRoom(int64_t cost) {
  auto over = [&] {
    return (maxEntries_ > 0 && static_cast<int64_t>(count_) + 1 > maxEntries_) ||
           (maxBytes_ > 0 && bytes_ + cost > maxBytes_);
  };
  // The slot after the current one is the oldest.
  for (size_t i = 1; i < history_.size() && over(); ++i) forget((pos_ + i) % history_.size());
  if (!over()) return true;
  // The current slot alone is full: its own messages stay, the new one waits
  // for the next heartbeat's room. One too large for an empty cache is taken
  // alone, so that every message can be served.
  return count_ == 0;
}

void MCache::forget(size_t slot) {
  auto& filed = history_[slot];
  for (size_t i = 0; i < filed.size(); ++i) {
    unindex(filed[i].hash, static_cast<uint32_t>(slot), static_cast<uint32_t>(i));
    const int64_t cost = costOf(filed[i].msgId, filed[i].msg);
    bytes_ -= cost;
    if (filed[i].from) sources_.give(*filed[i].from, cost);
  }
  evicted_ += filed.size();
  // Its room too: slots emptied early during a flood would otherwise each keep
  // room for a whole bound of messages.
  std::vector<Filed>().swap(filed);
}

void MCache::setAddressShare(int64_t entries, int64_t bytes) {
  RAVO_ASSERT(count_ == 0, "a message cache's address share set while it holds messages");
  shared_ = entries > 0 || bytes > 0;
  const int64_t none = INT64_MAX / 2;
  sources_ =
      HeldRoom(RoomLimits{none, none, entries > 0 ? entries : none, bytes > 0 ? bytes : none});
}

void MCache::put(const MessageId& msgId, const Message& msg, const std::string* source) {
  const uint64_t hash = hashOf(msgId);
  if (find(msgId, hash) != nullptr) return;
  const int64_t cost = costOf(msgId, msg);
  Rc<HeldShare> from;
  if (shared_ && source != nullptr) {
    from = sources_.shareOf(*source);
    if (!sources_.fitsShare(*from, cost)) {
      ++evicted_;
      return;
    }
  }
  if ((maxEntries_ > 0 || maxBytes_ > 0) && !makeRoom(cost)) {
    ++evicted_;
    return;
  }
  auto& slot = history_[pos_];
  index(hash, static_cast<uint32_t>(pos_), static_cast<uint32_t>(slot.size()));
  if (from) sources_.take(*from, cost);
  slot.push_back(Filed{msgId, hash, msg, std::move(from)});
  bytes_ += cost;
}

std::optional<Message> MCache::get(const MessageId& msgId) const {
  const Filed* f = find(msgId, hashOf(msgId));
  if (f == nullptr) return std::nullopt;
  return f->msg;
}

std::vector<MessageId> MCache::window(const std::string& topic) const {
  std::vector<MessageId> out;
  const size_t slots = history_.size();
  const size_t n = std::min(static_cast<size_t>(windowSize_), slots);
  for (size_t i = 0; i < n; ++i)
    for (const auto& filed : history_[(slots + pos_ - i) % slots])
      if (filed.msg.topic == topic) out.push_back(filed.msgId);
  return out;
}

void MCache::shift() {
  pos_ = (pos_ + 1) % history_.size();
  auto& slot = history_[pos_];
  for (size_t i = 0; i < slot.size(); ++i) {
    unindex(slot[i].hash, static_cast<uint32_t>(pos_), static_cast<uint32_t>(i));
    const int64_t cost = costOf(slot[i].msgId, slot[i].msg);
    bytes_ -= cost;
    if (slot[i].from) sources_.give(*slot[i].from, cost);
  }
  slot.clear();
  // A slot that once held a flood would keep its room for good: it keeps what
  // the last heartbeat needed, twice over.
  const size_t recent = history_[(pos_ + history_.size() - 1) % history_.size()].size();
  if (slot.capacity() > std::max(kKeptCapacity, 4 * recent)) {
    std::vector<Filed>().swap(slot);
    slot.reserve(2 * recent);
  }
}

}  // namespace ravo
