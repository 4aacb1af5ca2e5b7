// `MCache`: the messages the gossip router accepted or published lately, so
// that it can answer IWANT with the whole message and announce recent ids in
// IHAVE. A ring of `historyLength` slots, one per heartbeat period: `put` files
// a message in the current slot, `shift` (once per heartbeat) makes the oldest
// slot current and forgets its messages. A message stays retrievable for
// `historyLength` heartbeats and is announced (`window`) during the newest
// `windowSize` of them.
//
// Invariant: an id is in `msgs` exactly while one entry of it is in a slot.
// Messages are copied in and out by value.
//
// A value owned by its router; used from the router's loop only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "libp2p/protocols/pubsub/rpc/messages.h"

namespace ravo {

struct CacheEntry {
  MessageId msgId;
  std::string topic;
};

class MCache {
 public:
  MCache() : MCache(0, 1) {}
  // At least one slot; a count below one is a defect.
  MCache(int64_t windowSize, int64_t historyLength);

  // Caches the message unless its id is cached already (the first copy stays,
  // and is not re-dated).
  void put(const MessageId& msgId, const Message& msg);
  std::optional<Message> get(const MessageId& msgId) const;
  bool contains(const MessageId& msgId) const { return msgs_.count(msgId) > 0; }
  // The ids of the topic's messages in the newest `windowSize` slots, newest
  // slot first; each once, since an id is in one slot only.
  std::vector<MessageId> window(const std::string& topic) const;
  // The next slot becomes current; its messages are forgotten.
  void shift();

  size_t size() const { return msgs_.size(); }
  size_t slots() const { return history_.size(); }
  int64_t windowSize() const { return windowSize_; }

 private:
  std::unordered_map<MessageId, Message, MessageIdHash> msgs_;
  std::vector<std::vector<CacheEntry>> history_;
  size_t pos_ = 0;
  int64_t windowSize_ = 0;
};

}  // namespace ravo
