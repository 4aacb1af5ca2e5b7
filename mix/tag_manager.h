// The replay memory of a mix node: the tags (per-packet shared secrets) of the
// packets whose MAC passed here, so that a packet delivered twice is peeled and
// forwarded once.
//
// A hostile sender can make the node remember one tag per valid packet it sends,
// so the memory is bounded: two generations of at most capacity/2 tags each; when
// the current one is full the older one is dropped and a new one begins. A replay
// is caught for at least capacity/2 distinct packets after the original. Tags
// are kept as 16-byte keyed digests (HMAC-SHA-256 under a key drawn when the
// manager is made), never as the secrets themselves.
//
// Shared by whoever holds it; every operation takes the manager's mutex, and test
// and insertion are separate operations.
#pragma once

#include <bearssl.h>

#include <cstddef>
#include <mutex>
#include <vector>

#include "mix/crypto.h"
#include "mix/curve25519.h"

namespace ravo::mix {

class TagManager {
 public:
  static constexpr size_t DefaultCapacity = size_t(1) << 18;

  // `capacity` at least 2.
  explicit TagManager(size_t capacity = DefaultCapacity);
  ~TagManager();
  TagManager(const TagManager&) = delete;
  TagManager& operator=(const TagManager&) = delete;

  void addTag(const FieldElement& tag);
  bool isTagSeen(const FieldElement& tag) const;
  // The same for a tag already digested: a packet that is tested and then
  // recorded pays for one digest, not two.
  Key16 digestOf(const FieldElement& tag) const { return digest(tag); }
  void addDigest(const Key16& d);
  bool isDigestSeen(const Key16& d) const;
  // Tags held across both generations.
  size_t size() const;

 private:
  // An open-addressing set of digests at most half full; the all-zero digest
  // marks a free slot and is never stored.
  struct Generation {
    std::vector<Key16> slots;
    size_t count = 0;
    explicit Generation(size_t limit);
    bool contains(const Key16& d) const;
    // False when already present.
    bool insert(const Key16& d);
    void clear();
  };

  Key16 digest(const FieldElement& tag) const;

  // The digest key, expanded once: every packet pays a digest, which must not
  // set a key up again.
  br_hmac_key_context key_;
  size_t limit_;
  mutable std::mutex lock_;
  Generation current_, previous_;
};

}  // namespace ravo::mix
