// `MCache`: the messages the gossip router accepted or published lately, so
// that it can answer IWANT with the whole message and announce recent ids in
// IHAVE. A ring of `historyLength` slots, one per heartbeat period: `put` files
// a message in the current slot, `shift` (once per heartbeat) makes the oldest
// slot current and forgets its messages. A message stays retrievable for
// `historyLength` heartbeats and is announced (`window`) during the newest
// `windowSize` of them.
//
// Every message lives in the slot it was filed in, with its id and the hash of
// its id, computed once when it is filed. An open-addressed index of (hash,
// slot, position) finds it: a relay files one message for each it forwards, so
// once the index and the slots have grown (a shifted slot keeps its capacity),
// filing costs no allocation beyond the copies of the message and its id. Invariant: an id is in the index exactly
// while its message is in a slot. Messages are copied in and out by value.
//
// Peers decide how fast messages come, so the cache is bounded in messages
// and in bytes (each message counted by `heldBytes` with `entryOverhead`): a
// message that would pass either bound first forgets the oldest slots'
// messages, oldest slot first, and is itself not cached when only the current
// slot is left and full. Forgotten messages are counted in `evicted`.
//
// A message a peer sent is also counted against the share of the peer's source
// address (`setAddressShare`): one host under many keys would otherwise fill
// the whole cache, which no room of the node counts. A message whose address
// holds its share is not cached, as one that finds the current slot full;
// its address's older messages leave with their slots.
//
// A value owned by its router; used from the router's loop only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "libp2p/protocols/pubsub/held_room.h"
#include "libp2p/protocols/pubsub/rpc/messages.h"

namespace ravo {

// What a message kept with its id counts as: the bytes of the id and of every
// field of the message, and `overhead` for the record around them. A peer
// chooses which fields carry its bytes (a relay that checks no signature
// keeps a key, an author and a signature of any size the frame allows), so
// whatever holds messages a peer sent counts them so: the message cache, and
// the router's validation and delivery (gossipsub.h).
int64_t heldBytes(const MessageId& msgId, const Message& msg, int64_t overhead);

class MCache {
 public:
  MCache() : MCache(0, 1) {}
  // At least one slot; a count below one is a defect. A bound of 0 or less:
  // none.
  MCache(int64_t windowSize, int64_t historyLength, int64_t maxEntries = 0, int64_t maxBytes = 0,
         int64_t entryOverhead = 0);

  // What the messages of one source address may count as; 0 or less: no
  // share. Set before the first message is cached.
  void setAddressShare(int64_t entries, int64_t bytes);

  // Caches the message unless its id is cached already (the first copy stays,
  // and is not re-dated), or `source`, the address of the peer that sent it
  // (none for the node's own), holds its share.
  void put(const MessageId& msgId, const Message& msg, const std::string* source = nullptr);
  std::optional<Message> get(const MessageId& msgId) const;
  bool contains(const MessageId& msgId) const { return find(msgId, hashOf(msgId)) != nullptr; }
  // The ids of the topic's messages in the newest `windowSize` slots, newest
  // slot first; each once, since an id is in one slot only.
  std::vector<MessageId> window(const std::string& topic) const;
  // The next slot becomes current; its messages are forgotten.
  void shift();

  size_t size() const { return count_; }
  // The bytes the cached messages count as.
  int64_t bytes() const { return bytes_; }
  // Messages forgotten or refused for the bounds, since the cache was made.
  uint64_t evicted() const { return evicted_; }
  size_t slots() const { return history_.size(); }
  int64_t windowSize() const { return windowSize_; }
  // The bytes the messages of `source` count as.
  int64_t bytesOf(const std::string& source) const { return sources_.of(source).bytes; }

 private:
  struct Filed {
    MessageId msgId;
    uint64_t hash;
    Message msg;
    // The share of the address that sent it; none for the node's own.
    Rc<HeldShare> from;
  };
  // Where a filed message is; an empty place has `slot == kEmpty`.
  struct Place {
    uint64_t hash = 0;
    uint32_t slot = kEmpty;
    uint32_t pos = 0;
  };
  static constexpr uint32_t kEmpty = UINT32_MAX;

  static uint64_t hashOf(const MessageId& msgId) { return MessageIdHash{}(msgId); }
  const Filed* find(const MessageId& msgId, uint64_t hash) const;
  void index(uint64_t hash, uint32_t slot, uint32_t pos);
  // Removes the place of the message filed at (slot, pos).
  void unindex(uint64_t hash, uint32_t slot, uint32_t pos);
  void grow();
  int64_t costOf(const MessageId& msgId, const Message& msg) const {
    return heldBytes(msgId, msg, entryOverhead_);
  }
  // Forgets the messages of the slot at `slot`.
  void forget(size_t slot);
  // Makes room for one more message of `cost`; false when only the current
  // slot is left and it has none.
  bool makeRoom(int64_t cost);

  std::vector<Place> places_;  // a power of two long, at most half full
  size_t count_ = 0;
  std::vector<std::vector<Filed>> history_;
  size_t pos_ = 0;
  int64_t windowSize_ = 0;
  int64_t maxEntries_ = 0;
  int64_t maxBytes_ = 0;
  int64_t entryOverhead_ = 0;
  int64_t bytes_ = 0;
  uint64_t evicted_ = 0;
  HeldRoom sources_;
  bool shared_ = false;
};

}  // namespace ravo
