// `HeldRoom`: how many messages, and how many bytes of them, one stage of the
// router's message path holds (validation, or delivery to the node's own
// handlers), per source address of the peer that sent them and in all, against
// a bound for each. Peer ids are free, so one host's share is its address's;
// a host that fills its share, or the whole, makes the stage refuse or hold
// back its next message, never another host's while that one's share and the
// whole have room.
//
// A stage takes room for a message with `take` once it knows it will hold it
// and gives it back with `give` when it lets go, with the same address and
// byte count. What the table holds per address is erased once the address
// holds nothing, so it keeps one entry per address that holds a message.
//
// A value owned by its router; used from the router's loop only.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include "foundation/errors.h"

namespace ravo {

// The bounds of one stage.
struct RoomLimits {
  int64_t entries = 0;
  int64_t bytes = 0;
  int64_t entriesPerAddress = 0;
  int64_t bytesPerAddress = 0;
};

class HeldRoom {
 public:
  struct Held {
    int64_t entries = 0;
    int64_t bytes = 0;
  };

  HeldRoom() = default;
  explicit HeldRoom(RoomLimits limits) : limits_(limits) {}

  // Whether one more message of `bytes` from `source` fits both its address's
  // share and the whole. A message alone larger than a share is let in when
  // its address holds nothing, so that every message can pass.
  bool fits(const std::string& source, int64_t bytes) const {
    if (total_.entries >= limits_.entries) return false;
    if (total_.bytes > 0 && total_.bytes + bytes > limits_.bytes) return false;
    const Held mine = of(source);
    if (mine.entries >= limits_.entriesPerAddress) return false;
    return mine.bytes == 0 || mine.bytes + bytes <= limits_.bytesPerAddress;
  }

  void take(const std::string& source, int64_t bytes) {
    Held& mine = bySource_[source];
    ++mine.entries;
    mine.bytes += bytes;
    ++total_.entries;
    total_.bytes += bytes;
  }

  void give(const std::string& source, int64_t bytes) {
    auto it = bySource_.find(source);
    RAVO_ASSERT(it != bySource_.end(), "room given back for an address that holds none");
    --it->second.entries;
    it->second.bytes -= bytes;
    --total_.entries;
    total_.bytes -= bytes;
    if (it->second.entries == 0) bySource_.erase(it);
  }

  Held of(const std::string& source) const {
    auto it = bySource_.find(source);
    return it == bySource_.end() ? Held{} : it->second;
  }
  Held total() const { return total_; }
  size_t addresses() const { return bySource_.size(); }
  const RoomLimits& limits() const { return limits_; }

 private:
  RoomLimits limits_;
  Held total_;
  std::unordered_map<std::string, Held> bySource_;
};

}  // namespace ravo
