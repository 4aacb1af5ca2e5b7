/*
 * Implements an open-addressing table whose capacity stays a power of two, so a mask does the work
 * of a division. Lookup, insertion and erasure start with find, which walks from a hash's home
 * slot to its match or the first free slot.
 */
#include "ravo/node/delivery_monitor/latest_table.h"

#include <cstring>
#include <random>

namespace ravo {

namespace {

constexpr size_t FirstCapacity = 64;

uint64_t mix(uint64_t v) {
  v ^= v >> 30;
  v *= 0xbf58476d1ce4e5b9ULL;
  v ^= v >> 27;
  v *= 0x94d049bb133111ebULL;
  return v ^ (v >> 31);
}

}  // namespace

LatestTable::LatestTable()
    : seed_((uint64_t{std::random_device{}()} << 32) ^ std::random_device{}()),
      slots_(FirstCapacity) {}

size_t LatestTable::home(const RavoMessageHash& hash) const {
  uint64_t prefix;
  std::memcpy(&prefix, hash.data.data(), sizeof prefix);
  return mix(prefix ^ seed_) & (slots_.size() - 1);
}

size_t LatestTable::find(const RavoMessageHash& hash) const {
  const size_t mask = slots_.size() - 1;
  size_t i = home(hash);
  while (slots_[i].seq != Free && slots_[i].hash != hash) i = (i + 1) & mask;
  return i;
}

bool LatestTable::contains(const RavoMessageHash& hash) const {
  return slots_[find(hash)].seq != Free;
}

void LatestTable::set(const RavoMessageHash& hash, uint64_t seq) {
  Slot* slot = &slots_[find(hash)];
  if (slot->seq == Free) {
    // At 64 slots the limit is 448: 44 entries fit, and the 45th, giving 450, doubles the table
    // first. The free slots this leaves are also what ends a probe. Growth moves entries, so the
    // slot is looked up again.
    if ((used_ + 1) * 10 > slots_.size() * 7) {
      grow();
      slot = &slots_[find(hash)];
    }
    slot->hash = hash;
    ++used_;
  }
  slot->seq = seq;
}

void LatestTable::eraseIfLatest(const RavoMessageHash& hash, uint64_t seq) {
  const size_t mask = slots_.size() - 1;
  size_t hole = find(hash);
  // For an absent hash find returns a free slot, which would match a seq equal to Free; the second
  // test rules that out.
  if (slots_[hole].seq != seq || seq == Free) return;
  // Backward shift: every later slot of the run whose home does not lie
  // between the hole and itself moves into the hole, so no probe stops early.
  for (size_t next = (hole + 1) & mask; slots_[next].seq != Free; next = (next + 1) & mask) {
    const size_t h = home(slots_[next].hash);
    // With 64 slots, hole 62 and next 1, homes 63, 0 and 1 stay, while home 62 moves back.
    const bool stays = hole <= next ? (hole < h && h <= next) : (hole < h || h <= next);
    if (stays) continue;
    slots_[hole] = slots_[next];
    hole = next;
  }
  slots_[hole].seq = Free;
  --used_;
}

void LatestTable::grow() {
  std::vector<Slot> old(slots_.size() * 2);
  old.swap(slots_);
  const size_t mask = slots_.size() - 1;
  for (const Slot& s : old) {
    if (s.seq == Free) continue;
    size_t i = home(s.hash);
    while (slots_[i].seq != Free) i = (i + 1) & mask;
    slots_[i] = s;
  }
}

}  // namespace ravo
