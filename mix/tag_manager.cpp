/*
 * Remembers packet tags as keyed digests in two fixed-size hash tables and answers whether a tag
 * was met before. A tag passes through `digest`, then `addDigest` or `isDigestSeen` probes both
 * generations under `lock_`. Digesting needs no lock, because `key_` stays unchanged between
 * constructor and destructor.
 */
#include "mix/tag_manager.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "foundation/errors.h"
#include "libp2p/crypto/util.h"
#include "mix/utils.h"

namespace ravo::mix {

namespace {

size_t slotOf(const Key16& d, size_t mask) {
  // The digest is already well mixed, so its first eight bytes serve as the hash. Masking works as
  // a modulo because the slot count is a power of two.
  uint64_t h;
  std::memcpy(&h, d.data(), sizeof h);
  return static_cast<size_t>(h) & mask;
}

bool isFree(const Key16& d) {
  return allZero(d);
}

}  // namespace

// A limit of 3 gives bit_ceil(6) = 8 slots. At least half stay free, which is what ends the probe
// loops below.
TagManager::Generation::Generation(size_t limit) : slots(std::bit_ceil(limit * 2)) {}

bool TagManager::Generation::contains(const Key16& d) const {
  size_t mask = slots.size() - 1;
  for (size_t i = slotOf(d, mask);; i = (i + 1) & mask) {
    if (isFree(slots[i])) return false;
    if (slots[i] == d) return true;
  }
}

bool TagManager::Generation::insert(const Key16& d) {
  size_t mask = slots.size() - 1;
  for (size_t i = slotOf(d, mask);; i = (i + 1) & mask) {
    if (slots[i] == d) return false;
    if (isFree(slots[i])) {
      slots[i] = d;
      ++count;
      return true;
    }
  }
}

void TagManager::Generation::clear() {
  std::fill(slots.begin(), slots.end(), Key16{});
  count = 0;
}

TagManager::TagManager(size_t capacity) : limit_(capacity / 2), current_(capacity / 2), previous_(capacity / 2) {
  if (capacity < 2) raiseAssert("TagManager capacity must be at least 2");
  Key16 key;
  if (!systemRandom(key)) raiseDefect("CryptoDefect", "no system randomness for the replay tag key");
  br_hmac_key_init(&key_, &br_sha256_vtable, key.data(), key.size());
  // The expanded `key_` is all that later digests need, so the raw key is wiped.
  burnMem(key.data(), key.size());
}

TagManager::~TagManager() {
  burnMem(&key_, sizeof key_);
}

Key16 TagManager::digest(const FieldElement& tag) const {
  br_hmac_context ctx;
  br_hmac_init(&ctx, &key_, securityParameter);
  br_hmac_update(&ctx, tag.data(), tag.size());
  Key16 d;
  br_hmac_out(&ctx, d.data());
  burnMem(&ctx, sizeof ctx);
  // Keeps the free-slot marker out of the table.
  if (isFree(d)) d[0] = 1;
  return d;
}

void TagManager::addTag(const FieldElement& tag) { addDigest(digest(tag)); }

bool TagManager::isTagSeen(const FieldElement& tag) const { return isDigestSeen(digest(tag)); }

void TagManager::addDigest(const Key16& d) {
  std::lock_guard guard(lock_);
  if (current_.contains(d) || previous_.contains(d)) return;
  // With capacity 4 the limit is 2: A and B fill the current generation, C moves them to the
  // previous one, and E drops them. A duplicate has returned above, so it neither rotates the
  // generations nor renews its own age.
  if (current_.count == limit_) {
    std::swap(current_, previous_);
    current_.clear();
  }
  current_.insert(d);
}

bool TagManager::isDigestSeen(const Key16& d) const {
  std::lock_guard guard(lock_);
  return current_.contains(d) || previous_.contains(d);
}

size_t TagManager::size() const {
  std::lock_guard guard(lock_);
  return current_.count + previous_.count;
}

}  // namespace ravo::mix
